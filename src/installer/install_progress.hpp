// One small JSON file per tool being installed, telling other programs (and a
// later run) how far the installation has got:
// <config dir>/tools_install/<tool>.json, replaced whole on every write.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "installer/download.hpp"

namespace vorn::installer {

enum class InstallState { Unknown, Fetching, Downloading, Extracting, Complete, Error };
std::string_view install_state_text(InstallState s);

struct InstallProgress {
  std::string tool;
  InstallState state = InstallState::Fetching;
  std::optional<std::string> version;
  std::uint64_t bytes_downloaded = 0;
  std::uint64_t total_bytes = 0;
  std::uint8_t pct = 0;
  std::optional<std::string> error;
  std::optional<std::string> started_at;
  std::optional<std::string> updated_at;

  // State fetching, counters 0, both times now.
  static InstallProgress create(std::string tool);
  bool operator==(const InstallProgress&) const = default;
};

// Throws InstallError "Failed to resolve config dir: {}".
std::filesystem::path install_progress_path(const std::string& tool);
// Nothing when there is no file or it does not parse; throws when it cannot
// be read ("Failed to read install progress file"). A file in a state under
// way (fetching, downloading, extracting) that no live run holds, its run
// ended without finishing (SIGKILL, a crash, a failure), reads as state
// error, kInterruptedInstall.
std::optional<InstallProgress> read_install_progress(const std::string& tool);
std::optional<InstallProgress> parse_install_progress(std::string_view text);
std::string serialize_install_progress(const InstallProgress& p);
// Never fails: a failure is logged as a warning.
void write_install_progress(const InstallProgress& p);
// Reads (or starts) the tool's record, sets the state and the version when
// given, and writes it.
void update_install_state(const std::string& tool, InstallState state,
                          const std::optional<std::string>& version);
// The record of an install that succeeded: state complete, pct 100, no
// error, the bytes at the total when one is known, the rest as read (or a
// new record). Every install that succeeds ends its file so: one left in a
// state under way whose run is gone reads as interrupted.
void write_install_complete(const std::string& tool);
// The record of an install that failed with `error`, written by a run that
// no longer holds the tool's install lock (or never took it): state error,
// the rest as read (or a new record). A run that holds the lock by then (an
// install after this one's) keeps the file: its record is its own to write.
void write_install_failure(const std::string& tool, std::string error);

// While it lives, vorn ending on a signal (SIGINT, SIGTERM) leaves the tool's
// progress file at state `error`, error kInterruptedInstall, and the rest as
// last written, instead of the step the install was at. The file is another
// run's while that run installs the tool: the record is in force only while
// this process holds the tool's install lock (InstallLock), whose taking also
// starts the progress afresh. A write of the complete or error state ends it:
// the file then stays as written. One record per tool at a time; a second one
// for the same tool does nothing.
inline constexpr std::string_view kInterruptedInstall = "Interrupted before the install finished";
class InterruptedInstallRecord {
 public:
  explicit InterruptedInstallRecord(std::string tool);
  ~InterruptedInstallRecord();
  InterruptedInstallRecord(const InterruptedInstallRecord&) = delete;
  InterruptedInstallRecord& operator=(const InterruptedInstallRecord&) = delete;

 private:
  std::string tool_;
  bool registered_ = false;
};

// What InstallLock tells the records once it holds a tool's lock, and as it
// lets the lock go.
void install_lock_taken(const std::string& tool);
void install_lock_released(const std::string& tool);

// The download engine's callback for one installation: a snapshot at most
// every 250 ms, and always at completion. The clock can be replaced (tests).
ProgressCallback install_progress_reporter(
    std::string tool, std::optional<std::string> version,
    std::function<std::chrono::steady_clock::time_point()> clock = {});

}  // namespace vorn::installer
