#include "commands/dispatch.hpp"

#include <chrono>

#include <fmt/format.h>

#include "adb/adb_process.hpp"
#include "adb/headset.hpp"
#include "adb/wire/server.hpp"
#include "config/settings.hpp"

#include "commands/adb.hpp"
#include "commands/app.hpp"
#include "commands/asset.hpp"
#include "commands/auth.hpp"
#include "commands/audio.hpp"
#include "commands/capture.hpp"
#include "commands/config.hpp"
#include "commands/device.hpp"
#include "commands/docs.hpp"
#include "commands/files.hpp"
#include "commands/init/init.hpp"
#include "commands/mcp_install/install.hpp"
#include "commands/mcp/server.hpp"
#include "commands/perf.hpp"
#include "commands/qeltz.hpp"
#include "commands/telemetry.hpp"
#include "commands/vscode.hpp"
#include "telemetry/command_record.hpp"
#include "telemetry/telemetry.hpp"
#include "util/datetime.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace vorn::commands {

const char* const kSelfUpdateNotice =
    "This build of vorn does not support self-update.\nPlease use your package manager to "
    "update:\n\n- npm: npm update -g @vexa-vyrel/vorn\n";

namespace {

struct Router {
  Streams& io;
  const std::optional<std::string>& device;
  OutputFormat format;

  void operator()(cli::tree::InitArgs& a) { init::run(io, a); }
  void operator()(cli::tree::AdbCommand& c) { handle_adb_command(io, c, device); }
  void operator()(cli::tree::AppCommand& c) { handle_app_command(io, c, device, format); }
  void operator()(cli::tree::AssetArgs& a) {
    run_asset_command(io, a.command.search.query, a.command.search.count, format);
  }
  void operator()(cli::tree::AudioCommand& c) { handle_audio_command(io, device, c, format); }
  void operator()(cli::tree::CaptureCommand& c) { handle_capture_command(io, c, device, format); }
  void operator()(cli::tree::ConfigCommand& c) { run_config_command(io, c, format); }
  void operator()(cli::tree::DeviceCommand& c) { handle_device_command(io, c, device, format); }
  void operator()(cli::tree::DocsArgs& a) { run_docs_command(io, a.command, format); }
  void operator()(cli::tree::FilesCommand& c) { handle_files_command(io, c, device, format); }
  void operator()(cli::tree::LogArgs& a) { handle_adb_command(io, log_command(a), device); }
  void operator()(cli::tree::McpCommand& c) {
    // The server's standard output is its protocol stream, which it writes
    // itself; it is never a command's answer.
    if (auto* server = std::get_if<cli::tree::McpServerArgs>(&c.value)) {
      mcp::run_mcp_server(*server);
    } else {
      mcp_install::run(io, std::get<cli::tree::McpInstallArgs>(c.value));
    }
  }
  void operator()(cli::tree::PerfArgs& a) { run_perf(io, a.command, device, format); }
  void operator()(cli::tree::SelfUpdate&) { io.out(kSelfUpdateNotice); }
  void operator()(cli::tree::ShellArgs& a) { handle_adb_command(io, shell_command(a), device); }
  void operator()(cli::tree::AuthArgs& a) { run_auth_command(io, a.command, format); }
  void operator()(cli::tree::TelemetryArgs& a) { commands::telemetry_command::run(io, a, format); }
  void operator()(cli::tree::QeltzCommand& c) { qeltz::run(io, std::move(c)); }
  void operator()(cli::tree::VscodeCommand& c) { vscode::run(io, c); }
  // Start-up answers completions before dispatch; nothing to do here.
  void operator()(cli::tree::CompletionsArgs&) {}
};

// The device path a command pulls, for the pulls that may go through the
// adb executable.
std::optional<std::string> pulled_path(const cli::tree::Commands& command) {
  if (const auto* c = std::get_if<cli::tree::AdbCommand>(&command.value)) {
    if (const auto* pull = std::get_if<cli::tree::AdbCommand::Pull>(&c->value)) return pull->source;
  }
  if (const auto* c = std::get_if<cli::tree::FilesCommand>(&command.value)) {
    if (const auto* pull = std::get_if<cli::tree::FilesCommand::Pull>(&c->value)) {
      return pull->remote_path;
    }
  }
  return std::nullopt;
}

// The `adb` family (but `install`, which reads the settings itself), `log`
// and `shell` need nothing of the settings file but its default device.
bool needs_no_setting(const cli::tree::Commands& command) {
  if (const auto* c = std::get_if<cli::tree::AdbCommand>(&command.value)) {
    return !std::holds_alternative<cli::tree::AdbCommand::Install>(c->value);
  }
  return std::holds_alternative<cli::tree::LogArgs>(command.value) ||
         std::holds_alternative<cli::tree::ShellArgs>(command.value);
}

// The serial a command's handler gets: the headset chosen by the one rule for
// a command that acts on one (it fails here, before the handler has done
// anything, when none can be chosen; a wait with nothing chosen and nothing
// attached gets none, and waits for whichever comes), else the -d/--device
// value unchanged.
// A pull's check, made with the choice, is offered to the pull in `offer`;
// the server's answer to the list the choice was made from, to the first
// run of adb in `answered`.
std::optional<std::string> command_device(const cli::tree::Commands& command,
                                          const std::optional<std::string>& device,
                                          std::optional<adb::PullCheck::Offer>& offer,
                                          std::optional<adb::ServerAnswered::Offer>& answered) {
  using cli::tree::HeadsetUse;
  const HeadsetUse use = cli::tree::headset_use(command);
  // The captures of `perf` choose theirs after their own refusals, before
  // their first adb run (perf_adb).
  if (use == HeadsetUse::None || use == HeadsetUse::Later) return device;
  try {
    if (const auto remote = pulled_path(command)) {
      std::shared_ptr<adb::PullCheck> check;
      auto serial = adb::choose_headset_for_pull(device, *remote, check).serial();
      if (check) offer.emplace(std::move(check));
      return serial;
    }
    if (use == HeadsetUse::MayCome) {
      // None: the wait is for whichever headset comes.
      const auto awaited = adb::choose_awaited_headset(device);
      return awaited ? std::optional<std::string>(awaited->serial()) : std::nullopt;
    }
    const adb::Headset headset = adb::choose_headset(device);
    if (headset.server_answered()) answered.emplace();
    return headset.serial();
  } catch (const config::SettingsFileError& e) {
    // The settings were read for their default device. A command that needs
    // no setting goes on as without one, as its backend goes on with the
    // default settings; the others fail as their own reading would.
    if (!needs_no_setting(command)) throw Error(fmt::format("Settings error: {}", e.what()));
    log::warn("dispatch", "No default device: {}", e.what());
    return adb::choose_headset(*adb::create_backend_from_settings(), device, std::nullopt)
        .serial();
  }
}

}  // namespace

