// Codex keeps its servers in TOML. The file is read with a TOML reader (in a
// child process, toml_reader.hpp) to find a registration, but edited as
// text, so that every comment and layout choice of the user survives: the
// server's table is appended at the end, and with --force cut out first. A
// result that Codex could not read, or that would not hold the server where
// Codex reads it, is never written.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "commands/mcp_install/launch.hpp"
#include "commands/mcp_install/targets.hpp"
#include "commands/mcp_install/toml_reader.hpp"
#include "util/json.hpp"
#include "util/secret_names.hpp"
#include "util/text.hpp"

namespace vorn::commands::mcp_install::codex {

namespace fs = std::filesystem;
using toml_reader::Node;
using toml_reader::Read;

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
                         const McpServerEntry& entry, const std::string& kept = {}) {
  return std::string(trim_end(text)) + "\n" + render_server_block(name, entry) + kept;
}

bool is_bare_key(std::string_view key) {
  bool bare = !key.empty();
  for (unsigned char c : key) {
    if (!(std::isalnum(c) && c < 0x80) && c != '-' && c != '_') bare = false;
  }
  return bare;
}

// The name becomes a bare TOML key: anything else would make a table that
// Codex can no longer read, or one the header search would not find again.
void check_name(const std::string& name) {
  if (!is_bare_key(name)) {
    throw InstallError(fmt::format(
        "Invalid server name '{}' for Codex: use only letters, digits, '-' and '_'", name));
  }
}

// Where the text holds a control character that TOML allows nowhere (tab,
// line feed and carriage return aside): such a text is no TOML, and this
// says where. The position is (line, column), both from 1.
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

// The texts as the TOML reader reads them, all in one request.
std::vector<std::shared_ptr<const Read>> read_texts(const std::vector<std::string_view>& texts) {
  std::vector<std::shared_ptr<const Read>> out(texts.size());
  std::vector<std::string_view> to_reader;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (auto at = control_character_at(texts[i])) {
      auto refused = std::make_shared<Read>();
      refused->problem = {"a control character is not allowed", at->first, at->second};
      out[i] = std::move(refused);
    } else {
      to_reader.push_back(texts[i]);
    }
  }
  std::vector<std::shared_ptr<const Read>> read = toml_reader::read(to_reader);
  for (std::size_t i = 0, next = 0; i < texts.size(); ++i) {
    if (!out[i]) out[i] = std::move(read[next++]);
  }
  return out;
}

std::shared_ptr<const Read> read_text(std::string_view text) { return read_texts({text}).front(); }

// The numbers (from 0) of the lines that open a table in a document that
// parses: the lines where the reader saw a table or an array element begin
// with a bracket. A bracket inside a multi-line string or array is no header.
void collect_header_lines(const Node& table, const std::vector<std::string_view>& lines,
                          std::set<std::size_t>& out) {
  auto note = [&](const Node& t) {
    if (t.line == 0 || t.line > lines.size()) return;
    std::string_view text = trim_unicode(lines[t.line - 1]);
    if (!text.empty() && text.front() == '[') out.insert(t.line - 1);
  };
  auto is_table = [](const Node& n) { return n.kind == Node::Kind::Table; };
  for (const auto& value : table.children) {
    if (is_table(value) && !value.inline_table) {
      note(value);
      collect_header_lines(value, lines, out);
    } else if (value.kind == Node::Kind::Array && !value.children.empty() &&
               std::all_of(value.children.begin(), value.children.end(), is_table)) {
      for (const auto& element : value.children) {
        if (element.inline_table) continue;
        note(element);
        collect_header_lines(element, lines, out);
      }
    }
  }
}

// The member at `keys` of a document, or nothing.
const Node* member_at(const Node* document, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (!document) break;
    document = document->find(key);
  }
  return document;
}

