/*
 * Carries shell questions, raw command output and single-file pulls between vorn and one headset.
 * A route holds either a client that speaks to the headset in this process or the path of an adb
 * executable, and a null built_in_ is what sends a call to the executable. The client as first
 * given stays in origin_ beside the bound one, so a route to another headset can be derived later.
 * Failures come out as adb::AdbError either way, and ask can also describe the ending in a
 * RunExit.
 */
#include "device/headset_route.hpp"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "adb/client.hpp"
#include "adb/library_backend.hpp"
#include "adb/pull.hpp"
#include "platform/fs.hpp"
#include "util/log.hpp"

namespace vorn::device {

namespace {

// How an exchange over the built-in client ended, in the words a run of the
// adb executable is told in: a device error and a failed command end as adb
// exits then (1, the command's status), a cut answer as adb 29 ends it (0).
RunExit exit_of(const adb::AdbError& error, const adb::CallLimits& limits) {
  RunExit run_exit;
  // A requested stop outranks a timeout: when both hold, stopped is set and timed_out stays false.
  run_exit.stopped = limits.stop.stop_requested();
  run_exit.timed_out = !run_exit.stopped && error.is_timeout();
  if (says_headset_gone(error)) {
    run_exit.status = 1;
    run_exit.device_error = error;
  } else {
    // An error without an exit status reads as 0 here, so 0 does not mean success; ask still
    // throws the error after filling this in.
    run_exit.status = static_cast<std::uint32_t>(error.exit_status().value_or(0));
  }
  return run_exit;
}

// Hands back the same pointer when there is no client, no serial, or the client already has that
// serial. with_device compares pointers to see whether it got a different client.
std::shared_ptr<adb::LibraryBackend> bound(const std::shared_ptr<adb::LibraryBackend>& client,
                                           const std::optional<std::string>& serial) {
  if (!client || !serial || client->device_serial() == serial) return client;
  return client->bound_to(*serial);
}

}  // namespace

HeadsetRoute::HeadsetRoute(std::string adb_path, std::optional<std::string> serial)
    : adb_path_(std::move(adb_path)), serial_(std::move(serial)) {}

// built_in_ is computed from origin_ and serial_, so the class must keep declaring it after both:
// members are initialized in declaration order.
HeadsetRoute::HeadsetRoute(std::shared_ptr<adb::LibraryBackend> built_in,
                           std::optional<std::string> serial)
    : serial_(std::move(serial)),
      origin_(std::move(built_in)),
      built_in_(bound(origin_, serial_)) {}

HeadsetRoute HeadsetRoute::of(const adb::SharedBackend& backend, std::string adb_path,
                              std::optional<std::string> serial) {
  // The cast yields null for another kind of backend, which then falls through to the executable;
  // backend itself must not be null.
  if (auto built_in = std::dynamic_pointer_cast<adb::LibraryBackend>(backend)) {
    HeadsetRoute route(std::move(built_in), std::move(serial));
    route.adb_path_ = std::move(adb_path);
    return route;
  }
  // The executable the backend runs, which the search found.
  if (const auto* executable = backend->executable()) adb_path = adb::adb_path_text(*executable);
  return HeadsetRoute(std::move(adb_path), std::move(serial));
}

HeadsetRoute HeadsetRoute::with_device(std::optional<std::string> serial) const {
  HeadsetRoute copy = *this;
  copy.serial_ = std::move(serial);
  // Binds from origin_, not from built_in_: with no serial given, the copy returns to the client
  // as it was made instead of staying on the previous headset.
  copy.built_in_ = bound(origin_, copy.serial_);
  if (copy.built_in_ && copy.built_in_ != built_in_) copy.built_in_->set_ceilings(ceilings_);
  return copy;
}

void HeadsetRoute::set_ceilings(const adb::Ceilings& ceilings) {
  ceilings_ = ceilings;
  if (built_in_) built_in_->set_ceilings(ceilings);
}

adb::ShellAnswer HeadsetRoute::ask(std::string_view log_target, const adb::Request& request,
                                   const adb::CallLimits& limits, RunExit* run_exit) const {
  if (!built_in_) {
    return adb::ask_through(
        executable_line_runner(log_target, adb_path_, serial_, limits, ceilings_, run_exit),
        request);
  }
  try {
    adb::ShellAnswer answer = built_in_->ask(request, limits);
    // run_exit is filled on both paths out of the client, before the return and before the
    // rethrow, so a caller can read it after catching the AdbError.
    if (run_exit) *run_exit = RunExit{answer.status, false, false, std::nullopt};
    return answer;
  } catch (const adb::AdbError& e) {
    if (run_exit) *run_exit = exit_of(e, limits);
    throw;
  }
}

std::string HeadsetRoute::exec_out(std::string_view log_target, const std::string& command,
                                   std::size_t max, const adb::CallLimits& limits) const {
  if (built_in_) {
    log::debug(log_target, "exec:{} over the built-in client's connection", command);
    return built_in_->exec_out(command, max, limits);
  }
  // One word: adb passes the first as it is and quotes the rest.
  AdbRunResult run = run_adb_for_device(log_target, adb_path_, {"exec-out", command}, serial_,
                                        limits, ceilings_, true, max);
  if (!run.success) throw adb::AdbError::command_failed(run.reason());
  return std::move(run.out);
}

bool says_headset_gone(const adb::AdbError& error) {
  using Kind = adb::AdbError::Kind;
  switch (error.kind()) {
    case Kind::DeviceNotFound:
    case Kind::DeviceNotFoundWithHint:
    case Kind::NoDevices:
    case Kind::Offline:
    case Kind::OfflineWithHint:
      return true;
    default:
      return false;
  }
}

adb::PullSummary pull_one_file(adb::LibraryBackend& built_in, const std::string& remote,
                               const std::string& local, const adb::CallLimits& limits,
                               platform::Flush flush) {
  // A pull into a folder goes inside it: the caller named a file.
  if (adb::pull_destination(remote, local) != local) {
    throw platform::fs_error(fmt::format("failed to replace file {}", platform::quoted_path(local)),
                             EISDIR);
  }
  return built_in.pull(remote, local, limits, flush);
}

std::string built_in_transfer_failure(const adb::AdbError& error, std::string_view transfer) {
  if (error.kind() == adb::AdbError::Kind::CommandFailed) {
    std::string_view text = error.text();
    // With transfer "pull", the text "pull failed: no space" becomes "no space"; a text without
    // that prefix is returned whole.
    const std::string said = std::string(transfer) + " failed: ";
    if (text.starts_with(said)) text.remove_prefix(said.size());
    return std::string(text);
  }
  // A local failure, in the file system's words.
  if (error.kind() == adb::AdbError::Kind::IoError && !error.is_timeout()) return error.text();
  return error.what();
}

}  // namespace vorn::device