void run_command(Streams& io, cli::tree::Commands command, const std::optional<std::string>& device,
                 const cli::ArgMatches& matches, bool telemetry_enabled, OutputFormat format) {
  const std::string path = vorn::telemetry::invoked_command_path(matches);
  vorn::telemetry::CommandEvent event;
  if (telemetry_enabled) {
    event.command = "cli:" + path;
    // Made only for a record: the parse it reads is the caller's, unchanged
    // by the command.
    event.request_json = vorn::telemetry::telemetry_args_json(matches);
    if (path == "mcp:server") event.kind = vorn::telemetry::CommandEventKind::McpServerLifecycle;
    // A run a signal ends before the command does still tells which it was.
    vorn::telemetry::record_command_start(event);
  }
  const auto start = std::chrono::steady_clock::now();
  log::debug("dispatch", "running cli:{}", path);

  std::exception_ptr failure;
  std::optional<std::string> error_message;
  try {
    // What the server told for the headset's choice serves every exchange
    // of the command; the assistant server's calls outlast a headset's
    // connection, and ask each time.
    std::optional<adb::wire::KeptAnswers> kept;
    if (path != "mcp:server") kept.emplace();
    std::optional<adb::PullCheck::Offer> offer;
    std::optional<adb::ServerAnswered::Offer> answered;
    const std::optional<std::string> target = command_device(command, device, offer, answered);
    std::visit(Router{io, target, format}, command.value);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    if (telemetry_enabled) {
      error_message = vorn::telemetry::error_on_record(e, vorn::telemetry::typed_texts(matches));
    }
  }

  const auto millis = util::duration_millis(std::chrono::steady_clock::now() - start);
  log::trace("dispatch", "cli:{} finished in {} ms ({})", path, millis,
             failure ? "failure" : "success");
  if (telemetry_enabled) {
    event.success = !failure;
    event.duration_ms = millis;
    event.error_message = std::move(error_message);
    if (event.kind == vorn::telemetry::CommandEventKind::McpServerLifecycle) {
      vorn::telemetry::log_cli_command(event);
    } else {
      vorn::telemetry::record_cli_command(event);
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn::commands