// A value of the reader's tree as TOML writes it on one line.
std::string inline_value(const Node& node) {
  std::vector<std::string> parts;
  switch (node.kind) {
    case Node::Kind::String:
      return toml_string(node.text);
    case Node::Kind::Other:
      return node.text;
    case Node::Kind::Array:
      for (const auto& element : node.children) parts.push_back(inline_value(element));
      return fmt::format("[{}]", fmt::join(parts, ", "));
    case Node::Kind::Table:
      break;
  }
  if (node.children.empty()) return "{}";
  for (const auto& member : node.children) {
    parts.push_back(fmt::format("{} = {}", is_bare_key(member.key) ? member.key
                                                                   : toml_string(member.key),
                                inline_value(member)));
  }
  return fmt::format("{{ {} }}", fmt::join(parts, ", "));
}

// The members of a server's table that carry the transport: those of every
// client's entry, and a remote server's own in Codex (its token, the name
// of the variable that holds one, its headers), which Codex refuses beside a
// command.
bool is_codex_transport(std::string_view key) {
  for (std::string_view member : {"bearer_token", "bearer_token_env_var", "http_headers",
                                  "env_http_headers"}) {
    if (key == member) return true;
  }
  return is_transport_member(key);
}

// The members of a server's table that vorn writes: those that carry the
// transport, which would stand beside a command as another form; it keeps
// the others.
bool written_by_vorn(const Node& member) { return is_codex_transport(member.key); }

// A value of the reader's tree as the change display's summary reads it: a
// number or a boolean as JSON has it, anything else TOML gives (a date, an
// infinity) as its text.
Json as_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::String:
      return node.text;
    case Node::Kind::Other:
      try {
        return parse_sorted_json(node.text);
      } catch (const std::exception&) {
        return node.text;
      }
    case Node::Kind::Array: {
      Json out = Json::array();
      for (const auto& element : node.children) out.push_back(as_json(element));
      return out;
    }
    case Node::Kind::Table:
      break;
  }
  Json out = Json::object();
  for (const auto& member : node.children) out[member.key] = as_json(member);
  return out;
}

// A config.toml text split into lines, with what is known of its tables.
struct CodexText {
  std::string_view bom;
  std::vector<std::string_view> lines;
  std::shared_ptr<const Read> whole;
  std::set<std::size_t> headers;  // lines that open a table
  // The lines that begin with a bracket, each read alone.
  std::map<std::size_t, std::shared_ptr<const Read>> bracket_lines;

