// Texts that hold a secret (a password, an account token, a message that
// carries one). A std::string hands its buffer back to the allocator as it
// was, on destruction and whenever it grows into a larger one: these helpers
// overwrite the bytes first.
#pragma once

#include <string>
#include <string_view>

namespace vorn::util {

// Zeros every byte of the buffer of `s`, its spare capacity included, and
// leaves `s` empty.
void wipe(std::string& s) noexcept;

// Appends `more` to the secret `s`. When it does not fit, the text moves to a
// larger buffer that this function allocates, and the old one is wiped.
void append_secret(std::string& s, std::string_view more);

// Wipes a text when the scope that holds it ends, however it ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { wipe(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

}  // namespace vorn::util
