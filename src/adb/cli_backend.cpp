#include "adb/cli_backend.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "adb/path.hpp"
#include "adb/recorder.hpp"
#include "platform/process.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::adb {

namespace {

// adb writes some of its own errors (those of pull and push, for instance) to
// standard output, always after this prefix.
constexpr std::string_view kAdbErrorPrefix = "adb: error: ";

// The lines of a failed run's standard output that are adb's own errors.
std::string adb_errors_in_output(const ProcessOutput& output) {
  std::string found;
  if (output.status == 0) return found;
  for (auto line : split_lines(output.out)) {
    if (line.starts_with(kAdbErrorPrefix)) {
      found += line;
      found += '\n';
    }
  }
  return found;
}

// What a failed run says about its failure: standard error, or standard
// output when adb left standard error empty (pull, push and uninstall report
// there).
std::string failure_text(const ProcessOutput& output) {
  return util::utf8_lossy(output.err.empty() ? output.out : output.err);
}

std::optional<AdbError> device_error(std::string_view err, const std::optional<std::string>& id) {
  if (err.find("device not found") != std::string_view::npos || names_unknown_serial(err)) {
    return AdbError::device_not_found(id.value_or(""));
  }
  if (err.find("more than one device") != std::string_view::npos) {
    return AdbError::multiple_devices();
  }
  if (err.find("device unauthorized") != std::string_view::npos) return AdbError::unauthorized();
  if (err.find("device offline") != std::string_view::npos) return AdbError::offline();
  return std::nullopt;
}

// An unsigned 32-bit number in `base` with one optional leading "+"; the
// failure's text is the reason shown to the user.
std::uint32_t parse_u32(std::string_view word, int base, std::string_view what) {
  std::string_view digits = word;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::string reason;
  if (word.empty()) {
    reason = "cannot parse integer from empty string";
  } else {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return value;
    // from_chars stops at the first bad character; a run of good digits that
    // overflows is the "too large" case.
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && c >= '0' && c < '0' + base;
    reason =
        all_digits ? "number too large to fit in target type" : "invalid digit found in string";
  }
  throw AdbError::parse_error(fmt::format("Failed to parse {}: {}", what, reason));
}

}  // namespace

CliBackend::CliBackend(std::filesystem::path adb_path, std::optional<std::string> device_id)
    : adb_path_(std::move(adb_path)), device_id_(std::move(device_id)) {}

std::string CliBackend::debug_text() const {
  return fmt::format("CliBackend {{ adb_path: {}, device_id: {} }}",
                     util::debug_quote(util::utf8_lossy(adb_path_.string())),
                     device_id_ ? util::debug_quote(*device_id_) : "none");
}

ProcessOutput CliBackend::execute(const std::vector<std::string>& args, std::stop_token stop) {
  return run(args, stop, nullptr);
}

ProcessOutput CliBackend::run(const std::vector<std::string>& args, std::stop_token stop,
                              std::function<void(std::string_view)> on_stdout) {
  platform::ProcessOptions options;
  options.argv.push_back(program_for(adb_path_));
  if (device_id_) {
    options.argv.push_back("-s");
    options.argv.push_back(*device_id_);
  }
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stop = stop;
  if (on_stdout) {
    options.on_stdout = std::move(on_stdout);
    options.stream_only = true;
  }

  log::debug("adb", "Executing ADB command: {} {}", util::utf8_lossy(adb_path_.string()),
             util::debug_list(args));

  if (auto problem = launch_problem(adb_path_)) throw AdbError::io_error(*problem);
  platform::ProcessResult result;
  try {
    result = platform::run_process(options);
  } catch (const platform::ProcessError& e) {
    throw AdbError::io_error(e.what());
  }
  // A run ended on request did not end on its own: it has no outcome to record.
  if (result.stopped) throw AdbError::io_error(std::strerror(ECANCELED));

  ProcessOutput output;
  // A child killed by a signal has no exit code; report it the way shells do.
  output.status = result.signal ? 128u + static_cast<std::uint32_t>(*result.signal)
                                : static_cast<std::uint32_t>(result.exit_code);
  output.out = std::move(result.out);
  output.err = std::move(result.err);
  record_adb_command(args, output);

  std::string errors = util::utf8_lossy(output.err) + adb_errors_in_output(output);
  if (auto error = device_error(errors, device_id_)) throw *error;
  return output;
}

std::string CliBackend::execute_text(const std::vector<std::string>& args, std::stop_token stop) {
  ProcessOutput output = execute(args, stop);
  if (output.status != 0) throw AdbError::command_failed(failure_text(output));
  return util::utf8_lossy(output.out);
}

void CliBackend::strict_run(const std::vector<std::string>& args, std::string_view name,
                            std::stop_token stop) {
  ProcessOutput output = execute(args, stop);
  if (output.status != 0) {
    throw AdbError::command_failed(fmt::format("{} failed: {}", name, failure_text(output)));
  }
}

std::string CliBackend::shell(const std::string& command, std::stop_token stop) {
  return execute_text({"shell", command}, stop);
}

