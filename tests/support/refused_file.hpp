// Two ways a file vorn obeys (settings, tokens, keys) is refused, made for a
// test: its mode lets others write to it (its folder one they may enter); or
// it belongs to another user (its folder one others may write to).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/other_user.hpp"
#include "util/shell_quote.hpp"

namespace vorn::test {

enum class Refusal { OthersMayWrite, AnotherUsers };

// Makes the file at `file` (written already) and its folder refused as `how`
// says; false when that could not be done. Giving the file to another user
// needs root: a test of that refusal lives in an "…AsRoot" suite
// (support/as_root.hpp).
inline bool make_refused(const std::filesystem::path& file, Refusal how) {
  const std::filesystem::path dir = file.parent_path();
  if (how == Refusal::OthersMayWrite) {
    return ::chmod(dir.c_str(), 0755) == 0 && ::chmod(file.c_str(), 0666) == 0;
  }
  return ::chmod(dir.c_str(), 01777) == 0 &&
         ::chown(file.c_str(), kOtherUser, kOtherUser) == 0;
}

// What the refusal says: "refusing to use file `<file>`: <why>".
inline std::string refusal_text(const std::filesystem::path& file, Refusal how) {
  const std::string why =
      how == Refusal::OthersMayWrite
          ? "its mode 0666 lets others write to it; make it yours alone with `chmod 600 " +
                util::shell_word(file.string()) + "`"
          : "it belongs to another user (nobody (uid 65534)), who may write to it; remove it "
            "or have your own user make it";
  return "refusing to use file `" + file.string() + "`: " + why;
}

}  // namespace vorn::test
