// Codex keeps its servers in TOML. The file is read with a TOML reader to
// find a registration, but edited as text, so that every comment and layout
// choice of the user survives: the server's table is appended at the end, and
// with --force cut out first. A result that Codex could not read, or that
// would not hold the server where Codex reads it, is never written.
#include <cctype>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "commands/mcp/install/launch.hpp"
#include "commands/mcp/install/targets.hpp"
#include "util/text.hpp"

namespace vorn::commands::mcp_install::codex {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string header_of(const std::string& name) { return fmt::format("[mcp_servers.{}]", name); }

// The text without white space at its end.
std::string_view trim_end(std::string_view text) {
  std::string_view kept = trim_unicode(text);
  if (kept.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(kept.data() - text.data()) + kept.size());
}

std::string append_block(std::string_view text, const std::string& name,
                         const McpServerEntry& entry) {
  return std::string(trim_end(text)) + "\n" + render_server_block(name, entry);
}

// The name becomes a bare TOML key: anything else would make a table that
// Codex can no longer read, or one the header search would not find again.
void check_name(const std::string& name) {
  bool bare = !name.empty();
  for (unsigned char c : name) {
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') bare = false;
  }
  if (!bare) {
    throw InstallError(fmt::format(
        "Invalid server name '{}' for Codex: use only letters, digits, '-' and '_'", name));
  }
}

// Where the text holds a control character that TOML allows nowhere (tab,
// line feed and carriage return aside): the TOML reader stops the program on
// some of them (a failed assertion after "["), so such a text never reaches
// it. The position is (line, column), both from 1.
std::optional<std::pair<std::size_t, std::size_t>> control_character_at(std::string_view text) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      return std::pair{line, column};
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return std::nullopt;
}

// A place the TOML reader must not be handed: it stops the process on an
// assertion at a table header whose first key starts where no key can ("[,a]",
// "[ #a]"), and reaches an unreachable point on a character from U+00A1 to
// U+0499 outside strings and comments. TOML allows no character outside ASCII
// there, so every such character is refused first.
//
// Strings are followed far enough to know which parts of the text they hold,
// and a quote opens one only where a key or a value begins: the reader looks
// past a malformed value (`x = -a"""b`) for its end, so a quote there hides
// nothing from it. Whatever the text, a misreading here only refuses more.
struct ReaderFault {
  std::string description;
  std::size_t line;
  std::size_t column;
};

bool starts_a_header_key(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '-' || c == '"' || c == '\'' || c == ']';
}

bool bare_key_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

std::optional<ReaderFault> reader_fault_at(std::string_view text) {
  enum class Open { none, basic, literal } open = Open::none;
  // What may begin at the next character that is not white space.
  enum class Next { key, value, other } next = Next::key;
  bool in_key = false;  // a key has begun, and a '.' may go on with it
  std::string nesting;  // '[' array, '{' inline table, 'h' table header
  std::size_t line_no = 0;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    ++line_no;
    auto character_at = [&](std::size_t at) {
      std::size_t length = 1;
      while (at + length < line.size() &&
             (static_cast<unsigned char>(line[at + length]) & 0xC0) == 0x80) {
        ++length;
      }
      std::size_t column = 1;
      for (std::size_t k = 0; k < at; ++k) {
        if ((static_cast<unsigned char>(line[k]) & 0xC0) != 0x80) ++column;
      }
      return std::pair{line.substr(at, length), column};
    };
    // A line outside brackets begins with a key; in an array it goes on with
    // what the line before left.
    if (open == Open::none && nesting.empty()) {
      next = Next::key;
      in_key = false;
    }
    std::size_t i = 0;
    // Past a quote where none may stand, the reader has failed or looks on
    // for the end of a value: a '#' there begins no comment it would skip.
    bool stray_quote = false;
    if (open == Open::none && nesting.empty()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i < line.size() && line[i] == '[') {
        std::size_t j = i + 1;
        if (j < line.size() && line[j] == '[') ++j;
        const std::size_t after_brackets = j;
        while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
        // At the end of the text the reader fails as it should; at the end
        // of a line it does not.
        const bool last_line = end == text.size();
        if (j < line.size() ? !starts_a_header_key(static_cast<unsigned char>(line[j]))
                            : !last_line) {
          auto [saw, column] = character_at(j);
          if (j >= line.size()) saw = "\\n";
          if (j < line.size() && line[j] == '\r') saw = "\\r";
          return ReaderFault{fmt::format("Error while parsing key: expected bare key starting "
                                         "character or string delimiter, saw '{}'",
                                         saw),
                             line_no, column};
        }
        nesting.push_back('h');
        i = after_brackets;
      }
    }
    while (i < line.size()) {
      if (open != Open::none) {
        const std::string_view close = open == Open::basic ? "\"\"\"" : "'''";
        std::size_t k = i;
        while (k < line.size() && line.substr(k, 3) != close) {
          k += (open == Open::basic && line[k] == '\\') ? 2 : 1;
        }
        if (k >= line.size()) break;
        i = k + 3;
        open = Open::none;
        next = Next::other;
        continue;
      }
      const char c = line[i];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '#' && !stray_quote) break;
      if (c == '"' || c == '\'') {
        if (next == Next::other) {
          stray_quote = true;
          in_key = false;
          ++i;
          continue;
        }
        if (next == Next::value && line.substr(i, 3) == std::string(3, c)) {
          open = c == '"' ? Open::basic : Open::literal;
          i += 3;
          continue;
        }
        std::size_t k = i + 1;
        while (k < line.size() && line[k] != c) k += (c == '"' && line[k] == '\\') ? 2 : 1;
        i = k + 1;
        in_key = next == Next::key;
        next = Next::other;
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        auto [saw, column] = character_at(i);
        return ReaderFault{
            fmt::format("a character outside ASCII ('{}') is allowed only in strings and comments",
                        saw),
            line_no, column};
      }
      const char inner = nesting.empty() ? '\0' : nesting.back();
      switch (c) {
        case '[':
        case '{':
          nesting.push_back(c);
          next = next != Next::value ? Next::other : c == '[' ? Next::value : Next::key;
          in_key = false;
          break;
        case ']':
        case '}':
          if (!nesting.empty()) nesting.pop_back();
          next = Next::other;
          in_key = false;
          break;
        case ',':
          next = inner == '[' ? Next::value : inner == '{' ? Next::key : Next::other;
          in_key = false;
          break;
        case '=':
          next = in_key ? Next::value : Next::other;
          in_key = false;
          break;
        case '.':
          next = in_key ? Next::key : Next::other;
          break;
        default:
          // A bare key is letters, digits, '_' and '-'; anything else ends it.
          in_key = bare_key_character(c) && (next == Next::key || in_key);
          next = Next::other;
          break;
      }
      ++i;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