  explicit CodexText(std::string_view text) {
    if (text.substr(0, kBom.size()) == kBom) {
      bom = kBom;
      text.remove_prefix(kBom.size());
    }
    lines = split_lines(text);
    // The text and its bracket lines go to the reader together.
    std::vector<std::string_view> texts{text};
    std::vector<std::size_t> numbers;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::string_view start = trim_unicode(lines[i]);
      if (!start.empty() && start.front() == '[') {
        texts.push_back(lines[i]);
        numbers.push_back(i);
      }
    }
    std::vector<std::shared_ptr<const Read>> reads = read_texts(texts);
    whole = reads.front();
    for (std::size_t k = 0; k < numbers.size(); ++k) bracket_lines[numbers[k]] = reads[k + 1];
    if (const Node* doc = document()) {
      collect_header_lines(*doc, lines, headers);
    } else {
      // Without a document, every line that reads as a header counts, so
      // that --force can still cut out a table (a file that names the
      // server's table twice does not parse, and is mended this way).
      for (const auto& [i, read] : bracket_lines) {
        if (read->document) headers.insert(i);
      }
    }
  }

  const Node* document() const { return whole->document ? &*whole->document : nullptr; }

  // The keys a table header line names (`[a."b"]`: a, b), or nothing when the
  // line is not a table header. The line is read by the TOML reader itself, so
  // spaces, quotes and a trailing comment are understood as Codex reads them.
  std::optional<std::vector<std::string>> header_keys(std::size_t line) const {
    std::string_view start = trim_unicode(lines[line]);
    if (start.substr(0, 2) == "[[") return std::nullopt;
    auto read = bracket_lines.find(line);
    if (read == bracket_lines.end() || !read->second->document) return std::nullopt;
    std::vector<std::string> keys;
    const Node* table = &*read->second->document;
    while (!table->children.empty()) {
      if (table->children.size() != 1) return std::nullopt;
      const Node& only = table->children.front();
      keys.push_back(only.key);
      if (only.kind != Node::Kind::Table || only.inline_table) return std::nullopt;
      table = &only;
    }
    if (keys.empty()) return std::nullopt;
    return keys;
  }

  // The lines that open the server's own table.
  std::vector<std::size_t> server_headers(const std::string& name) const {
    const std::vector<std::string> wanted{"mcp_servers", name};
    std::vector<std::size_t> out;
    for (std::size_t line : headers) {
      if (header_keys(line) == wanted) out.push_back(line);
    }
    return out;
  }

  // The lines that open the server's own table, or a table of a member of
  // it that carries the transport (`[mcp_servers.x.http_headers]`), which
  // goes with it.
  std::vector<std::size_t> written_headers(const std::string& name) const {
    std::vector<std::size_t> out;
    for (std::size_t line : headers) {
      const auto keys = header_keys(line);
      if (keys && keys->size() >= 2 && (*keys)[0] == "mcp_servers" && (*keys)[1] == name &&
          (keys->size() == 2 || is_codex_transport((*keys)[2]))) {
        out.push_back(line);
      }
    }
    return out;
  }

  // Whether the table `table` (a value of the document) or a table in it
  // opens with a header line of its own, which stays in the text when the
  // server's table is cut out.
  bool has_header(const Node& table) const {
    if (table.kind == Node::Kind::Table && !table.inline_table && table.line > 0 &&
        headers.count(table.line - 1)) {
      return true;
    }
    return std::any_of(table.children.begin(), table.children.end(),
                       [&](const Node& n) { return has_header(n); });
  }

  // The lines that carry the members of the server's table that vorn does
  // not write (an `env`, a `startup_timeout_sec`) into its new table, each
  // as `key = value`: those with a header of their own stay where they are.
  std::string kept_lines(const std::string& name) const {
    const Node* server = member_at(document(), {"mcp_servers", name});
    if (!server || server->kind != Node::Kind::Table) return {};
    std::string out;
    for (const auto& member : server->children) {
      if (written_by_vorn(member) || has_header(member)) continue;
      out += fmt::format("{} = {}\n", is_bare_key(member.key) ? member.key : toml_string(member.key),
                         inline_value(member));
    }
    return out;
  }

  // Whether the file registers the server, in whatever form TOML allows.
  bool has_server(const std::string& name) const {
    if (const Node* doc = document()) return member_at(doc, {"mcp_servers", name}) != nullptr;
    return !server_headers(name).empty();
  }

  // The text without the server's tables (written_headers): each from its
  // header up to the next header, comments and blank lines included. Kept
  // lines end with a bare line feed.
  std::string without_server(const std::string& name) const {
    std::vector<std::size_t> cut = written_headers(name);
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

// A table below a key of this name may hold secrets in any of its values.
bool holds_secrets(std::string_view key) {
  return util::secret_shown(key, true) != util::SecretShown::AsItIs;
}

// Whether the key at `depth` of a path from the top of the file is a
// server's name, which the user chose: never a secret by its words.
bool names_server(const std::vector<std::string>& path, std::size_t depth) {
  return depth == 1 && util::holds_servers(path[0]);
}

// Whether one of the first `count` keys of `path` (from the top of the
// file) holds secrets.
bool secret_along(const std::vector<std::string>& path, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!names_server(path, i) && holds_secrets(path[i])) return true;
  }
  return false;
}

bool is_bare_key_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (std::isalnum(u) && u < 0x80) || c == '-' || c == '_';
}

void skip_blanks(std::string_view line, std::size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
}

constexpr std::size_t npos = std::string_view::npos;
constexpr std::string_view kHidden = "\"\u2026\"";

