#include "commands/adb.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <variant>

#include <fmt/format.h>

#include "adb/client.hpp"
#include "adb/error.hpp"
#include "util/build_settings.hpp"
#include "commands/transfer_wait.hpp"
#include "device/app.hpp"
#include "util/debug_text.hpp"
#include "util/error.hpp"
#include "util/output.hpp"
#include "util/text.hpp"
#include "util/outside_text.hpp"

namespace vorn::commands {

namespace {

using cli::tree::AdbCommand;

// The backend of `devices`, `connect` and `disconnect`, which never bind to a
// device.
adb::SharedBackend settings_backend() {
  try {
    return adb::create_backend_from_settings();
  } catch (...) {
    std::throw_with_nested(Error("Failed to create ADB backend"));
  }
}

bool file_status_readable(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

void run_devices(Streams& io, const AdbCommand::Devices& c) {
  adb::AdbClient client("adb", settings_backend());
  io.out(format_adb_devices(adb::list_devices(client), c.long_));
}

// The adb executable ends its message with a line break, the built-in client
// does not; either way the message stands on one line of its own. It is the
// server's reply, shown and never obeyed.
void write_message_line(Streams& io, std::string_view message) {
  while (message.ends_with('\n') || message.ends_with('\r')) message.remove_suffix(1);
  io.out(fmt::format("{}\n", util::OutsideText(message)));
}

void run_connect(Streams& io, const AdbCommand::Connect& c) {
  std::string address = c.address.find(':') == std::string::npos ? c.address + ":5555" : c.address;
  write_message_line(io, settings_backend()->connect(address));
}

void run_disconnect(Streams& io, const AdbCommand::Disconnect& c) {
  write_message_line(io, settings_backend()->disconnect(c.address));
}

// The terminal a shell on the user's terminal asks for on the headset: -T
// none, -t one (-tt even without a terminal here), else as adb decides.
adb::Pty pty_asked(const AdbCommand::Shell& c) {
  if (c.no_pty) return adb::Pty::Refused;
  if (c.pty >= 2) return adb::Pty::Forced;
  if (c.pty == 1) return adb::Pty::Wanted;
  return adb::Pty::Auto;
}

// Whether what went to the terminal left its line open (a prompt without its
// line end): vorn's own words then begin on a line of their own. Through the
// adb executable, which writes to the terminal itself, that is not known, and
// the line is taken as open.
class OpenLine {
 public:
  explicit OpenLine(bool open) : open_(open) {}
  void saw(std::string_view bytes) {
    if (!bytes.empty()) open_ = bytes.back() != '\n';
  }
  // Before words of vorn's own: a line end where the line is open.
  void close(Streams& io) const {
    if (open_ && io.out_is_terminal()) io.out("\n");
  }

 private:
  bool open_;
};

// Runs `body`; its failure's words, when it has any, begin on a line of
// their own.
template <typename Body>
void on_own_line(Streams& io, const OpenLine& line, Body&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).size() > 0) line.close(io);
    throw;
  }
}