std::optional<toml::table> parse_toml(std::string_view text) {
  if (!safe_for_toml_reader(text)) return std::nullopt;
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Why the text is no TOML ("{reason} at line L column C"), or nothing.
std::optional<std::string> toml_problem(std::string_view text) {
  if (auto at = control_character_at(text)) {
    return fmt::format("a control character is not allowed at line {} column {}", at->first,
                       at->second);
  }
  if (auto fault = reader_fault_at(text)) {
    return fmt::format("{} at line {} column {}", fault->description, fault->line, fault->column);
  }
  try {
    toml::table document = toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    return fmt::format("{} at line {} column {}", e.description(), e.source().begin.line,
                       e.source().begin.column);
  }
}

// The keys a table header line names (`[a."b"]`: a, b), or nothing when the
// line is not a table header. The line is read by the TOML reader itself, so
// spaces, quotes and a trailing comment are understood as Codex reads them.
std::optional<std::vector<std::string>> header_keys(std::string_view line) {
  std::string_view start = trim_unicode(line);
  if (start.empty() || start.front() != '[' || start.substr(0, 2) == "[[") return std::nullopt;
  auto alone = parse_toml(line);
  if (!alone) return std::nullopt;
  std::vector<std::string> keys;
  const toml::table* table = &*alone;
  while (!table->empty()) {
    if (table->size() != 1) return std::nullopt;
    auto only = table->begin();
    keys.emplace_back(only->first.str());
    table = only->second.as_table();
    if (!table || table->is_inline()) return std::nullopt;
  }
  if (keys.empty()) return std::nullopt;
  return keys;
}

// The numbers (from 0) of the lines that open a table in a document that
// parses: the lines where the reader saw a table or an array element begin
// with a bracket. A bracket inside a multi-line string or array is no header.
void collect_header_lines(const toml::table& table, const std::vector<std::string_view>& lines,
                          std::set<std::size_t>& out) {
  auto note = [&](const toml::table& t) {
    const auto line = t.source().begin.line;
    if (line == 0 || line > lines.size()) return;
    std::string_view text = trim_unicode(lines[line - 1]);
    if (!text.empty() && text.front() == '[') out.insert(line - 1);
  };
  for (const auto& [key, value] : table) {
    if (const auto* t = value.as_table(); t && !t->is_inline()) {
      note(*t);
      collect_header_lines(*t, lines, out);
    } else if (const auto* array = value.as_array(); array && array->is_array_of_tables()) {
      for (const auto& element : *array) {
        const auto* t = element.as_table();
        if (!t || t->is_inline()) continue;
        note(*t);
        collect_header_lines(*t, lines, out);
      }
    }
  }
}

// A config.toml text split into lines, with what is known of its tables.
struct CodexText {
  std::string_view bom;
  std::vector<std::string_view> lines;
  std::optional<toml::table> document;
  std::set<std::size_t> headers;  // lines that open a table

  explicit CodexText(std::string_view text) {
    if (text.substr(0, kBom.size()) == kBom) {
      bom = kBom;
      text.remove_prefix(kBom.size());
    }
    lines = split_lines(text);
    document = parse_toml(text);
    if (document) {
      collect_header_lines(*document, lines, headers);
    } else {
      // Without a document, every line that reads as a header counts, so
      // that --force can still cut out a table (a file that names the
      // server's table twice does not parse, and is mended this way).
      for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view start = trim_unicode(lines[i]);
        if (!start.empty() && start.front() == '[' && parse_toml(lines[i])) headers.insert(i);
      }
    }
  }

  // The lines that open the server's own table.
  std::vector<std::size_t> server_headers(const std::string& name) const {
    const std::vector<std::string> wanted{"mcp_servers", name};
    std::vector<std::size_t> out;
    for (std::size_t line : headers) {
      if (header_keys(lines[line]) == wanted) out.push_back(line);
    }
    return out;
  }

  // Whether the file registers the server, in whatever form TOML allows.
  bool has_server(const std::string& name) const {
    if (document) return static_cast<bool>((*document)["mcp_servers"][name]);
    return !server_headers(name).empty();
  }

  // The text without the server's tables: each from its header up to the
  // next header, comments and blank lines included. Kept lines end with a
  // bare line feed.
  std::string without_server(const std::string& name) const {
    std::vector<std::size_t> cut = server_headers(name);
    std::string kept(bom);
    std::size_t i = 0;
    for (std::size_t start : cut) {
      for (; i < start; ++i) kept.append(lines[i]).append("\n");
      auto next = headers.upper_bound(start);
      i = next == headers.end() ? lines.size() : *next;
    }
    for (; i < lines.size(); ++i) kept.append(lines[i]).append("\n");
    return kept;
  }
};

}  // namespace

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::vector<std::string> quote_toml_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(toml_string(a));
  return out;
}

