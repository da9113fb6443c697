#include "commands/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "binding_generator/generator.hpp"
#include "cli/completions.hpp"
#include "cli/help.hpp"
#include "cli/markdown.hpp"
#include "cli/parser.hpp"
#include "cli/tree/root.hpp"
#include "commands/dispatch.hpp"
#include "commands/mcp_install/toml_reader.hpp"
#include "platform/executable.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "telemetry/telemetry.hpp"
#include "util/build_settings.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/shell_quote.hpp"
#include "util/streams.hpp"
#include "util/text.hpp"

namespace vorn::commands {

namespace {

void print_no_command_help(Streams& io) {
  cli::Command root = cli::tree::Cli::command_tree();
  root.before_help = cli::tree::startup_banner();
  cli::finalize_node(root, {});
  std::string help = cli::render_help(root, "vorn", false);
  if (!colour_allowed(io.out_is_terminal())) help = cli::strip_ansi(help);
  std::string out = help + "\n";
  for (const auto& line : data_collection_notice(executable_file_name())) out += line + "\n";
  io.out(out);
}

// Help and version go to standard output as the answer; usage errors to
// standard error.
int show_parse_error(Streams& io, const cli::ParseError& e) {
  if (e.use_stderr()) {
    io.err(e.shown_text(::isatty(STDERR_FILENO) == 1));
  } else {
    io.out(e.shown_text(io.out_is_terminal()));
  }
  return e.exit_code();
}

// adb's `-d` is "the one headset on USB" and takes no value; vorn's takes a
// serial. `vorn -d shell echo hi` reads "shell" as the serial and stops at
// "echo": the command's name -d took, and the words again without -d, when
// that is so.
struct DeviceAsCommand {
  std::string name;
  std::vector<std::string> without;
};
std::optional<DeviceAsCommand> device_read_as_command(const std::vector<std::string>& args) {
  const auto& names = cli::tree::Commands::names();
  auto is_command = [&names](std::string_view word) {
    return std::find(names.begin(), names.end(), word) != names.end();
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& word = args[i];
    std::optional<std::string> value;
    std::size_t taken = 1;
    if ((word == "-d" || word == "--device") && i + 1 < args.size()) {
      value = args[i + 1];
      taken = 2;
    } else if (word.starts_with("--device=")) {
      value = word.substr(9);
    } else if (word.starts_with("-d") && word.size() > 2 && word[2] != '-') {
      value = word.substr(word[2] == '=' ? 3 : 2);
    } else if (word == "--format") {
      ++i;
      continue;
    } else if (!word.starts_with("-") || word == "--") {
      return std::nullopt;
    }
    if (!value) continue;
    if (!is_command(*value)) return std::nullopt;
    // The words as meant: the command where -d took it.
    DeviceAsCommand found{*value, {}};
    for (std::size_t k = 1; k < args.size(); ++k) {
      if (k != i) found.without.push_back(args[k]);
      if (k == i && taken == 1) found.without.push_back(*value);
    }
    return found;
  }
  return std::nullopt;
}

// The usage error of a -d that took a command's name, in words a user of
// adb's -d acts on.
int show_device_as_command(Streams& io, const DeviceAsCommand& found) {
  std::string again;
  for (const auto& word : found.without) again += " " + util::shell_word(word);
  io.err(fmt::format(
      "error: -d takes a headset's serial, so '{0}' was read as one and not as the command\n\n"
      "  With one headset attached vorn chooses it, as adb's -d chooses the one on USB:\n"
      "    vorn{1}\n"
      "  With several, name one (`vorn adb devices` lists their serials):\n"
      "    vorn -d SERIAL{1}\n\n"
      "For more information, try '--help'.\n",
      found.name, again));
  return 2;
}

bool is_mcp_server(const cli::tree::Commands& command) {
  const auto* mcp = std::get_if<cli::tree::McpCommand>(&command.value);
  return mcp && std::holds_alternative<cli::tree::McpServerArgs>(mcp->value);
}

// `mcp server --no-telemetry`: the user's opt-out covers the run's own
// start and end events as well as the server's.
bool server_without_telemetry(const cli::tree::Commands& command) {
  const auto* mcp = std::get_if<cli::tree::McpCommand>(&command.value);
  const auto* server = mcp ? std::get_if<cli::tree::McpServerArgs>(&mcp->value) : nullptr;
  return server && server->no_telemetry;
}

void install_logging(int offset) {
  const char* directives = std::getenv("SPDLOG_LEVEL");
  log::Config config;
  config.filter = log::Filter::parse(directives ? directives : "");
  config.filter.default_level = log::level_for_offset(offset);
  // Telemetry's lines go to the log a -v asks for, and stay off the terminal
  // at the default level and below; a directive naming them keeps its level.
  const log::Level telemetry = offset > 0 ? config.filter.default_level : log::Level::Off;
  for (std::string_view target : telemetry::kLogTargets) {
    config.filter.targets.try_emplace(std::string(target), telemetry);
  }
  const char* no_color = std::getenv("NO_COLOR");
  config.color = !(no_color && *no_color);
  log::install(config);
}

}  // namespace

cli::Command program_command_tree(std::optional<std::string_view> only,
                                  std::optional<std::string_view> only_sub) {
  cli::Command root = cli::tree::Cli::command_tree(only, only_sub);
  root.version = util::cli_version();
  // A partial tree's parse is kept only when it ends in its one command or
  // gives the version, neither of which reads the banner or the generator.
  if (only) return root;
  root.before_help = cli::tree::startup_banner();
  root.with_subcommand(binding_generator::generate_binding_command());
  return root;
}

// The whole tree is about 300 KB of heap built at every start, and a run uses
// one top-level command of it. So the tree is first built with only the first
// top-level command the words name made whole: a parse that ends in that
// command reads exactly what the whole tree's parse would. Anything else (no
// command, help, a usage error, another command chosen) is parsed again with
// the whole tree, whose help, errors and suggestions are the program's.
//
// A family whose subcommands differ much in size (`mcp`: the server's few
// options, the install targets' many) is built with only the word after its
// name made whole, and that parse is kept when it ends in that subcommand.
//
// Only the root has a version, and the parser answers it where it meets it:
// a partial tree that gives the version read only the root's own options
// before it, as the whole tree would, so that answer is kept too. Words that
// name no command are first parsed with no command made whole for it.
cli::ArgMatches parse_command_line(const std::vector<std::string>& args) {
  std::string_view only;
  std::optional<std::string_view> only_sub;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (cli::tree::Commands::is_known_command(args[i])) {
      only = args[i];
      if (i + 1 < args.size() && cli::tree::Commands::builds_one_subcommand(only))
        only_sub = args[i + 1];
      break;
    }
  }
  try {
    cli::ArgMatches matches = cli::parse(program_command_tree(only, only_sub), args);
    const std::string* name = matches.subcommand_name();
    const std::string* sub = name ? matches.subcommand_matches()->subcommand_name() : nullptr;
    if (!only.empty() && name && *name == only && (!only_sub || (sub && *sub == *only_sub))) {
      return matches;
    }
  } catch (const cli::ParseError& e) {
    if (e.kind() == cli::ParseErrorKind::DisplayVersion) throw;
  }
  return cli::parse(program_command_tree(), args);
}