bool opens_long_string(std::string_view text) {
  return text.substr(0, 3) == R"(""")" || text.substr(0, 3) == "'''";
}

// Just past the string whose quote is at `at`, when it ends on the line.
std::size_t quoted_end(std::string_view line, std::size_t at) {
  const char quote = line[at];
  for (++at; at < line.size(); ++at) {
    if (line[at] == quote) return at + 1;
    if (quote == '"' && line[at] == '\\') ++at;
  }
  return npos;
}

// A quoted key as the reader reads it: a basic string's escapes are those
// of JSON but for the rare `\U` and `\e`, which stay as written.
std::string quoted_key(std::string_view quoted) {
  if (quoted.front() == '"' && quoted.find('\\') != npos) {
    try {
      if (const auto key = util::parse_json_strict(quoted); key.is_string()) {
        return key.get<std::string>();
      }
    } catch (const util::JsonError&) {
    }
  }
  return std::string(quoted.substr(1, quoted.size() - 2));
}

// The keys of the dotted key at `at` (`a."b c".d`: a, b c, d), `at` moved past it and the blanks after it; nothing when no key
// stands there.
std::optional<std::vector<std::string>> dotted_key(std::string_view line, std::size_t& at) {
  std::vector<std::string> keys;
  while (true) {
    skip_blanks(line, at);
    if (at >= line.size()) return std::nullopt;
    if (line[at] == '"' || line[at] == '\'') {
      const std::size_t end = quoted_end(line, at);
      if (end == npos) return std::nullopt;
      keys.emplace_back(quoted_key(line.substr(at, end - at)));
      at = end;
    } else {
      const std::size_t start = at;
      while (at < line.size() && is_bare_key_char(line[at])) ++at;
      if (at == start) return std::nullopt;
      keys.emplace_back(line.substr(start, at - start));
    }
    skip_blanks(line, at);
    if (at >= line.size() || line[at] != '.') return keys;
    ++at;
  }
}

// Just past the value at `at`, when it ends on the line.
std::size_t value_end(std::string_view line, std::size_t at) {
  if (at >= line.size()) return npos;
  if (opens_long_string(line.substr(at))) {
    const std::string_view delimiter = line.substr(at, 3);
    for (std::size_t i = at + 3; i < line.size(); ++i) {
      if (line.substr(i, 3) == delimiter) return i + 3;
      if (delimiter[0] == '"' && line[i] == '\\') ++i;
    }
    return npos;
  }
  if (line[at] == '"' || line[at] == '\'') return quoted_end(line, at);
  if (line[at] == '[' || line[at] == '{') {
    int depth = 0;
    for (std::size_t i = at; i < line.size(); ++i) {
      if (line[i] == '"' || line[i] == '\'') {
        i = quoted_end(line, i);
        if (i == npos) return npos;
        --i;
      } else if (line[i] == '[' || line[i] == '{') {
        ++depth;
      } else if ((line[i] == ']' || line[i] == '}') && --depth == 0) {
        return i + 1;
      }
    }
    return npos;
  }
  std::size_t end = at;
  while (end < line.size() && line[end] != ',' && line[end] != ']' && line[end] != '}' &&
         line[end] != '#' && line[end] != ' ' && line[end] != '\t') {
    ++end;
  }
  return end;
}

// How a value is shown: as it is (its inline tables and arrays looked
// into), as a table of secrets (its members' values hidden, any other value
// as it is), as a secret (a table's members' values hidden, any other value
// hidden), or hidden.
enum class Shown { AsItIs, Members, Secret, Hidden };

// How the value at the end of a path of keys (from the top of the file) is
// shown, in a place shown as `place` (util::secret_shown): below a table of
// secrets everything is hidden.
Shown shown_at(const std::vector<std::string>& path, Shown place) {
  if (place != Shown::AsItIs || secret_along(path, path.size() - 1)) return Shown::Hidden;
  if (names_server(path, path.size() - 1) || !holds_secrets(path.back())) return Shown::AsItIs;
  return util::secret_shown(path.back(), false) == util::SecretShown::Hidden ? Shown::Secret
                                                                             : Shown::Members;
}

// The text of a string that stands whole on its line (not one of several
// lines); nothing for any other value.
std::optional<std::string> string_text(std::string_view value) {
  if (value.size() < 2 || opens_long_string(value)) return std::nullopt;
  if (value.front() == '\'') return std::string(value.substr(1, value.size() - 2));
  if (value.front() == '"') return quoted_key(value);
  return std::nullopt;
}

std::optional<std::string> shown_value(std::string_view line, std::size_t& at, Shown how,
                                       const std::vector<std::string>& path);

// The inline table or array whose bracket is at `at` (the value of `path`),
// each member shown as its keys say (in `place`), `at` moved past it;
// nothing when it is not whole on the line.
std::optional<std::string> shown_container(std::string_view line, std::size_t& at, Shown place,
                                           const std::vector<std::string>& path) {
  const bool table = line[at] == '{';
  const char close = table ? '}' : ']';
  std::string out(1, line[at]);
  std::size_t start = ++at;
  bool secret_next = false;  // the word after an option that names a secret
  while (true) {
    skip_blanks(line, at);
    if (at < line.size() && line[at] == close) return out.append(line.substr(start, ++at - start));
    Shown how = secret_next ? Shown::Hidden : place;
    std::vector<std::string> member = path;
    if (table) {
      const std::optional<std::vector<std::string>> keys = dotted_key(line, at);
      if (!keys || at >= line.size() || line[at] != '=') return std::nullopt;
      member.insert(member.end(), keys->begin(), keys->end());
      how = shown_at(member, place);
      ++at;
      skip_blanks(line, at);
    }
    out.append(line.substr(start, at - start));
    const std::size_t value_start = at;
    const std::optional<std::string> value = shown_value(line, at, how, member);
    if (!value) return std::nullopt;
    const std::optional<std::string> word = string_text(line.substr(value_start, at - value_start));
    secret_next = !table && !secret_next && word && util::opens_secret(*word);
    out.append(*value);
    start = at;
    skip_blanks(line, at);
    if (at >= line.size() || (line[at] != ',' && line[at] != close)) return std::nullopt;
    out.append(line.substr(start, at - start + 1));
    if (line[at++] == close) return out;
    start = at;
  }
}

// The value at `at` (of `path`) as it is shown, `at` moved past it; nothing
// when it is not whole on the line.
std::optional<std::string> shown_value(std::string_view line, std::size_t& at, Shown how,
                                       const std::vector<std::string>& path) {
  const std::size_t start = at;
  const bool table = at < line.size() && line[at] == '{';
  if (how == Shown::Hidden || (how == Shown::Secret && !table)) {
    at = value_end(line, at);
    if (at == npos) return std::nullopt;
    return std::string(kHidden);
  }
  if (table || (at < line.size() && line[at] == '[' && how == Shown::AsItIs)) {
    return shown_container(line, at, how == Shown::AsItIs ? Shown::AsItIs : Shown::Members, path);
  }
  at = value_end(line, at);
  if (at == npos) return std::nullopt;
  const std::string_view value = line.substr(start, at - start);
  if (const auto text = string_text(value); text && how == Shown::AsItIs) {
    if (std::string shown = util::shown_word(*text); shown != *text) return toml_string(shown);
  }
  return std::string(value);
}

// The rest of a line of a list of several lines (of `path`), from `at`, as
// shown_container shows its words, added to `out`; `secret_next` goes on
// from line to line. Whether the list goes on past the line; nothing when a
// value on it goes on past it too.
std::optional<bool> shown_list_line(std::string_view line, std::size_t at, bool& secret_next,
                                    const std::vector<std::string>& path, std::string& out) {
  std::size_t start = at;
  while (true) {
    skip_blanks(line, at);
    if (at >= line.size() || line[at] == '#' || line[at] == ']') {
      out.append(line.substr(start));
      return at >= line.size() || line[at] == '#';
    }
    if (line[at] == ',') {
      ++at;
      continue;
    }
    out.append(line.substr(start, at - start));
    const std::size_t value = at;
    const std::optional<std::string> shown =
        shown_value(line, at, secret_next ? Shown::Hidden : Shown::AsItIs, path);
    if (!shown) return std::nullopt;
    const std::optional<std::string> word = string_text(line.substr(value, at - value));
    secret_next = !secret_next && word && util::opens_secret(*word);
    out.append(*shown);
    start = at;
  }
}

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

std::optional<CommandLine> server_command_line(std::string_view text, const std::string& name) {
  CodexText parsed(text);
  const Node* server = member_at(parsed.document(), {"mcp_servers", name});
  if (!server) return std::nullopt;
  CommandLine line;
  const Node* command = server->find("command");
  if (!command || command->kind != Node::Kind::String) return line;
  line.push_back(command->text);
  if (const Node* args = server->find("args"); args && args->kind == Node::Kind::Array) {
    for (const auto& word : args->children) {
      if (word.kind == Node::Kind::String) line.push_back(word.text);
    }
  }
  return line;
}

bool server_block_matches(std::string_view text, const std::string& name,
                          const McpServerEntry& entry) {
  // The arguments count too: a table without the entry's `-d SERIAL` is
  // another registration.
  CommandLine line{entry.command};
  line.insert(line.end(), entry.args.begin(), entry.args.end());
  return server_command_line(text, name) == line;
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
  return append_block(parsed.without_server(name), name, entry, parsed.kept_lines(name));
}

namespace {

// The server's table in `text`, as the summary reads it; nothing when the
// text holds none, or does not read.
std::optional<Json> stored_table(const std::optional<std::string>& text, const std::string& name) {
  if (!text) return std::nullopt;
  const auto read = read_text(*text);
  const Node* server = read->document ? member_at(&*read->document, {"mcp_servers", name}) : nullptr;
  if (!server) return std::nullopt;
  return as_json(*server);
}

// The members of the server's table that vorn does not write read the same
// in the new text as in the old: a table that TOML lets no inline value
// stand for (a dotted key beside a header below it) is never lost.
void check_members_kept(const std::optional<std::string>& existing, const Node& server,
                        const fs::path& path, const std::string& name) {
  if (!existing) return;
  const auto before = read_text(*existing);
  const Node* old_server =
      before->document ? member_at(&*before->document, {"mcp_servers", name}) : nullptr;
  if (!old_server || old_server->kind != Node::Kind::Table) return;
  auto others = [](const Node& table) {
    std::vector<Node> out;
    for (const auto& member : table.children) {
      if (!written_by_vorn(member)) out.push_back(member);
    }
    return out;
  };
  if (others(*old_server) == others(server)) return;
  throw InstallError(fmt::format(
      "The change would not keep what the table of '{}' in {} holds beside its command and "
      "args; the file is left as it is",
      name, path.string()));
}

}  // namespace

void check_new_text(const std::optional<std::string>& existing, std::string_view new_text,
                    const fs::path& path, const std::string& name) {
  auto written = read_text(new_text);
  if (written->document) {
    // A list of tables named mcp_servers reads fine, but takes the appended
    // table into its last entry, where Codex does not look for servers.
    const Node* server = member_at(&*written->document, {"mcp_servers", name});
    if (server && server->kind == Node::Kind::Table) {
      check_members_kept(existing, *server, path, name);
      return;
    }
    throw InstallError(fmt::format(
        "The change would not register '{}' in {}: there `mcp_servers` is a list of tables, not "
        "the table Codex reads; the file is left as it is",
        name, path.string()));
  }
  if (existing) {
    if (auto before = read_text(*existing); !before->document) {
      throw InstallError(fmt::format("Failed to parse config.toml: {}", before->problem.text()));
    }
  }
  throw InstallError(fmt::format(
      "The change would leave {} unreadable by Codex ({}); the file is left as it is",
      path.string(), written->problem.text()));
}

std::string with_values_hidden(std::string_view text) {
  const CodexText parsed(text);
  std::string out(parsed.bom);
  std::vector<std::string> table;  // the keys of the table the line is in
  // A hidden value that goes on past its line: its lines up to its closing
  // quotes, or for a list up to the next table, are hidden too.
  bool open_value = false;
  std::string_view open_quotes;
  // A list of several lines shown as it is but for its words that may be
  // secrets (shown_list_line), its path and whether the next word is one.
  std::optional<std::vector<std::string>> open_list;
  bool secret_next = false;
  // The line, shown as a line of the list it starts or goes on; false when it
  // holds what is not read so, or ends the list.
  const auto list_line = [&](std::string_view line, std::size_t at, std::string shown) {
    const std::optional<bool> goes_on = shown_list_line(line, at, secret_next, *open_list, shown);
    out.append(goes_on ? shown : std::string(line)).append("\n");
    return goes_on.value_or(false);
  };
  for (std::size_t i = 0; i < parsed.lines.size(); ++i) {
    const std::string_view line = parsed.lines[i];
    const bool header = parsed.headers.count(i) > 0;
    if (open_value && !(open_quotes.empty() && header)) {
      out.append("\u2026\n");
      if (!open_quotes.empty() && line.find(open_quotes) != npos) open_value = false;
      continue;
    }
    open_value = false;
    if (open_list && !header) {
      if (!list_line(line, 0, {})) open_list.reset();
      continue;
    }
    open_list.reset();
    std::size_t at = 0;
    skip_blanks(line, at);
    if (header) {
      at += line.substr(at, 2) == "[[" ? 2 : 1;
      table = dotted_key(line, at).value_or(std::vector<std::string>{});
      out.append(line).append("\n");
      continue;
    }
    // A comment among secrets may be one.
    if (at >= line.size() || line[at] == '#') {
      out.append(at < line.size() && secret_along(table, table.size()) ? std::string_view("\u2026")
                                                                       : line)
          .append("\n");
      continue;
    }
    std::size_t equals = at;
    const std::optional<std::vector<std::string>> keys = dotted_key(line, equals);
    if (!keys || equals >= line.size() || line[equals] != '=') {
      // The rest of a value of several lines, or what is no TOML.
      out.append(secret_along(table, table.size()) ? std::string_view("\u2026") : line)
          .append("\n");
      continue;
    }
    std::vector<std::string> path = table;
    path.insert(path.end(), keys->begin(), keys->end());
    const Shown how = shown_at(path, Shown::AsItIs);
    std::size_t value = equals + 1;
    skip_blanks(line, value);
    std::size_t end = value;
    if (std::optional<std::string> shown = shown_value(line, end, how, path)) {
      std::string_view rest = line.substr(end);
      const std::size_t comment = rest.find('#');
      const bool hidden = comment != npos && secret_along(table, table.size());
      out.append(line.substr(0, value))
          .append(*shown)
          .append(hidden ? rest.substr(0, comment) : rest)
          .append(hidden ? "\u2026\n" : "\n");
    } else if (how == Shown::AsItIs && line.substr(value, 1) == "[") {
      open_list = path;
      secret_next = false;
      if (!list_line(line, value + 1, std::string(line.substr(0, value + 1)))) open_list.reset();
    } else if (how == Shown::AsItIs) {
      // A value of several lines: its further lines are read as they come.
      out.append(line).append("\n");
    } else {
      out.append(line.substr(0, value)).append(kHidden).append("\n");
      open_value = true;
      open_quotes = opens_long_string(line.substr(value)) ? line.substr(value, 3) : "";
    }
  }
  return out;
}

void install(Console& console, const CommonInstallArgs& args) {
  const toml_reader::ScopedReader reader;
  fs::path path = config_path();
  McpServerEntry entry = server_entry(args);
  check_name(args.name);
  ConfigChange change(path, args.dry_run, "Failed to create configuration directory");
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
  CommandLine fresh{entry.command};
  fresh.insert(fresh.end(), entry.args.begin(), entry.args.end());
  const auto stored = existing ? server_command_line(*existing, args.name) : std::nullopt;
  if (stored && args.keep_own_arguments &&
      keep_for_init(console, args.name, *stored, fresh, *stored == fresh)) {
    return;
  }
  std::string new_text = args.force ? replace_server_block(existing, args.name, entry)
                                    : add_server_block(existing, args.name, entry);
  check_new_text(existing, new_text, path, args.name);
  ChangeNotes notes;
  notes.shown = with_values_hidden;
  if (const auto table = stored_table(existing, args.name)) {
    notes.replaced = ReplacedEntry::of(args.name, *table, stored.value_or(CommandLine{}),
                                       entry.to_json(), fresh, is_codex_transport);
  }
  if (!show_changes_and_confirm(console, "Codex", path, existing.value_or(""), new_text,
                                args.confirm, args.dry_run, notes)) {
    if (!args.dry_run) print_cancelled(console);
    return;
  }
  if (file_exists(path)) {
    fs::path backup = backup_config(path, "Failed to create backup", "toml");
    console.out << "📋 Created backup: " << backup.string() << '\n';
  }
  write_config_text(path, new_text, "Failed to create configuration directory",
                    "Failed to write configuration");
  change.written();
  print_install_success(console, "Codex", path, args.name, notes.replaced);
}

}  // namespace vorn::commands::mcp_install::codex