void run_shell(Streams& io, const AdbCommand::Shell& c, const std::optional<std::string>& device) {
  auto backend = create_command_backend(device);
  // The words are the user's own command line; the device shell splits it again.
  std::string line;
  for (const auto& word : c.commands) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  const adb::Pty pty = pty_asked(c);
  // No command, or a command asking for a terminal: a shell on the user's
  // terminal, as adb runs it.
  const bool on_terminal =
      c.commands.empty() || pty == adb::Pty::Wanted || pty == adb::Pty::Forced;
  OpenLine open(on_terminal && backend->executable() != nullptr);
  const auto out = [&io, &open](std::string_view bytes) {
    open.saw(bytes);
    io.out(bytes);
  };
  const auto err = [&io, &open](std::string_view bytes) {
    open.saw(bytes);
    io.err(bytes);
  };
  // Its status is vorn's, without a word of vorn's (the shell said what it
  // had to).
  if (on_terminal) {
    on_own_line(io, open, [&] {
      const std::uint8_t status = backend->terminal_shell(
          {line, pty, c.no_stdin}, {out, err});
      if (status != 0) throw ExitStatusError("", status);
    });
    return;
  }
  // Streamed as it comes, as adb does: the output may be larger than memory,
  // and it is the headset's bytes, whatever they are (an image, text in
  // another encoding), wherever they go. The command's error output goes to
  // standard error as it comes, as adb passes it on, whatever the command's
  // status.
  // What the user pipes in or types reaches the command, as adb passes it
  // on: a terminal stays in its own mode, so each line goes as it is typed
  // and Ctrl-D ends the input. -n is input from /dev/null.
  const adb::Input input = c.no_stdin ? adb::Input{} : adb::Input::ours();
  on_own_line(io, open, [&] {
    bool said = false;
    const std::uint8_t status = backend->ask_streamed(
        {line, adb::OtherStatus::Answers, adb::Decoding::Bytes, input},
        {out, [&err, &said](std::string_view bytes) {
           said = said || bytes.find_first_not_of(" \t\r\n") != std::string_view::npos;
           err(bytes);
         }});
    // The command's own failure ends the run with its status, as adb ends;
    // its words, when it said any, are already on standard error.
    if (status != 0) {
      throw ExitStatusError(
          said ? std::string() : adb::AdbError::device_command_failed("", status).what(),
          status);
    }
  });
}

// "1 file pulled." for a file; for a folder its files and the entries passed
// over, counted as adb counts them ("3 files pushed, 0 skipped.").
std::string moved_text(const adb::PullSummary& moved, std::string_view word) {
  if (!moved.folder) return fmt::format("1 file {}.", word);
  return fmt::format("{} file{} {}, {} skipped.", moved.files, moved.files == 1 ? "" : "s", word,
                     moved.skipped);
}

void run_pull(Streams& io, const AdbCommand::Pull& c, const std::optional<std::string>& device) {
  auto backend = create_command_backend(device);
  std::string local = c.destination ? *c.destination : default_pull_destination(c.source);
  TransferProgress progress("Pulling " + c.source, TransferDirection::FromHeadset);
  adb::CallLimits limits;
  limits.on_silence = show_transfer_waiting(io);
  limits.on_progress = progress.callback();
  limits.on_size = progress.size_callback();
  const auto pulled = backend->pull(c.source, local, limits);
  progress.done();
  io.out(fmt::format("{} {} -> {}\n", moved_text(pulled, "pulled"), c.source, local));
}

void run_push(Streams& io, const AdbCommand::Push& c, const std::optional<std::string>& device) {
  struct stat local {};
  if (::stat(c.local.c_str(), &local) != 0) {
    throw Error(fmt::format("Local file not found: {}", c.local));
  }
  // A file's size is what the push moves; a folder's is not known here.
  TransferProgress progress("Pushing " + c.local, TransferDirection::ToHeadset,
                            S_ISREG(local.st_mode)
                                ? std::optional(static_cast<std::uint64_t>(local.st_size))
                                : std::nullopt);
  adb::CallLimits limits;
  limits.on_silence = show_transfer_waiting(io);
  limits.on_progress = progress.callback();
  limits.on_skipped = show_skipped(io);
  const auto pushed = create_command_backend(device)->push(c.local, c.remote, limits);
  progress.done();
  io.out(fmt::format("{} {} -> {}\n", moved_text(pushed, "pushed"), c.local, c.remote));
}

void run_install(Streams& io, const AdbCommand::Install& c,
                 const std::optional<std::string>& device) {
  if (!file_status_readable(c.path)) throw device::AppError::apk_not_found(c.path);
  std::optional<adb::ClientAndDefault> client;
  try {
    client.emplace(adb::AdbClient::from_settings());
  } catch (...) {
    std::throw_with_nested(Error("Failed to initialize app operations"));
  }
  adb::InstallOptions options;
  options.replace = c.replace;
  options.grant_permissions = c.grant_permissions;
  options.downgrade = c.downgrade;
  auto result = device::install_apk(*client, c.path, device, options);
  if (!result.success) throw device::AppError::install_failed(result.message);
  io.out("Success\n");
}

