// A stand-in for the adb executable: a small shell script that logs the
// arguments of each run (NUL-separated, one run per line of the log) and
// answers with the output, error output and exit code the test sets through
// FAKE_ADB_OUT, FAKE_ADB_ERR (printf %b escapes) and FAKE_ADB_EXIT, and, when
// FAKE_ADB_MARKER is set, the answer marker of a device line read whole after
// the output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

class FakeAdb {
 public:
  FakeAdb() {
    path_ = write_file(dir_ / "adb",
                       "#!/bin/sh\n"
                       "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$FAKE_ADB_LOG\"; done\n"
                       "printf '\\n' >> \"$FAKE_ADB_LOG\"\n"
                       "[ -n \"$FAKE_ADB_SLEEP\" ] && sleep \"$FAKE_ADB_SLEEP\"\n"
                       // As adb pull writes its last argument.
                       "if [ -n \"${FAKE_ADB_WRITE+set}\" ]; then for last; do :; done; "
                       "printf '%s' \"$FAKE_ADB_WRITE\" > \"$last\"; fi\n"
                       // The marker a device line read whole prints after the output.
                       R"(if [ -n "$FAKE_ADB_MARKER" ]; then for last; do :; done; )"
                       R"(FAKE_ADB_OUT="$FAKE_ADB_OUT\n$(printf '%s' "$last" | )"
                       R"(sed -n 's/.*\\n\([0-9a-f]\{32\}\):%s.*/\1/p'):$FAKE_ADB_MARKER\n"; fi)"
                       "\n"
                       "printf '%b' \"$FAKE_ADB_OUT\"\n"
                       "printf '%b' \"$FAKE_ADB_ERR\" >&2\n"
                       "exit \"${FAKE_ADB_EXIT:-0}\"\n",
                       0755);
    answer("", "", 0);
    env_.set("FAKE_ADB_LOG", (dir_ / "log").string());
    env_.set("FAKE_ADB_SLEEP", std::nullopt);
    env_.set("FAKE_ADB_WRITE", std::nullopt);
    env_.set("FAKE_ADB_MARKER", std::nullopt);
  }

  const std::filesystem::path& path() const { return path_; }
  const TempDir& dir() const { return dir_; }

  void answer(const std::string& out, const std::string& err, int exit_code) {
    env_.set("FAKE_ADB_OUT", out);
    env_.set("FAKE_ADB_ERR", err);
    env_.set("FAKE_ADB_EXIT", std::to_string(exit_code));
  }
  // Each run's output ends with the marker its device line asks for (see
  // adb::AnswerMarker), carrying `status`, as a headset that answered whole does.
  void mark_answers(int status) { env_.set("FAKE_ADB_MARKER", std::to_string(status)); }
  void sleep_before_answering(const std::string& seconds) { env_.set("FAKE_ADB_SLEEP", seconds); }
  // Each run writes `content` to the file its last argument names, as a pull does.
  void write_last_argument(const std::string& content) { env_.set("FAKE_ADB_WRITE", content); }

  // The argument vectors of the runs so far, oldest first; clears the log.
  std::vector<std::vector<std::string>> take_runs() {
    std::string log = read_file(dir_ / "log");
    std::filesystem::remove(dir_ / "log");
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> current;
    std::string word;
    for (char c : log) {
      if (c == '\0') {
        current.push_back(word);
        word.clear();
      } else if (c == '\n' && word.empty()) {
        runs.push_back(current);
        current.clear();
      } else {
        word += c;
      }
    }
    return runs;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::filesystem::path path_;
};

}  // namespace vorn::test