fs::path config_path() { return home_directory() / ".codex" / "config.toml"; }

std::string render_server_block(const std::string& name, const McpServerEntry& entry) {
  return fmt::format("{}\ncommand = {}\nargs = [{}]\n", header_of(name), toml_string(entry.command),
                     fmt::join(quote_toml_args(entry.args), ", "));
}

bool server_block_matches(std::string_view text, const std::string& name,
                          const McpServerEntry& entry) {
  CodexText parsed(text);
  if (!parsed.document) return false;
  return (*parsed.document)["mcp_servers"][name]["command"].value<std::string>() == entry.command;
}

std::string add_server_block(const std::optional<std::string>& existing, const std::string& name,
                             const McpServerEntry& entry) {
  if (!existing) return render_server_block(name, entry);
  if (CodexText(*existing).has_server(name)) {
    throw InstallError(fmt::format(
        "Server '{}' already exists in configuration. Use --force to overwrite.", name));
  }
  return append_block(*existing, name, entry);
}

std::string replace_server_block(const std::optional<std::string>& existing,
                                 const std::string& name, const McpServerEntry& entry) {
  if (!existing) return render_server_block(name, entry);
  CodexText parsed(*existing);
  if (parsed.server_headers(name).empty()) return append_block(*existing, name, entry);
  return append_block(parsed.without_server(name), name, entry);
}

void check_new_text(const std::optional<std::string>& existing, std::string_view new_text,
                    const fs::path& path, const std::string& name) {
  if (auto written = parse_toml(new_text)) {
    // A list of tables named mcp_servers reads fine, but takes the appended
    // table into its last entry, where Codex does not look for servers.
    if ((*written)["mcp_servers"][name].is_table()) return;
    throw InstallError(fmt::format(
        "The change would not register '{}' in {}: there `mcp_servers` is a list of tables, not "
        "the table Codex reads; the file is left as it is",
        name, path.string()));
  }
  if (existing) {
    if (auto before = toml_problem(*existing)) {
      throw InstallError(fmt::format("Failed to parse config.toml: {}", *before));
    }
  }
  throw InstallError(fmt::format(
      "The change would leave {} unreadable by Codex ({}); the file is left as it is",
      path.string(), toml_problem(new_text).value_or("")));
}

void install(Console& console, const CommonInstallArgs& args) {
  fs::path path = config_path();
  McpServerEntry entry = resolve_server_command(args.executable);
  check_name(args.name);
  auto lock = lock_config_file(path, args.dry_run, "Failed to create configuration directory");
  std::optional<std::string> existing;
  if (file_exists(path)) {
    try {
      existing = current_text(path);
    } catch (const std::exception&) {
      std::throw_with_nested(InstallError("Failed to read existing config"));
    }
  }
  if (server_block_matches(existing.value_or(""), args.name, entry) && !args.force) {
    print_already_installed(console, args.name);
    return;
  }
  std::string new_text = args.force ? replace_server_block(existing, args.name, entry)
                                    : add_server_block(existing, args.name, entry);
  check_new_text(existing, new_text, path, args.name);
  if (!show_changes_and_confirm(console, "Codex", path, existing.value_or(""), new_text,
                                args.confirm, args.dry_run)) {
    if (!args.dry_run) print_cancelled(console);
    return;
  }
  if (file_exists(path)) {
    fs::path backup = backup_config(path, "Failed to create backup", "toml");
    console.out << "📋 Created backup: " << backup.string() << '\n';
  }
  write_config_text(path, new_text, "Failed to create configuration directory",
                    "Failed to write configuration");
  print_install_success(console, "Codex", path, args.name);
}

bool safe_for_toml_reader(std::string_view text) {
  return !control_character_at(text) && !reader_fault_at(text);
}

}  // namespace vorn::commands::mcp_install::codex