namespace {

int run(Streams& io, int argc, char** argv) {
  telemetry::maybe_run_uploader(argc, argv);

  std::vector<std::string> args(argv, argv + argc);
  cli::ArgMatches matches;
  try {
    matches = parse_command_line(args);
  } catch (const cli::ParseError& e) {
    // The word after the one -d took is read as the command, which it is not.
    if (e.kind() == cli::ParseErrorKind::InvalidSubcommand ||
        e.kind() == cli::ParseErrorKind::UnknownArgument) {
      if (const auto found = device_read_as_command(args)) return show_device_as_command(io, *found);
    }
    return show_parse_error(io, e);
  }

  if (const std::string* name = matches.subcommand_name(); name && *name == "generate-binding") {
    std::string text = binding_generator::run_binding_generator(cli::tree::Cli::command_tree(), "vorn",
                                                      *matches.subcommand_matches());
    io.err("generated " + text + "\n");
    return 0;
  }

  // The dispatcher reads the whole parse for the telemetry record; reading
  // the command takes the subcommand out, so it works on a copy.
  cli::ArgMatches for_dispatch = matches;
  cli::tree::Cli cli;
  try {
    cli = cli::tree::Cli::read(matches);
  } catch (const cli::ParseError& e) {
    return show_parse_error(io, e);
  }

  if (cli.markdown_help) {
    io.out(cli::render_markdown_help(cli::tree::Cli::command_tree()) + "\n");
    return 0;
  }
  if (!cli.command) {
    if (const auto found = device_read_as_command(args)) return show_device_as_command(io, *found);
    print_no_command_help(io);
    return 0;
  }
  if (const auto* c = std::get_if<cli::tree::CompletionsArgs>(&cli.command->value)) {
    io.out(cli::completion_script(
        c->shell, cli::finalize(cli::visible_command_tree(cli::tree::Cli::command_tree())),
        "vorn"));
    return 0;
  }

  const int offset = static_cast<int>(cli.verbose) - static_cast<int>(cli.quiet);
  // The writer is the process's: a further command line run in the same
  // process (a test's) keeps the one the first installed.
  if (!is_mcp_server(*cli.command) && !log::installed()) install_logging(offset);

  const OutputFormat format = cli.effective_format();
  const bool telemetry_on =
      telemetry::enabled_by_environment() && !server_without_telemetry(*cli.command);
  if (telemetry_on) {
    telemetry::init(is_mcp_server(*cli.command) ? telemetry::Run::AssistantServer
                                                : telemetry::Run::CommandLine);
    telemetry::record_cli_lifecycle("cli_startup");
  }

  std::exception_ptr failure;
  try {
    run_command(io, std::move(*cli.command), cli.device, for_dispatch, telemetry_on, format);
  } catch (...) {
    failure = std::current_exception();
  }
  if (telemetry_on) {
    telemetry::record_cli_lifecycle("cli_shutdown");
    telemetry::close();
  }
  // The server's own telemetry, also when the run's is off.
  telemetry::finish();
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace

std::vector<std::string> data_collection_notice(const std::string& executable_name) {
  std::string notice = fmt::format(
      "Vexa collects essential data, and uses this data across Vexa Products, to ensure that "
      "Vexa Pelinor SDKs and developer tools work properly and to help maintain safety, "
      "security and integrity. Run `{} telemetry about` to learn more.",
      executable_name);
  return wrap_optimal_fit(notice, 80);
}

std::string executable_file_name() {
  auto path = platform::current_executable();
  std::string name = path ? path->filename().string() : std::string();
  return name.empty() ? "vorn" : name;
}

int run_command_line(Streams& io, int argc, char** argv) {
  int status = 0;
  try {
    status = io.finish(run(io, argc, argv));
  } catch (const std::exception& e) {
    const auto* own = dynamic_cast<const ExitStatusError*>(&e);
    // A status whose words were already shown (a device command's own error
    // output) ends the run without an error line.
    if (!own || std::string_view(own->what()).size() > 0) io.err(format_error_report(error_chain(e)));
    status = own ? own->status() : 1;
  }
  // After everything the command said, its error too.
  telemetry::say_notice_when_due();
  return status;
}

int run_main(int argc, char** argv) {
  // First of all, before anything is opened: a standard descriptor left
  // closed would be taken by the first file opened.
  if (!platform::reserve_standard_descriptors()) {
    const std::string text = fmt::format("Error: failed to open /dev/null: {}\n", std::strerror(errno));
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    return 1;
  }
  // A child this program started to read TOML, and nothing else.
  mcp_install::toml_reader::run_reader_if_asked(argc, argv);
  // Before anything is started: from here on an interrupt or a closed
  // standard output ends the children and removes the temporary files first.
  platform::install_signal_policy();
  return platform::exit_status(run_command_line(process_streams(), argc, argv));
}

}  // namespace vorn::commands
