/*
 * Writes a command tree as nested Markdown sections. write_command_markdown emits one command's
 * heading, descriptions, usage and tables, then calls itself for each listed subcommand one level
 * deeper. The table writers return an empty string when they have no rows, so a command shows only
 * the tables it needs.
 */
#include "cli/markdown.hpp"

#include "cli/help.hpp"

namespace vorn::cli {

namespace {

// Decides both the table rows and the recursion, so each linked row has a section to lead to.
bool listed(const Command& sub) {
  return sub.name != "help" && !sub.hidden;
}

std::string plain(const std::optional<std::string>& text) {
  return text ? strip_ansi(*text) : std::string();
}

}  // namespace

std::string render_markdown_help(const Command& cmd) {
  std::string out;
  write_command_markdown(cmd, out, 1);
  return out;
}

void write_command_markdown(const Command& cmd, std::string& out, int depth) {
  // The root starts at depth 1 with "#", and its subcommands get "##".
  out += std::string(static_cast<std::size_t>(depth), '#') + " " + cmd.name + "\n\n";
  write_about_paragraphs(cmd, out);
  write_usage_block(cmd, out);
  out += write_arguments_table(cmd.args);
  out += write_options_table(cmd.args);
  out += write_subcommands_table(cmd.subcommands);
  for (const auto& sub : cmd.subcommands) {
    if (listed(sub)) write_command_markdown(sub, out, depth + 1);
  }
}

void write_about_paragraphs(const Command& cmd, std::string& out) {
  if (cmd.about) out += plain(cmd.about) + "\n\n";
  // The texts are compared after stripping, so a long description that differs only in terminal
  // styling is not printed twice.
  if (cmd.long_about && !(cmd.about && plain(cmd.about) == plain(cmd.long_about))) {
    out += plain(cmd.long_about) + "\n\n";
  }
}

void write_usage_block(const Command& cmd, std::string& out) {
  // The usage of the command on its own: it starts with the command's name.
  std::string usage = render_own_usage(cmd, cmd.name);
  for (auto at = usage.find("Usage: "); at != std::string::npos; at = usage.find("Usage: ")) {
    usage.erase(at, 7);
  }
  out += "**Usage:**\n\n```\n" + usage + "\n```\n\n";
}

std::string write_arguments_table(const std::vector<Arg>& args) {
  std::string rows;
  for (const auto& a : args) {
    if (!a.is_positional()) continue;
    rows += "| `<" + a.id + ">`" + (a.required ? " (required)" : "") + " | " +
            escape_markdown_cell(plain(a.help)) + " |\n";
  }
  if (rows.empty()) return {};
  return "**Arguments:**\n\n| Argument | Description |\n|----------|-------------|\n" + rows + "\n";
}

std::string write_options_table(const std::vector<Arg>& args) {
  std::string rows;
  for (const auto& a : args) {
    // Help and version options are recognised by id, so a declared option with either id is left
    // out as well.
    if (a.is_positional() || a.id == "help" || a.id == "version") continue;
    std::string name;
    if (a.short_name && a.long_name) name += std::string("-") + *a.short_name + ", ";
    // An option needs at least one of its two names: without a long one, the short one is read
    // unchecked. Names d and device give "-d, --device"; a long name alone gets no padding here.
    name += a.long_name ? "--" + *a.long_name : std::string("-") + *a.short_name;
    if (a.takes_value() && !a.value_names.empty()) name += " <" + a.value_names.front() + ">";
    std::string description = escape_markdown_cell(plain(a.help));
    // Only the first default value is shown, as with the value names above.
    if (!a.default_values.empty()) description += " (default: " + a.default_values.front() + ")";
    rows += "| `" + name + "` | " + description + " |\n";
  }
  if (rows.empty()) return {};
  return "**Options:**\n\n| Option | Description |\n|--------|-------------|\n" + rows + "\n";
}

std::string write_subcommands_table(const std::vector<Command>& subcommands) {
  std::string rows;
  for (const auto& sub : subcommands) {
    if (!listed(sub)) continue;
    // The link target is the bare name, matching the heading text, which is the command's name
    // without its path.
    rows += "| [`" + sub.name + "`](#" + sub.name + ") | " +
            escape_markdown_cell(plain(sub.about)) + " |\n";
  }
  if (rows.empty()) return {};
  return "**Subcommands:**\n\n| Command | Description |\n|---------|-------------|\n" + rows + "\n";
}

// A bare pipe would end the table cell and a newline the row, so "a|b", newline, "c" becomes "a\|b
// c".
std::string escape_markdown_cell(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vorn::cli
