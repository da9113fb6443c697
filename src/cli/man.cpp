/*
 * Turns a declared command tree into roff source. render_man_page writes the header and the root's
 * own sections, write_command then recurses through the visible commands, and the variables met on
 * the way down a second walk are merged with the caller's. Labels and paragraphs come from the
 * help renderer. Descriptive text loses its terminal sequences first and is escaped last, line by
 * line, so that nothing in it is read as a request.
 */
#include "cli/man.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/help.hpp"
#include "util/text.hpp"

namespace vorn::cli {

namespace {

// A quoted argument of a request line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Escaping comes first: done afterwards, it would turn the backslash of "\(dq" into "\e". A bare
  // quote would end the argument early.
  for (char c : roff_escaped(text)) {
    if (c == '"') {
      out += "\\(dq";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Paragraphs split at blank lines, each a list of its lines.
std::vector<std::vector<std::string>> paragraphs_of(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  std::vector<std::string> current;
  std::size_t from = 0;
  // The bound includes text.size() so that the piece after a final newline is visited too; from
  // then becomes size + 1 and the loop ends.
  while (from <= text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    // Lines of only whitespace count as blank, and several in a row make no empty paragraphs.
    if (trim_unicode(line).empty()) {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from vector has no specified contents, so it is emptied before reuse.
      current.clear();
    } else {
      current.push_back(std::move(line));
    }
    from = end + 1;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The text's paragraphs, the first one as it stands and each further one
// after `separator` (".PP", or ".IP" inside a tagged item); the lines of a
// paragraph keep their breaks, since the tree's texts lay out lists and
// examples line by line.
void write_text(std::string& out, const std::string& text, std::string_view separator) {
  bool first = true;
  for (const auto& lines : paragraphs_of(strip_ansi(text))) {
    if (!first) out += std::string(separator) + "\n";
    first = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out += ".br\n";
      // Each line is escaped by a call of its own, so a leading dot is protected on every one of
      // them.
      out += roff_escaped(lines[i]) + "\n";
    }
  }
}

void write_usage(std::string& out, const std::string& usage) {
  // No-fill mode keeps the usage line from being reflowed, and .RS indents it.
  out += ".PP\n.nf\n.RS\n" + roff_escaped(usage) + "\n.RE\n.fi\n";
}

void write_args(std::string& out, const Command& cmd, bool positional, std::string_view title) {
  bool any = false;
  for (const auto& a : cmd.args) {
    if (a.hidden || a.is_positional() != positional) continue;
    // The title waits for the first matching argument, so a command without any gets no bare
    // title. The root passes an empty title, as its arguments stand directly under the OPTIONS
    // heading.
    if (!any && !title.empty()) out += ".PP\n" + std::string(title) + "\n";
    any = true;
    ArgHelp help = long_arg_help(a, false);
    out += ".TP\n\\fB" + roff_escaped(trim_unicode(help.label)) + "\\fR\n";
    std::string body;
    // Blank lines between the paragraphs let write_text split them again and put ".IP" before each
    // further one, which keeps them inside the tagged item.
    for (const auto& p : help.paragraphs) body += (body.empty() ? "" : "\n\n") + p;
    write_text(out, body, ".IP");
  }
}

std::string about_of(const Command& cmd) {
  return strip_ansi(cmd.long_about ? *cmd.long_about : cmd.about.value_or(""));
}

// Commands at every depth get the same heading level; the full path, such as "vorn adb pull",
// shows where each belongs.
void write_command(std::string& out, const Command& cmd, const std::string& path) {
  out += ".SS " + quoted(path) + "\n";
  write_text(out, about_of(cmd), ".PP");
  write_usage(out, render_own_usage(cmd, path));
  write_args(out, cmd, true, "Arguments:");
  write_args(out, cmd, false, "Options:");
  for (const auto& sub : cmd.subcommands) {
    // "help" is left out by name, together with anything below it.
    if (sub.name != "help" && !sub.hidden) write_command(out, sub, path + " " + sub.name);
  }
}

// The variables of the visible options below `cmd`, each with the option's
// help and what it stands for.
void collect_option_variables(const Command& cmd, const std::string& path,
                              std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& a : cmd.args) {
    if (a.hidden || !a.env) continue;
    const std::string label(trim_unicode(long_arg_help(a, false).label));
    // A global option reads like "--json (every command)", any other like "--json of vorn adb
    // pull".
    const std::string where = a.global ? label + " (every command)" : label + " of " + path;
    // With no help text this starts with blank lines, which paragraphs_of drops, so the sentence
    // becomes the first paragraph.
    out.emplace_back(*a.env, strip_ansi(a.help.value_or("")) + "\n\nThe value of " + where +
                                 " when that is not given.");
  }
  for (const auto& sub : cmd.subcommands) {
    if (sub.name != "help" && !sub.hidden) {
      collect_option_variables(sub, path + " " + sub.name, out);
    }
  }
}

void write_entries(std::string& out, std::string_view title, std::string_view font,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
  if (entries.empty()) return;
  out += ".SH " + std::string(title) + "\n";
  for (const auto& [name, text] : entries) {
    out += ".TP\n\\f" + std::string(font) + roff_escaped(name) + "\\fR\n";
    write_text(out, text, ".IP");
  }
}

std::string upper(std::string text) {
  for (char& c : text) {
    // Changes ASCII letters only, so multi-byte characters stay whole and the locale plays no
    // part.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string roff_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  bool line_start = true;
  for (char c : text) {
    // A dot or apostrophe opening a line would make it a request; "\&" prints nothing but stops
    // that. So ".x-y" becomes "\&.x\-y".
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::string render_man_page(const Command& root, std::string_view version,
                            std::span<const ManEntry> environment,
                            std::span<const ManEntry> files) {
  // The coding line has man-db read the page as UTF-8 whatever the locale.
  std::string out = ".\\\" -*- coding: UTF-8 -*-\n";
  out += ".\\\" Made from " + root.name + "'s command tree when it is built.\n";
  // The empty third field is the date, so the page does not change with the day it is built.
  out += ".TH " + quoted(upper(root.name)) + " 1 \"\" " + quoted(root.name + " " + std::string(version)) +
         " \"User Commands\"\n";
  // Ragged right and no hyphenation: option names and paths stay whole.
  out += ".ad l\n.nh\n";
  out += ".SH NAME\n" + roff_escaped(root.name);
  // The "name \- description" form is what whatis and apropos index.
  if (root.about) out += " \\- " + roff_escaped(strip_ansi(*root.about));
  out += "\n.SH SYNOPSIS\n";
  out += ".nf\n" + roff_escaped(render_own_usage(root, root.name)) + "\n.fi\n";
  // The short description is the name line's already.
  if (root.long_about) {
    out += ".SH DESCRIPTION\n";
    write_text(out, *root.long_about, ".PP");
  }
  out += ".SH OPTIONS\n";
  write_args(out, root, true, "");
  write_args(out, root, false, "");
  out += ".SH COMMANDS\n";
  for (const auto& sub : root.subcommands) {
    if (sub.name != "help" && !sub.hidden) write_command(out, sub, root.name + " " + sub.name);
  }
  std::vector<std::pair<std::string, std::string>> variables;
  collect_option_variables(root, root.name, variables);
  for (const auto& e : environment) variables.emplace_back(e.name, e.text);
  // Pairs sort by name and then by text, so a variable read by several options gets neighbouring
  // entries in a fixed order.
  std::sort(variables.begin(), variables.end());
  write_entries(out, "ENVIRONMENT", "B", variables);
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& f : files) kept.emplace_back(f.name, f.text);
  write_entries(out, "FILES", "I", kept);
  return out;
}

}  // namespace vorn::cli
