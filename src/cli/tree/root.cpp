/*
 * Builds the root command with its global options, reads a parse result back into a Cli record,
 * and draws the banner shown above the root help. The option ids registered in command_tree are
 * the strings from_matches looks up, and Cli::read adds the top-level command to those root
 * fields. The banner part is separate: it pads plain text to a fixed inner width first and adds
 * colour sequences afterwards, because widths are counted in characters and a sequence would count
 * as visible text.
 */
#include "cli/tree/root.hpp"

#include <array>
#include <string_view>

#include "cli/read.hpp"
#include "util/text.hpp"

namespace vorn::cli::tree {

namespace {

constexpr std::string_view kAbout = "Pelinor Debug Bridge - CLI for Vexa Vyrel device development";

ValueParser output_format_parser() {
  ValueParser parser =
      ValueParser::custom(ValueType::Other, [](const std::string& v) -> std::optional<std::string> {
        auto r = parse_output_format(v);
        if (r.format) return std::nullopt;
        return r.error;
      });
  parser.fixed_set = true;
  return parser;
}

}  // namespace

Command Cli::command_tree(std::optional<std::string_view> only,
                          std::optional<std::string_view> only_sub) {
  Command root("vorn");
  root.with_group(ArgGroup{"Cli", {}, true, false});
  root.with_arg(Arg::option("device", 'd', "device", "DEVICE",
                            "Target device ID (also reads VORN_DEVICE env var)")
                    .with_env("VORN_DEVICE")
                    .with_global()
                    // The serials of the headsets attached, as `vorn adb devices` lists
                    // them; a completion is no run of the user's to record.
                    .with_completion_from({"adb", "devices"}, {{"VORN_DISABLE_TELEMETRY", "1"}}));
  root.with_arg(
      Arg::option("format", std::nullopt, "format", "FORMAT", "Output format (table, json, plain)")
          .with_parser(output_format_parser())
          .with_default("table")
          .with_global());
  root.with_arg(
      Arg::flag("json", std::nullopt, "json", "Output in JSON format (shorthand for --format json)")
          .with_global());
  root.with_arg(
      Arg::flag("markdown_help", std::nullopt, "markdown-help", "Print help in markdown format")
          .with_global());
  root.with_arg(
      Arg::counter("verbose", 'v', "verbose", "Increase logging verbosity").with_global());
  // The conflict makes `-v` together with `-q` a usage error, so a successful parse carries at
  // most one of the two counts.
  root.with_arg(Arg::counter("quiet", 'q', "quiet", "Decrease logging verbosity")
                    .with_conflict("verbose")
                    .with_global());
  root.with_group(ArgGroup{"Verbosity", {"verbose", "quiet"}, true, false});
  root = Commands::add_arguments(std::move(root), only, only_sub);
  // Set after Commands::add_arguments has handed the command back, so this summary is the one that
  // stands.
  root.about = std::string(kAbout);
  return root;
}

Cli Cli::from_matches(const ArgMatches& m) {
  Cli cli;
  cli.device = optional_text(m, "device");
  auto format = parse_output_format(required_text(m, "format"));
  // The format parser has already refused unknown names, so Table is a fallback for matches that
  // did not come through it. `--json` is stored separately and takes effect only in
  // effective_format.
  cli.format = format.format.value_or(OutputFormat::Table);
  cli.json = flag(m, "json");
  cli.markdown_help = flag(m, "markdown_help");
  cli.verbose = m.get_count("verbose");
  cli.quiet = m.get_count("quiet");
  return cli;
}

Cli Cli::read(ArgMatches& matches) {
  Cli cli = from_matches(matches);
  const std::string* name = matches.subcommand_name();
  // The command stays empty when no subcommand was given or when its name is not a known one;
  // callers must check for that before using it.
  if (name && Commands::is_known_command(*name)) cli.command = Commands::from_matches(matches);
  return cli;
}

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kFrame = "\x1b[38;5;238m";
constexpr std::string_view kBlock = "\x1b[38;5;33m";
constexpr std::string_view kOutline = "\x1b[38;5;24m";
constexpr std::string_view kText = "\x1b[38;5;245m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kEmblem = "\x1b[38;5;39m";
// Columns between the two side borders. Each row must fill exactly this many: text_row reaches it
// as 1 space, 43 text columns, 13 emblem columns and 1 space, so changing one of these widths
// means changing the others.
constexpr std::size_t kInner = 58;

const std::array<std::string_view, 6> kLogo = {
    "██╗   ██╗ ██████╗ ██████╗ ███╗   ██╗", "██║   ██║██╔═══██╗██╔══██╗████╗  ██║",
    "██║   ██║██║   ██║██████╔╝██╔██╗ ██║", "╚██╗ ██╔╝██║   ██║██╔══██╗██║╚██╗██║",
    " ╚████╔╝ ╚██████╔╝██║  ██║██║ ╚████║", "  ╚═══╝   ╚═════╝ ╚═╝  ╚═╝╚═╝  ╚═══╝",
};

const std::array<std::string_view, 4> kEmblemRows = {
    " ▄█████████▄ ",
    " ██▀▀███▀▀██ ",
    " ██▄▄▀ ▀▄▄██ ",
    "  ▀▀▀   ▀▀▀  ",
};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string framed(const std::string& content) {
  return "  " + std::string(kFrame) + "│" + std::string(kReset) + content + std::string(kFrame) +
         "│" + std::string(kReset);
}

bool is_outline(std::string_view ch) {
  static const std::array<std::string_view, 12> outline = {"═", "║", "╔", "╗", "╚", "╝",
                                                           "╠", "╣", "╦", "╩", "╬", "░"};
  for (auto o : outline) {
    if (ch == o) return true;
  }
  return false;
}

// Colours a centred logo row: a sequence only where the class of character
// changes, a reset before plain characters that follow a coloured run, and a
// reset at the end when a colour is still active.
std::string colour_logo_row(std::string_view row) {
  std::string out;
  int active = 0;  // 0 none, 1 block, 2 outline
  for (std::size_t i = 0; i < row.size();) {
    auto c = static_cast<unsigned char>(row[i]);
    // The lead byte gives the length of the UTF-8 character, so multi-byte glyphs are compared
    // whole. "█" begins with 0xE2, whose top four bits are 0xE, so three bytes are taken. The
    // input must be valid UTF-8, as the logo literals are.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    std::string_view ch = row.substr(i, n);
    int cls = ch == "█" ? 1 : is_outline(ch) ? 2 : 0;
    if (cls != active) {
      if (cls == 0) {
        out += kReset;
      } else {
        out += cls == 1 ? kBlock : kOutline;
      }
      active = cls;
    }
    out += ch;
    i += n;
  }
  if (active != 0) out += kReset;
  return out;
}

// Pads to kInner columns, with an odd spare column going to the right. A logo row of 36 characters
// leaves 22 spare, 11 on each side. It must run before colouring, and a row wider than kInner is
// returned unpadded.
std::string centred(std::string_view row) {
  std::size_t width = utf8_length(row);
  std::size_t spare = kInner > width ? kInner - width : 0;
  std::size_t left = spare / 2;
  return std::string(left, ' ') + std::string(row) + std::string(spare - left, ' ');
}

std::string text_row(std::string_view colour, std::string_view text, std::size_t emblem) {
  // The text may have at most 43 characters: the subtraction is unsigned and would wrap for a
  // longer one. "pelinor debug bridge" has 20 and gets 23 spaces.
  std::string column = std::string(colour) + std::string(text) +
                       std::string(43 - utf8_length(text), ' ') + std::string(kReset);
  // Emblem row 1 is drawn at full brightness and the other rows dimmed. The index must be below 4,
  // the number of emblem rows.
  bool dim = emblem != 1;
  std::string picture = std::string(dim ? kDim : "") + std::string(kEmblem) +
                        std::string(kEmblemRows[emblem]) + std::string(kReset);
  return framed(" " + column + picture + " ");
}

}  // namespace

std::string startup_banner() {
  std::vector<std::string> lines;
  lines.push_back("  " + std::string(kFrame) + "┌" + repeat("─", kInner) + "┐" +
                  std::string(kReset));
  const std::string empty(kInner, ' ');
  lines.push_back(framed(empty));
  for (auto row : kLogo) lines.push_back(framed(colour_logo_row(centred(row))));
  lines.push_back(framed(empty));
  lines.push_back(text_row(kText, "pelinor debug bridge", 0));
  lines.push_back(text_row(kFrame, repeat("─", 21), 1));
  lines.push_back(
      text_row(std::string(kDim) + std::string(kText), "https://developer.vexa.com/vyrel", 2));
  lines.push_back(text_row("", "", 3));
  lines.push_back(framed(empty));
  lines.push_back("  " + std::string(kFrame) + "└" + repeat("─", kInner) + "┘" +
                  std::string(kReset));
  std::string out;
  // The newline goes before each line but the first, so the banner ends without one and the caller
  // decides what follows.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace vorn::cli::tree
