/*
 * Answers the `telemetry` subcommands: run() visits the parsed variant and either calls a small
 * handler or answers in place. Enabling and disabling both go through change(), which relies on
 * set_consent_remote_or_local() to try the account first and the local record second. The consent
 * state itself lives behind the `consent` and `machine_consent` calls, so nothing is kept here
 * between commands. A failed save to the account is the one error absorbed here; others travel on
 * to the caller.
 */
#include "commands/telemetry.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "consent/consent.hpp"
#include "machine_consent/consent.hpp"
#include "machine_id/machine_id.hpp"
#include "telemetry/telemetry.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::commands::telemetry_command {

namespace {

namespace t = cli::tree::telemetry_args;

constexpr std::string_view kTarget = "vorn_lib::commands::telemetry";

constexpr std::string_view kOptedIn = "Opted in (sharing additional data)";
constexpr std::string_view kEssential = "Essential only (default)";

constexpr std::string_view kCannotChange =
    "Cannot change: Telemetry settings are managed remotely.\n"
    "Log in with 'vorn auth login' to change your preference.\n";

// Shared by the effective, machine and user lines of status(), so that the three read alike.
std::string_view level_word(bool opted_in) {
  return opted_in ? kOptedIn : kEssential;
}

// The two formats draw on different calls: JSON prints the same document as the `Info` subcommand,
// while the text is put together from `consent_status`.
void status(Streams& io, OutputFormat format) {
  if (format == OutputFormat::Json) {
    io.out(consent::consent_info_json(consent::consent_info()) + "\n");
    return;
  }
  const auto s = machine_consent::consent_status(std::nullopt);
  std::string text = fmt::format("Telemetry status: {}\n", level_word(s.opted_in));
  // The two levels are spelled out only when they explain something: the user has decided, or the
  // effective answer differs from the machine's. With machine off, effective on, both lines
  // appear; with both off and no user decision, the first line stands alone.
  if (s.opted_in != s.machine_opted_in || s.user_decided) {
    text += fmt::format("\n  Machine-level: {}\n  User-level:    {}\n",
                        level_word(s.machine_opted_in), level_word(s.user_opted_in));
  }
  if (s.is_locked) {
    text +=
        "\nNote: Telemetry settings are managed remotely (user consent active).\n"
        "Use 'vorn telemetry enable/disable' to change (requires authentication).\n";
  }
  io.out(text);
}

// The choice is made before anything is written, so an exception from it leaves no success line
// behind. False means that nothing was recorded, and the user is told why instead of seeing
// `done`.
void change(Streams& io, int level, std::string_view done) {
  io.out(set_consent_remote_or_local(level) ? done : kCannotChange);
}

// The check comes before the question, so a user whose settings are managed remotely is not asked
// at all.
void consent_prompt(Streams& io) {
  if (!machine_consent::consent_needed(std::nullopt)) {
    io.out(
        "Telemetry settings are managed remotely.\n"
        "Log in with 'vorn auth login' and use 'vorn telemetry enable/disable'.\n");
    return;
  }
  const bool yes = consent::prompt_for_consent(io.in(), io.out_stream());
  io.out(yes ? "\nThank you for helping improve Vexa developer tools!\n"
             : "\nAdditional telemetry disabled. Essential data will still be collected.\n");
}

// Source "ide" with event "open" is recorded under the name "external:ide:open".
void log_event(const t::LogEvent& a) {
  const std::string name = "external:" + a.source + ":" + a.event;
  std::optional<nlohmann::json> data;
  if (a.data) {
    // Data that is not JSON is left out; the event still counts.
    data = nlohmann::json::parse(*a.data, nullptr, false);
    // With exceptions turned off, a failed parse yields a discarded value, not an empty optional.
    // Resetting it makes the call below pass a null pointer; a valid JSON `null` is kept and
    // passed as a value.
    if (data->is_discarded()) data.reset();
  }
  vorn::telemetry::record_external_event(name, a.source, data ? &*data : nullptr);
}

// An unset variable leaves `base` without a value, and the choice of directory is then left to the
// callee. A failure is rethrown as one Error carrying the whole chain as text, before anything
// reaches `io`.
void machine_id(Streams& io, const t::MachineId& a) {
  std::optional<std::filesystem::path> base;
  if (const char* dir = std::getenv("DEVTELEMETRY_DATA_DIR")) base = dir;
  std::string id;
  try {
    id = machine_id::get_or_create_device_id(base);
  } catch (const std::exception& e) {
    throw Error(fmt::format("failed to read or generate machine_id: {}", error_chain_text(e)));
  }
  io.out(a.json ? util::json_text(nlohmann::json{{"machine_id", id}}) + "\n" : id + "\n");
}

}  // namespace

// Just 1 counts as opting in for the account, while the local record receives `level` as it was
// given.
bool set_consent_remote_or_local(int level) {
  try {
    // A plain false falls through to the local path just as an exception does, only without the
    // warning.
    if (consent::set_remote_consent(level == 1)) {
      log::info(kTarget, "Consent saved remotely via BK Graph API");
      return true;
    }
  } catch (const std::exception& e) {
    log::warn(kTarget, "Remote consent failed, trying local error={}", error_chain_text(e));
  }
  // A choice cached from the account outranks a local one: it stays.
  if (!machine_consent::consent_needed(std::nullopt)) return false;
  // A choice that could not be kept fails the command: it must not be
  // reported as made.
  machine_consent::record_consent(consent::kToolId, level, std::nullopt);
  return true;
}

// `if constexpr` compiles for each alternative just its own branch, which is why `c.json` may be
// read where the type has it. The chain has no final else: an alternative added to the variant
// compiles without a branch here and does nothing. `format` matters to `Status` alone; the others
// use their own flag or a fixed form.
void run(Streams& io, const cli::tree::TelemetryArgs& args, OutputFormat format) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, t::Status>) {
          status(io, format);
        } else if constexpr (std::is_same_v<T, t::Enable>) {
          change(io, 1, "Telemetry enabled. Thank you for helping improve Vexa developer tools!\n");
        } else if constexpr (std::is_same_v<T, t::Disable>) {
          change(io, 0, "Additional telemetry disabled. Essential data will still be collected.\n");
        } else if constexpr (std::is_same_v<T, t::Consent>) {
          consent_prompt(io);
        } else if constexpr (std::is_same_v<T, t::ConsentNeeded>) {
          const bool needed = machine_consent::consent_prompt_needed(std::nullopt);
          io.out(c.json ? util::json_text(nlohmann::json{{"consent_needed", needed}}) + "\n"
                        : std::string(needed ? "true\n" : "false\n"));
        } else if constexpr (std::is_same_v<T, t::Info>) {
          io.out(consent::consent_info_json(consent::consent_info()) + "\n");
        } else if constexpr (std::is_same_v<T, t::About>) {
          io.out(fmt::format("{}\n\n{}\n{}\n", consent::kConsentText,
                             vorn::telemetry::kRecordedLine, vorn::telemetry::kTurnOffLine));
        } else if constexpr (std::is_same_v<T, t::LogEvent>) {
          log_event(c);
        } else if constexpr (std::is_same_v<T, t::MachineId>) {
          machine_id(io, c);
        }
      },
      args.command);
}

}  // namespace vorn::commands::telemetry_command