void run_logcat(Streams& io, const AdbCommand::Logcat& c,
                const std::optional<std::string>& device) {
  auto backend = create_command_backend(device);
  // Cleared before the arguments are checked: a bad format still leaves the
  // log cleared, as a user of adb expects from `logcat -c` going first.
  if (c.clear) backend->shell_answer("logcat -c");
  device::LogcatOptions options = logcat_options(c);
  // The headset's log lines reach a terminal with their control bytes
  // escaped (a line could drive it); a pipe gets them as the headset wrote them.
  const bool terminal = io.out_is_terminal();
  OpenLine open(false);
  const auto show = [&io, terminal, &open](std::string_view text) {
    open.saw(text);
    io.out(terminal ? util::OutsideText(text).shown_page() : std::string(text));
  };
  on_own_line(io, open, [&] {
    if (!following(c)) {
      backend->ask_streamed(options.command_text(), {show, nullptr});
      return;
    }
    try {
      backend->logcat_stream(options.args(), show);
    } catch (const adb::AdbError& e) {
      // The headset's logcat ended with a status of its own: vorn's, as
      // adb's is.
      if (e.is_device_answer() && e.exit_status() && *e.exit_status() != 0) {
        throw ExitStatusError(e.what(), *e.exit_status());
      }
      throw;
    }
  });
}

// adbd's own answer, as adb prints it; one that says adbd does not run as
// root fails with it, where adb says it and exits 0.
void run_root(Streams& io, const std::optional<std::string>& device) {
  const std::string answer = create_command_backend(device)->root();
  const std::string_view said = trim(answer);
  if (said.starts_with("restarting") || said == "adbd is already running as root") {
    write_message_line(io, answer);
    return;
  }
  throw Error(util::OutsideText(said).shown());
}

struct AdbRunner {
  Streams& io;
  const std::optional<std::string>& device;

  adb::SharedBackend backend() const { return create_command_backend(device); }

  void operator()(const AdbCommand::Devices& c) const { run_devices(io, c); }
  void operator()(const AdbCommand::Connect& c) const { run_connect(io, c); }
  void operator()(const AdbCommand::Disconnect& c) const { run_disconnect(io, c); }
  void operator()(const AdbCommand::Shell& c) const { run_shell(io, c, device); }
  void operator()(const AdbCommand::Pull& c) const { run_pull(io, c, device); }
  void operator()(const AdbCommand::Push& c) const { run_push(io, c, device); }
  void operator()(const AdbCommand::Install& c) const { run_install(io, c, device); }
  void operator()(const AdbCommand::Uninstall& c) const {
    backend()->uninstall(c.package);
    io.out("Success\n");
  }
  void operator()(const AdbCommand::Reboot& c) const { backend()->reboot(c.mode); }
  void operator()(const AdbCommand::Logcat& c) const { run_logcat(io, c, device); }
  void operator()(const AdbCommand::Forward& c) const {
    // For tcp:0 the port the server took, as adb prints it.
    const auto port = backend()->forward(c.local, c.remote);
    io.out(port ? fmt::format("{}\n", *port) : c.local + "\n");
  }
  void operator()(const AdbCommand::Reverse& c) const {
    backend()->reverse(c.remote, c.local);
    io.out(c.remote + "\n");
  }
  void operator()(const AdbCommand::Root&) const { run_root(io, device); }
  void operator()(const AdbCommand::Getprop& c) const {
    io.out(fmt::format("{}\n", util::OutsideText(backend()->getprop(c.property))));
  }
  void operator()(const AdbCommand::Setprop& c) const { backend()->setprop(c.property, c.value); }
  void operator()(const AdbCommand::Tcpip& c) const {
    backend()->tcpip(c.port);
    io.out(fmt::format("restarting in TCP mode port: {}\n", c.port));
  }
  void operator()(const AdbCommand::Usb&) const {
    backend()->usb_mode();
    io.out("restarting in USB mode\n");
  }
  void operator()(const AdbCommand::Version&) const { print_adb_version(io); }
};

}  // namespace