void CliBackend::pull(const std::string& remote, const std::string& local, std::stop_token stop) {
  strict_run({"pull", remote, local}, "pull", stop);
}

void CliBackend::push(const std::string& local, const std::string& remote, std::stop_token stop) {
  strict_run({"push", local, remote}, "push", stop);
}

void CliBackend::install(const std::string& apk, const InstallOptions& options,
                         std::stop_token stop) {
  std::vector<std::string> args = {"install"};
  if (options.replace) args.push_back("-r");
  if (options.grant_permissions) args.push_back("-g");
  if (options.downgrade) args.push_back("-d");
  if (options.allow_test) args.push_back("-t");
  args.push_back(apk);
  strict_run(args, "install", stop);
}

void CliBackend::uninstall(const std::string& package, std::stop_token stop) {
  strict_run({"uninstall", package}, "uninstall", stop);
}

void CliBackend::forward(const std::string& local, const std::string& remote,
                         std::stop_token stop) {
  strict_run({"forward", local, remote}, "forward", stop);
}

void CliBackend::reverse(const std::string& remote, const std::string& local,
                         std::stop_token stop) {
  strict_run({"reverse", remote, local}, "reverse", stop);
}

void CliBackend::reboot(const std::optional<std::string>& mode, std::stop_token stop) {
  std::vector<std::string> args = {"reboot"};
  if (mode) args.push_back(*mode);
  // adb may exit non-zero while the device goes down; only device errors count.
  execute(args, stop);
}

std::string CliBackend::connect(const std::string& address, std::stop_token stop) {
  return execute_text({"connect", address}, stop);
}

std::string CliBackend::disconnect(const std::optional<std::string>& address,
                                   std::stop_token stop) {
  std::vector<std::string> args = {"disconnect"};
  if (address) args.push_back(*address);
  return execute_text(args, stop);
}

void CliBackend::forward_remove_all(std::stop_token stop) {
  strict_run({"forward", "--remove-all"}, "forward --remove-all", stop);
}

void CliBackend::reverse_remove_all(std::stop_token stop) {
  strict_run({"reverse", "--remove-all"}, "reverse --remove-all", stop);
}

void CliBackend::pair(const std::string& address, const std::string& code, std::stop_token stop) {
  strict_run({"pair", address, code}, "pair", stop);
}

void CliBackend::tcpip(std::uint16_t port, std::stop_token stop) {
  strict_run({"tcpip", std::to_string(port)}, "tcpip", stop);
}

void CliBackend::usb_mode(std::stop_token stop) {
  strict_run({"usb"}, "usb", stop);
}

void CliBackend::kill_server(std::stop_token stop) {
  strict_run({"kill-server"}, "kill-server", stop);
}

void CliBackend::reconnect(std::stop_token stop) {
  strict_run({"reconnect"}, "reconnect", stop);
}

void CliBackend::wait_for_device(const std::string& state, std::stop_token stop) {
  strict_run({"wait-for-" + state}, "wait-for-device", stop);
}

FileStatus CliBackend::stat(const std::string& path, std::stop_token stop) {
  return parse_stat_output(shell("stat -c '%a %s %Y' " + util::shell_quote(path), stop));
}

Screenshot CliBackend::framebuffer(std::stop_token stop) {
  ProcessOutput output = execute({"shell", "screencap", "-p"}, stop);
  if (output.status != 0) {
    throw AdbError::command_failed(fmt::format("screencap failed: {}", failure_text(output)));
  }
  return std::move(output.out);
}

std::string CliBackend::logcat(const std::vector<std::string>& args, std::stop_token stop) {
  std::vector<std::string> words = {"logcat"};
  words.insert(words.end(), args.begin(), args.end());
  return execute_text(words, stop);
}

void CliBackend::logcat_stream(const std::vector<std::string>& args,
                               const std::function<void(std::string_view)>& on_text,
                               std::stop_token stop) {
  std::vector<std::string> words = {"logcat"};
  words.insert(words.end(), args.begin(), args.end());
  WholeLines lines(on_text);
  // The run's output is unbounded, so it is handed on and never kept (the
  // record of the run holds no standard output).
  ProcessOutput output = run(words, stop, [&lines](std::string_view chunk) { lines.add(chunk); });
  lines.finish();
  if (output.status != 0) throw AdbError::command_failed(failure_text(output));
}

std::unique_ptr<AdbBackend> CliBackend::with_device(const std::string& serial) const {
  return std::make_unique<CliBackend>(adb_path_, serial);
}

FileStatus parse_stat_output(std::string_view text) {
  auto words = split_white_space(text);
  if (words.size() < 3) {
    throw AdbError::parse_error(fmt::format("Unexpected stat output: {}", text));
  }
  FileStatus status;
  status.mode = parse_u32(words[0], 8, "file permissions");
  status.size = parse_u32(words[1], 10, "file size");
  status.mtime = parse_u32(words[2], 10, "mod time");
  return status;
}

}  // namespace vorn::adb
