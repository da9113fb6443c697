/*
 * Renders usage lines and help pages as plain text from a command, and lends the same pieces to
 * the manual page and Markdown writers. For a page, each visible subcommand and argument becomes
 * an Entry, the widest left part over all three lists sets one shared column, and write_section
 * lays the entries out. The short layout reads an entry's help line and the long layout its
 * blocks, so the flag that builds an argument entry must also be the one that prints it.
 */
#include "cli/help.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "util/text.hpp"

namespace vorn::cli {

namespace {

// Measures with utf8_length rather than in bytes, so names with multi-byte characters still line
// up. Text that already fills the width comes back uncut.
std::string pad(const std::string& s, std::size_t width) {
  std::size_t w = utf8_length(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

bool shows_in_help(const Arg& a) {
  return !a.hidden;
}

// Builds the name column of an option. Short name d, long name device and value name DEVICE give
// "-d, --device <DEVICE>".
std::string option_left(const Arg& a) {
  std::string left = a.short_name ? fmt::format("-{}", *a.short_name) : std::string();
  if (a.long_name) {
    // The four spaces stand where "-d, " would be, so long names start in the same column with or
    // without a short one.
    left = a.short_name ? left + ", --" + *a.long_name : "    --" + *a.long_name;
  }
  if (a.takes_value()) {
    auto range = a.value_range();
    std::vector<std::string> names = a.value_names;
    if (names.empty()) names.push_back(a.id);
    // No maximum means unbounded. An option that takes at most zero values gets no placeholder,
    // and one that may take several gets a single "..." after the last name: FILE with a minimum
    // of 1 and no maximum reads " <FILE>...".
    if (!range.max || *range.max > 0) {
      for (const auto& n : names) left += range.min == 0 ? " [" + n + "]" : " <" + n + ">";
      if (!range.max || *range.max > 1) left += "...";
    }
  }
  return left;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> visible_value_names(const Arg& a) {
  std::vector<std::string> names;
  if (a.hide_possible_values || !a.takes_value()) return names;
  for (const auto& pv : a.value_parser.possible_values) {
    if (!pv.hidden) names.push_back(pv.name);
  }
  return names;
}

// The bracketed notes after an argument's help: env, default, possible values.
std::vector<std::string> arg_notes(const Arg& a, bool long_help, bool env_values = true) {
  std::vector<std::string> notes;
  if (a.env) {
    if (a.hide_env_value || !env_values) {
      notes.push_back(fmt::format("[env: {}]", *a.env));
    } else {
      const char* v = std::getenv(a.env->c_str());
      // A variable that is not set prints like an empty one, as "[env: NAME=]".
      notes.push_back(fmt::format("[env: {}={}]", *a.env, v ? v : ""));
    }
  }
  if (a.takes_value() && !a.default_values.empty() && !a.hide_default_value) {
    notes.push_back(fmt::format("[default: {}]", join(a.default_values, ",")));
  }
  if (!a.aliases.empty()) {
    std::vector<std::string> shown;
    for (const auto& al : a.aliases) shown.push_back("--" + al);
    notes.push_back(fmt::format("[aliases: {}]", join(shown, ", ")));
  }
  auto names = visible_value_names(a);
  bool described =
      std::any_of(a.value_parser.possible_values.begin(), a.value_parser.possible_values.end(),
                  [](const PossibleValue& pv) { return pv.help.has_value(); });
  // In the long form, described values are already listed line by line by long_paragraphs, so the
  // note would repeat them. Both functions test for this in the same way and have to change
  // together.
  if (!names.empty() && !(long_help && described)) {
    notes.push_back(fmt::format("[possible values: {}]", join(names, ", ")));
  }
  return notes;
}

// arg_entry fills either help or blocks, never both, depending on the form asked for.
struct Entry {
  std::string left;
  std::string help;                 // short help line
  std::vector<std::string> blocks;  // long help paragraphs
};

std::vector<std::string> long_paragraphs(const Arg& a, bool env_values) {
  std::vector<std::string> paragraphs;
  // A long help that is set but empty yields no paragraph; it does not fall back to the short
  // help.
  if (std::string text = a.long_help.value_or(a.help.value_or("")); !text.empty()) {
    paragraphs.push_back(std::move(text));
  }
  bool described =
      std::any_of(a.value_parser.possible_values.begin(), a.value_parser.possible_values.end(),
                  [](const PossibleValue& pv) { return pv.help.has_value(); });
  if (described && !a.hide_possible_values && a.takes_value()) {
    std::string list = "Possible values:";
    for (const auto& pv : a.value_parser.possible_values) {
      if (pv.hidden) continue;
      list += "\n- " + pv.name + (pv.help ? ": " + *pv.help : "");
    }
    paragraphs.push_back(list);
  }
  auto notes = arg_notes(a, true, env_values);
  if (!notes.empty()) paragraphs.push_back(join(notes, " "));
  return paragraphs;
}

Entry arg_entry(const Arg& a, bool long_help, const std::string& left) {
  Entry e;
  e.left = left;
  if (long_help) {
    e.blocks = long_paragraphs(a, true);
    return e;
  }
  e.help = a.help.value_or("");
  // The notes join the help line before wrapping, so they flow with it as one text.
  for (const auto& n : arg_notes(a, false)) e.help += (e.help.empty() ? "" : " ") + n;
  return e;
}

// Wraps each line of the text separately, so line breaks in the source text survive.
void append_wrapped(std::string& out, std::string_view text, std::size_t indent,
                    std::size_t width) {
  // Keeps at least 20 columns for text and keeps the unsigned subtraction from wrapping round.
  // Width 80 with indent 10 leaves 70; width 25 with indent 10 gives 20, so lines may then run
  // past the width.
  std::size_t room = width > indent + 20 ? width - indent : 20;
  while (true) {
    auto nl = text.find('\n');
    for (const auto& line : wrap_greedy(text.substr(0, nl), room)) {
      // Empty lines get no indent, which avoids trailing spaces.
      out += line.empty() ? "\n" : std::string(indent, ' ') + line + "\n";
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// One line per entry, help beside the name and wrapped under itself; the
// long form puts each help block on its own lines below the name.
void write_section(std::string& out, const std::string& title, const std::vector<Entry>& entries,
                   std::size_t column, bool long_help, std::size_t width) {
  if (entries.empty()) return;
  out += "\n" + title + ":\n";
  const std::size_t help_at = 2 + column + 2;
  // Help stands beside the names only if it starts in the left half. At width 80 a column of 21
  // puts it at 25, which fits; a column of 40 puts it at 44, so the help moves below the names.
  bool beside = !long_help && help_at <= width / 2;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (!long_help) {
      if (e.help.empty()) {
        out += "  " + e.left + "\n";
      } else if (beside) {
        // The help is not empty in this branch; front() below relies on wrap_greedy returning at
        // least one line for it.
        auto lines = wrap_greedy(e.help, width > help_at + 20 ? width - help_at : 20);
        out += "  " + pad(e.left, column) + "  " + lines.front() + "\n";
        for (std::size_t k = 1; k < lines.size(); ++k) {
          out += std::string(help_at, ' ') + lines[k] + "\n";
        }
      } else {
        out += "  " + e.left + "\n";
        append_wrapped(out, e.help, 10, width);
      }
      continue;
    }
    out += "  " + e.left + "\n";
    for (std::size_t b = 0; b < e.blocks.size(); ++b) {
      if (b) out += "\n";
      append_wrapped(out, e.blocks[b], 10, width);
    }
    // No blank line after the last entry, because the next section's title brings its own.
    if (i + 1 < entries.size()) out += "\n";
  }
}

}  // namespace

// Optional options shrink to "[OPTIONS]", while required ones are spelled out. Positionals follow
// all options wherever they were declared, since they get a pass of their own.
std::string render_usage(const Command& cmd, const std::string& bin_path) {
  std::string usage = bin_path;
  bool has_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) {
    return !a.is_positional() && !a.hidden && !a.required;
  });
  if (has_options) usage += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (!a.is_positional() && a.required && !a.hidden) usage += " " + arg_display(a);
  }
  for (const auto& a : cmd.args) {
    if (a.is_positional() && !a.hidden) usage += " " + arg_display(a);
  }
  bool has_visible_sub = std::any_of(cmd.subcommands.begin(), cmd.subcommands.end(),
                                     [](const Command& c) { return !c.hidden; });
  if (has_visible_sub) usage += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return usage;
}

ArgHelp long_arg_help(const Arg& arg, bool env_values) {
  // The label of an option without a short name keeps its four leading spaces; a caller that shows
  // it outside a column has to trim it.
  return {arg.is_positional() ? arg_display(arg) : option_left(arg), long_paragraphs(arg, env_values)};
}

std::string render_own_usage(const Command& cmd, const std::string& bin_path) {
  // Usage reads the command's own arguments and whether it has visible
  // subcommands: stand-ins keep the copy from dragging the whole subtree.
  Command alone(cmd.name);
  alone.args = cmd.args;
  alone.version = cmd.version;
  alone.subcommand_required = cmd.subcommand_required;
  alone.disable_help_flag = cmd.disable_help_flag;
  for (const auto& sub : cmd.subcommands)
    alone.subcommands.push_back(Command(sub.name).with_hidden(sub.hidden));
  // Finalizing the copy leaves the caller's tree as declared. The empty second argument hands down
  // nothing from parent commands.
  finalize_node(alone, {});
  return render_usage(alone, bin_path);
}

std::string render_help(const Command& cmd, const std::string& bin_path, bool long_help,
                        std::size_t width) {
  std::string out;
  if (cmd.before_help) out += *cmd.before_help + "\n\n";
  // The long description is used only for the long form, which falls back to the short one when
  // there is none.
  std::optional<std::string> about = long_help && cmd.long_about ? cmd.long_about : cmd.about;
  if (about) {
    append_wrapped(out, *about, 0, width);
    out += "\n";
  }
  out += "Usage: " + render_usage(cmd, bin_path) + "\n";

  std::vector<Entry> commands, positionals, options;
  for (const auto& sub : cmd.subcommands) {
    if (sub.hidden) continue;
    Entry e;
    e.left = sub.name;
    e.help = sub.about.value_or("");
    if (!sub.aliases.empty()) e.help += " [aliases: " + join(sub.aliases, ", ") + "]";
    commands.push_back(std::move(e));
  }
  for (const auto& a : cmd.args) {
    if (!shows_in_help(a)) continue;
    if (a.is_positional()) {
      positionals.push_back(arg_entry(a, long_help, arg_display(a)));
    } else {
      options.push_back(arg_entry(a, long_help, option_left(a)));
    }
  }
  // One column for all three lists, so help texts line up across sections as well as within them.
  std::size_t column = 0;
  for (const auto* list : {&commands, &positionals, &options}) {
    for (const auto& e : *list) column = std::max(column, utf8_length(e.left));
  }
  // Commands are never written in the long layout: one line each.
  write_section(out, "Commands", commands, column, false, width);
  write_section(out, "Arguments", positionals, column, long_help, width);
  write_section(out, "Options", options, column, long_help, width);
  if (cmd.after_help) out += "\n" + *cmd.after_help + "\n";
  return out;
}

std::size_t help_width() {
  winsize ws{};
  // A terminal may report zero columns, which counts as unknown and gives 80. A 120-column
  // terminal gives 100.
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return std::min<std::size_t>(ws.ws_col, 100);
  }
  return 80;
}

std::string strip_ansi(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Steps over the '[' first, since it lies in the range of final bytes itself and would end
      // the scan at once. The scan stops on the final byte and the loop's own increment passes it:
      // ESC "[1mhi" becomes "hi". A sequence that never ends swallows the rest of the text, while
      // an ESC without '[' is copied.
      i += 2;
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7e)) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace vorn::cli