void handle_adb_command(Streams& io, const cli::tree::AdbCommand& command,
                        const std::optional<std::string>& device) {
  std::visit(AdbRunner{io, device}, command.value);
}

bool following(const cli::tree::AdbCommand::Logcat& logcat) {
  return logcat.follow || logcat.recent.has_value();
}

cli::tree::AdbCommand log_command(const cli::tree::LogArgs& args) {
  AdbCommand::Logcat logcat;
  logcat.lines = args.lines;
  logcat.tag = args.tag;
  logcat.level = args.level;
  logcat.clear = args.clear;
  logcat.follow = args.follow;
  logcat.lines_given = args.lines_given;
  return cli::tree::AdbCommand{std::move(logcat)};
}

cli::tree::AdbCommand shell_command(const cli::tree::ShellArgs& args) {
  return cli::tree::AdbCommand{
      AdbCommand::Shell{args.commands, args.no_stdin, args.pty, args.no_pty}};
}

adb::SharedBackend create_command_backend(const std::optional<std::string>& device) {
  if (!device) return settings_backend();
  try {
    return adb::create_backend_for_device(*device);
  } catch (...) {
    std::throw_with_nested(Error("Failed to create ADB backend for device"));
  }
}

void print_adb_version(Streams& io) {
  io.out(fmt::format("vorn version {}\nPelinor Debug Bridge - ADB-compatible interface\n",
                     util::cli_version()));
}

std::string format_adb_devices(const std::vector<adb::DeviceInfo>& devices, bool long_form) {
  std::string out = "List of devices attached\n";
  for (const auto& d : devices) {
    out += fmt::format("{}\t{}{}\n", d.id, adb::device_state_word(d.state),
                       long_form ? adb::long_listing_words(d) : std::string());
  }
  out += '\n';
  return out;
}

device::LogcatOptions logcat_options(const cli::tree::AdbCommand::Logcat& c) {
  device::LogcatOptions options;
  if (!following(c)) {
    options.dump = true;
    if (c.lines != 0) options.lines = c.lines;
  } else if (const auto recent = c.recent        ? c.recent
                                 : c.lines_given ? std::optional(c.lines)
                                                 : std::nullopt;
             recent && *recent != 0) {
    // The last lines first, then new ones, as `logcat -T N` shows them; 0,
    // as with -n, is all of them.
    options.start_time = std::to_string(*recent);
  }
  for (const auto& expression : c.filter) {
    for (auto& f : device::parse_filter_list(expression)) options.filter(std::move(f));
  }
  auto level = [&c]() -> std::optional<device::LogPriority> {
    if (!c.level) return std::nullopt;
    try {
      return device::parse_log_priority(*c.level);
    } catch (const device::InvalidLogPriority&) {
      return std::nullopt;  // an unknown level filters nothing, silently
    }
  }();
  if (c.tag) {
    options.filter({*c.tag, level.value_or(device::LogPriority::Verbose)}).silence_all();
  } else if (level) {
    options.filter(device::LogcatFilter::all(*level));
  }
  if (c.out_format) {
    options.format = device::parse_log_format(*c.out_format);
    if (!options.format) {
      throw Error(fmt::format(
          "Invalid format '{}'. Valid: brief, long, process, raw, tag, thread, threadtime, time",
          *c.out_format));
    }
  }
  if (c.buffer) {
    auto buffer = device::parse_log_buffer(*c.buffer);
    if (!buffer) {
      throw Error(fmt::format(
          "Invalid buffer '{}'. Valid: main, system, crash, radio, events, all, default",
          *c.buffer));
    }
    options.buffer(*buffer);
  }
  options.pid = c.pid;
  if (c.regex) options.with_regex(*c.regex);
  return options;
}

std::string default_pull_destination(const std::string& source) {
  auto slash = source.rfind('/');
  std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  // The working folder then, which the pull names after the source: "." or
  // ".." would put it in the folder above.
  if (name == "." || name == "..") name.clear();
  return "./" + name;
}

}  // namespace vorn::commands
