// How the file, capture and trace steps reach a headset, one way for each
// backend. Over the built-in client (the chosen backend by default) every
// step goes over vorn's own connection, the shell, exec and sync services it
// speaks: no adb process starts, and a machine without the adb executable
// runs them all. Through the adb executable (VORN_USE_ADB, VORN_ADB_PATH)
// each step is one run of it, with adb's own command line, recorded as every
// run of it is (VORN_ADB_RECORD).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "adb/answer_marker.hpp"
#include "adb/backend.hpp"
#include "adb/error.hpp"
#include "device/adb_runner.hpp"
#include "platform/atomic_file.hpp"

namespace vorn::adb {
class LibraryBackend;
}

namespace vorn::device {

class HeadsetRoute {
 public:
  // Runs of the adb executable `adb_path` (a bare name is looked up in
  // PATH), with "-s" and `serial` before the words when a serial is given.
  HeadsetRoute(std::string adb_path, std::optional<std::string> serial);
  // The built-in client `built_in`, bound to `serial` when one is given.
  HeadsetRoute(std::shared_ptr<adb::LibraryBackend> built_in, std::optional<std::string> serial);
  // The way of `backend`, the one the settings and the environment chose:
  // the built-in client for a LibraryBackend, else runs of the executable a
  // CliBackend runs (`adb_path`, what the caller found, for another).
  static HeadsetRoute of(const adb::SharedBackend& backend, std::string adb_path,
                         std::optional<std::string> serial);

  // The same way to another headset; none leaves it to the headset the
  // server picks (adb's own choice).
  HeadsetRoute with_device(std::optional<std::string> serial) const;

  // The built-in client bound to the headset, or none: the adb executable.
  adb::LibraryBackend* built_in() const { return built_in_.get(); }
  // The executable's path (for the built-in client, the adb that starts a
  // host server, when there is one).
  const std::string& adb_path() const { return adb_path_; }
  const std::optional<std::string>& serial() const { return serial_; }

  // The ceilings of the steps whose callers set no deadline (tests shorten
  // them).
  void set_ceilings(const adb::Ceilings& ceilings);
  const adb::Ceilings& ceilings() const { return ceilings_; }

  // One question to the headset, answered whole and judged as every
  // exchange is (adb::ask_through through the executable, the built-in
  // client's ask over its connection): the answer, else adb::AdbError
  // (CommandFailed with the command's words, or the transport's own error).
  // `run_exit`, when given, is told how the exchange ended, in the same terms
  // for both ways: stopped, timed out (the deadline or the silence ceiling),
  // the status, and a device error (the headset not found, offline, none
  // attached). Throws AdbLaunchError when the executable cannot be started.
  adb::ShellAnswer ask(std::string_view log_target, const adb::Request& request,
                       const adb::CallLimits& limits = {}, RunExit* run_exit = nullptr) const;

  // What `command` writes on its standard output, as raw bytes over adb's
  // exec channel (`adb exec-out`; over the built-in client its exec
  // service): no exit status comes, so the caller judges the bytes. At most
  // `max` bytes, else adb::AdbError ReplyTooLarge. A run of the executable
  // that fails is adb::AdbError CommandFailed with adb's words; over the
  // built-in client a failed exchange is its own AdbError. Throws
  // AdbLaunchError when the executable cannot be started.
  std::string exec_out(std::string_view log_target, const std::string& command, std::size_t max,
                       const adb::CallLimits& limits = {}) const;

 private:
  std::string adb_path_;
  std::optional<std::string> serial_;
  // The client as it was made (unbound or bound), which with_device binds
  // again, and the one bound to the serial.
  std::shared_ptr<adb::LibraryBackend> origin_;
  std::shared_ptr<adb::LibraryBackend> built_in_;
  adb::Ceilings ceilings_;
};

// Whether adb's (or the built-in client's) error says the headset is not
// there: unknown to the server, offline, none attached.
bool says_headset_gone(const adb::AdbError& error);

// Copies the headset's regular file `remote` to the file `local` over the
// built-in client (a pull, adb/pull.hpp), flushed as `flush` says: written
// beside it and renamed into place once whole. Unlike a pull, a folder at
// `local` is refused (FsError "failed to replace file `local`: Is a
// directory"), never filled. Throws adb::AdbError as a pull does.
adb::PullSummary pull_one_file(adb::LibraryBackend& built_in, const std::string& remote,
                               const std::string& local, const adb::CallLimits& limits,
                               platform::Flush flush);

// The cause of a failed pull or push over the built-in client, as the file
// and capture steps tell it after their own words ("Failed to pull file: "):
// the headset's refusal or the local failure without the backend's
// "<transfer> failed: " before it, a passed ceiling as its words.
std::string built_in_transfer_failure(const adb::AdbError& error, std::string_view transfer);

}  // namespace vorn::device
