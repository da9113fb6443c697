/*
 * Puts one MCP server's entry into a program's JSON configuration file and leaves the rest of the
 * user's document as it was. run_json_install drives the steps: take the lock, read and parse,
 * compare with the stored entry, merge, lay the new text out like the old, show the change and
 * ask, back up, write. The other functions are those steps, also usable apart, with a variant for
 * entries that hold program and arguments in one array. Parsed documents may carry marked numbers,
 * so they have to go through pretty_json or unmark_numbers before they are written or shown.
 * Folders made for the file are tracked by open descriptor, so that an install that does not
 * finish can take them away again.
 */
#include "commands/mcp_install/common.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <istream>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "cli/read.hpp"
#include "platform/atomic_file.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/owner.hpp"
#include "util/json.hpp"
#include "util/json_layout.hpp"
#include "util/secret_names.hpp"
#include "util/streams.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace vorn::commands::mcp_install {

namespace fs = std::filesystem;

namespace {

// Terminal escape sequences for the output. kPlain has the same fields as empty strings, so
// printing code writes them unconditionally and colour is decided once, by which palette is
// picked.
struct Palette {
  const char* green;
  const char* red;
  const char* dim;
  const char* reset;
};
constexpr Palette kColours{"\x1b[32m", "\x1b[31m", "\x1b[2m", "\x1b[0m"};
constexpr Palette kPlain{"", "", "", ""};

// Runs `operation` and returns its result. A std::exception is rethrown as an InstallError holding
// `context`, with the first exception nested inside, so the reason is still there for whoever
// prints the chain. Exceptions of other types pass through unchanged.
template <typename F>
auto with_context(const std::string& context, F&& operation) {
  try {
    return std::forward<F>(operation)();
  } catch (const std::exception&) {
    std::throw_with_nested(InstallError(context));
  }
}

// Copies an order-keeping document into a Json, level by level. Signed and unsigned integers are
// fetched by their own type, since 18446744073709551615 fits std::uint64_t but not std::int64_t.
// Null ends in the default branch and stays null.
Json sorted(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, member] : value.items()) out[key] = sorted(member);
      return out;
    }
    case nlohmann::ordered_json::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) out.push_back(sorted(element));
      return out;
    }
    case nlohmann::ordered_json::value_t::string:
      return value.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
      return value.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

// Numbers are written back as the file had them. The JSON library would
// write a number its own way (123456789012345678901234567890 as
// 1.2345678901234568e+29, 1.50 as 1.5, 1E5 as 100000.0), so each number
// whose text would change travels through the document as a string made of
// a marker and its original text, and the pretty form puts the text back.
// The marker holds a random id of this process, which no file can contain.
const std::string& number_marker() {
  // Static, so marking and unmarking within one run use the same id. The NUL is built as a string
  // of its own because a literal starting with "\0" would be read as empty.
  static const std::string marker = std::string(1, '\0') + "vorn-number-" + util::new_uuid_v4() + ":";
  return marker;
}

// The texts of the numbers in a valid JSON text, in the order they appear.
std::vector<std::string_view> number_texts(std::string_view text) {
  // The views point into `text`, which has to outlive the result. Letters of true, false and null
  // are stepped over, because a number is recognised by its first character, a minus or a digit.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Strings are skipped whole, keys included, so the 8 in "utf-8" is not taken for a number. A
      // backslash skips the character after it too, so an escaped quote does not end the string
      // early.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      // In valid JSON a number is followed by white space, a comma, a closing bracket or the end,
      // none of which is in this set, so the run is exactly the number: `1.5e3,` gives `1.5e3`.
      while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) !=
                                      std::string_view::npos) {
        ++end;
      }
      out.push_back(text.substr(i, end - i));
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

// Walks the document in text order (member order is kept by the reader)
// and marks each number whose written form would differ from its text.
void mark_numbers(nlohmann::ordered_json& value, const std::vector<std::string_view>& texts,
                  std::size_t& next) {
  // `next` is shared by the whole recursion: the nth number met in the tree belongs to the nth
  // text. This works only while the members are still in file order, so it has to run before
  // sorted().
  if (value.is_structured()) {
    for (auto& element : value) mark_numbers(element, texts, next);
  } else if (value.is_number()) {
    // A count that does not fit means the pairing is lost; stopping here avoids reading past the
    // end of the list.
    if (next >= texts.size()) throw InstallError("numbers of the file could not be kept as written");
    std::string_view text = texts[next++];
    // 42 is written as `42`, equals its text and stays a number. 1.50 would be written as `1.5`,
    // so it becomes the marker followed by `1.50`.
    if (util::json_text(value) != text) value = number_marker() + std::string(text);
  }
}

// Turns each marked string back into the bare number: the quoted marker with `1.50` behind it,
// both quotes included, is replaced by `1.50`. A number's text holds no quote, so the next quote
// found is the one that closes the string. Text without a marker comes back unchanged.
std::string unmark_numbers(std::string text) {
  // The marker as the writer escapes it, after the string's opening quote.
  std::string start = util::json_text(Json(number_marker()));
  // Drops the closing quote, which in the document comes after the number and not straight after
  // the marker.
  start.pop_back();
  for (auto at = text.find(start); at != std::string::npos; at = text.find(start, at)) {
    const std::size_t from = at + start.size();
    const std::size_t end = text.find('"', from);
    if (end == std::string::npos) break;
    text.replace(at, end + 1 - at, text.substr(from, end - from));
  }
  return text;
}

// The two contexts read_config puts around a failure, so the user can tell a file that could not
// be read from one that is not valid JSON.
struct ReaderMessages {
  const char* read;
  const char* parse;
};

// Config leaves the switch for the general messages at the end. There is no default case, so a
// compiler that checks enum switches can point at a newly added reader.
ReaderMessages messages_of(ConfigReader reader) {
  switch (reader) {
    case ConfigReader::Settings:
      return {"Failed to read settings file", "Failed to parse settings.json"};
    case ConfigReader::OpenCode:
      return {"Failed to read configuration file", "Failed to parse opencode.json"};
    case ConfigReader::OpenCodeWithComments:
      return {"Failed to read configuration file", "Failed to parse opencode.jsonc"};
    case ConfigReader::Config:
      break;
  }
  return {"Failed to read configuration file", "Failed to parse JSON configuration"};
}

// The file's text as the base of its change: another user's file there,
// where others may change the folder, is refused (platform::read_file_to_change).
std::string read_text(const fs::path& path) {
  // A read that yields no value counts as empty text, which read_config then takes as an empty
  // document.
  std::string text =
      platform::read_file_to_change(path, platform::kOtherProgramFileLimit).value_or(std::string());
  if (!util::is_valid_utf8(text)) {
    throw InstallError(fmt::format("file {} is not valid UTF-8", platform::quoted_path(path)));
  }
  return text;
}

// Tells a blank file from one with content. read_config takes a blank one as an empty object, and
// updated_config_text gives it vorn's own layout.
bool only_white_space(std::string_view text) { return trim_unicode(text).empty(); }

// The string elements of an array, others skipped.
std::vector<std::string> string_elements(const Json& array) {
  std::vector<std::string> out;
  for (const auto& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// A lookup that accepts a value of whatever kind: null when `object` is not an object or lacks the
// key, so lookups can be chained without checking shapes first. The pointer refers into `object`
// and is good only as long as that value is neither changed nor destroyed.
const Json* member(const Json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Sets the entry as a whole; members of an old entry that should survive have to be merged into
// `entry` beforehand, as run_json_install does. The document is taken by value and handed back, so
// a throw leaves the caller's copy alone if it was passed as one.
Json upsert_under(Json document, const char* map_key, const std::string& name, Json entry,
                  bool force, const fs::path& file) {
  Json& servers = server_map(document, map_key, file);
  // Without `force` an existing name is an error, even where its stored entry would be equal;
  // callers test for a match first.
  if (servers.contains(name) && !force) {
    throw InstallError(fmt::format(
        "Server '{}' already exists in configuration. Use --force to overwrite.", name));
  }
  servers[name] = std::move(entry);
  return document;
}

// The members of the map of servers at `key` in a document's text; nothing
// when the text does not parse.
std::optional<std::set<std::string>> server_names(std::string_view text, const std::string& key,
                                                  util::JsonSyntax syntax) {
  // Empty text stands for a file that does not exist yet: it is known to have no servers, so every
  // server of the new text is shown as added. nullopt means the names are unknown and makes the
  // caller fall back to a line diff.
  if (text.empty()) return std::set<std::string>{};
  Json document;
  try {
    document = parse_sorted_json(text, syntax);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::set<std::string> names;
  const Json* servers = member(document, key);
  if (servers && servers->is_object()) {
    for (const auto& [name, value] : servers->items()) names.insert(name);
  }
  return names;
}

// `kept` names the user's members that stay in the entry; that half of the line is left out when
// there are none.
void print_replaced(std::ostream& out, const ChangeNotes& notes) {
  if (!notes.replaced) return;
  out << fmt::format("   ↻ {}: replaced; it had {}", notes.replaced->name, notes.replaced->had);
  if (!notes.replaced->kept.empty()) {
    out << fmt::format("; kept {}", fmt::join(notes.replaced->kept, ", "));
  }
  out << '\n';
}

// The members of `value` as paths below `prefix` ("command.env"), each
// object that `other` has too walked into, that `keep` selects.
void member_paths(const Json& value, const Json& other, const std::string& prefix,
                  const std::function<bool(const Json& mine, const Json* theirs)>& keep,
                  std::vector<std::string>& out) {
  // `theirs` is null when `other` lacks the key. With mine {"command": "a", "env": {"A": "1", "B":
  // "2"}}, theirs {"env": {"A": "1"}} and a `keep` that selects absent members, the result is
  // `command` and `env.B`. An object present on both sides is not offered to `keep` itself, only
  // its members are.
  for (const auto& [key, mine] : value.items()) {
    const Json* theirs = other.is_object() && other.contains(key) ? &other.at(key) : nullptr;
    if (theirs && mine.is_object() && theirs->is_object()) {
      member_paths(mine, *theirs, prefix + key + ".", keep, out);
    } else if (keep(mine, theirs)) {
      out.push_back(prefix + key);
    }
  }
}

// Sorts the servers by name alone: those not in `old_names` are added, those missing from
// `servers` are removed, the rest are existing ones. Values are not compared here; a changed entry
// is known through notes.replaced.
void print_server_summary(std::ostream& out, const Json& servers,
                          const std::set<std::string>& old_names, const ChangeNotes& notes,
                          const Palette& p) {
  std::vector<std::string> kept;
  for (const auto& [name, server] : servers.items()) {
    if (old_names.count(name)) {
      // The replaced entry gets its own line from print_replaced, so it must not also be listed as
      // unchanged.
      if (!notes.replaced || notes.replaced->name != name) kept.push_back(name);
      continue;
    }
    out << "   " << p.green << "✚ Adding MCP server \"" << name << "\":" << p.reset << '\n';
    if (const Json* command = member(server, "command"); command && command->is_string()) {
      out << "     command: " << command->get<std::string>() << '\n';
    }
    if (const Json* args = member(server, "args"); args && args->is_array()) {
      // The arguments pass through util::shown_words rather than being printed raw, since this
      // output may end up on a screen or in a log.
      out << "     args:    ["
          << fmt::format("{}", fmt::join(util::shown_words(string_elements(*args)), ", "))
          << "]\n";
    }
    out << '\n';
  }
  if (!kept.empty()) {
    out << "   " << p.dim << "✓ Existing servers (unchanged): "
        << fmt::format("{}", fmt::join(kept, ", ")) << p.reset << '\n';
  }
  print_replaced(out, notes);
  for (const auto& name : old_names) {
    if (!servers.contains(name)) {
      out << "   " << p.red << "✕ Removing MCP server \"" << name << '"' << p.reset << '\n';
    }
  }
}

}  // namespace

CommonInstallArgs CommonInstallArgs::from_matches(const cli::ArgMatches& m) {
  CommonInstallArgs a;
  a.dry_run = cli::required_flag(m, "dry_run");
  a.name = cli::required_text(m, "name");
  a.force = cli::required_flag(m, "force");
  if (auto exe = cli::optional_text(m, "executable")) a.executable = fs::path(*exe);
  a.confirm = cli::required_flag(m, "confirm");
  // An empty serial chooses nothing, as everywhere.
  if (m.value_source("device") == cli::ValueSource::CommandLine) {
    // Reached only for a device given on the command line. A value from another source, such as a
    // default, leaves `device` unset, and with_device then adds nothing to the entry.
    if (auto device = cli::optional_text(m, "device"); device && !device->empty()) {
      a.device = std::move(device);
    }
  }
  return a;
}

// The console refers to the streams rather than owning them, so `io` has to outlive it. Whether to
// colour is settled here once, from whether output goes to a terminal.
Console console_of(Streams& io) {
  return Console{io.out_stream(), io.in(), colour_allowed(io.out_is_terminal())};
}

Json McpServerEntry::to_json() const {
  Json j = Json::object();
  j["command"] = command;
  j["args"] = args;
  // An empty `env` is left out, not written as {}. Otherwise merging would add an empty member to
  // a stored entry that had none, and that entry would count as changed.
  if (!env.empty()) j["env"] = env;
  return j;
}

Json OpenCodeServerEntry::to_json() const {
  Json j = Json::object();
  j["type"] = type;
  j["command"] = command;
  j["enabled"] = enabled;
  // Left out when empty for the same reason as `env` above.
  if (!environment.empty()) j["environment"] = environment;
  return j;
}

// This form has one array for program and arguments: command `vorn` with args `mcp`, `server`
// becomes ["vorn", "mcp", "server"]. The program has to come first.
OpenCodeServerEntry to_opencode_entry(const McpServerEntry& entry) {
  OpenCodeServerEntry out;
  out.type = "local";
  out.command.push_back(entry.command);
  out.command.insert(out.command.end(), entry.args.begin(), entry.args.end());
  out.enabled = true;
  return out;
}

// The two words go at the end, behind `mcp server`, so same_up_to_server still recognises an entry
// that differs only in its device.
McpServerEntry with_device(McpServerEntry entry, const CommonInstallArgs& args) {
  if (args.device) {
    entry.args.push_back("-d");
    entry.args.push_back(*args.device);
  }
  return entry;
}

// Quotes a word for reading, not for a shell: inside the quotes only backslash and the double
// quote are escaped. `a/b` stays bare, `a b` becomes "a b", and an empty word becomes "" so that
// it remains visible.
std::string quote_for_display(std::string_view text) {
  if (text.empty()) return "\"\"";
  bool plain = true;
  for (unsigned char c : text) {
    // std::isalnum depends on the locale, so the bound of 0x80 keeps non-ASCII bytes out of the
    // plain set. The loop variable is unsigned because isalnum is undefined for negative values.
    bool allowed = (std::isalnum(c) && c < 0x80) || c == '-' || c == '.' || c == '/' ||
                   c == ':' || c == '=' || c == '@' || c == '_';
    if (!allowed) plain = false;
  }
  if (plain) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

namespace {

// The words from `from` as they may be shown (util::shown_words, the words
// before them read too).
std::string display_words(const CommandLine& line, CommandLine::const_iterator from) {
  // The whole line is processed before it is cut, because whether a word may be shown can depend
  // on the word before it. The offset below relies on the result having one word for each word of
  // `line`, and on `from` pointing into `line`.
  const std::vector<std::string> shown = util::shown_words(line);
  std::vector<std::string> words;
  for (auto word = shown.begin() + (from - line.begin()); word != shown.end(); ++word) {
    words.push_back(quote_for_display(*word));
  }
  return fmt::format("{}", fmt::join(words, " "));
}

}  // namespace

// The part of the stored line from the first word that differs. Stored `vorn mcp server -d A`
// against fresh `vorn mcp server` gives `-d A`. The result is empty when the stored line is equal
// to the fresh one or a shorter beginning of it.
std::string own_words(const CommandLine& stored, const CommandLine& fresh) {
  auto shared = std::mismatch(stored.begin(), stored.end(), fresh.begin(), fresh.end()).first;
  return display_words(stored, shared);
}

// Tells whether both lines start the same server, whatever arguments follow. For fresh `vorn mcp
// server -d B` the pair is found at i = 2 and the first three words are compared, so stored `vorn
// mcp server -d A` matches and `/old/vorn mcp server` does not. A fresh line without the pair has
// to be equal as a whole.
bool same_up_to_server(const CommandLine& stored, const CommandLine& fresh) {
  for (std::size_t i = 1; i < fresh.size(); ++i) {
    if (fresh[i - 1] == "mcp" && fresh[i] == "server") {
      auto through = fresh.begin() + static_cast<std::ptrdiff_t>(i) + 1;
      // The size test comes first: std::equal with one end iterator would read past a shorter
      // stored line.
      return stored.size() > i && std::equal(fresh.begin(), through, stored.begin());
    }
  }
  return stored == fresh;
}

// Describes a replaced entry by the narrowest difference there is: the differing words of the
// command line, else the members that are absent from `entry` or differ in it, else the whole
// stored value. Values pass through without_secrets, and the words through display_words, before
// they reach the text.
std::string what_it_had(const Json& stored, const CommandLine& stored_line, const Json& entry,
                        const CommandLine& entry_line) {
  if (!stored_line.empty() && stored_line != entry_line) {
    std::string own = own_words(stored_line, entry_line);
    // `own` is empty when the stored line is just a shorter beginning of the new one. The full
    // line is told then, since an empty description would say nothing.
    return own.empty() ? display_words(stored_line, stored_line.begin()) : own;
  }
  if (stored.is_object() && entry.is_object()) {
    std::vector<std::string> members;
    for (const auto& [key, value] : stored.items()) {
      auto it = entry.find(key);
      if (it == entry.end() || *it != value) {
        // The member's name goes along so that it can decide what is hidden. Numbers are unmarked
        // after writing, so a timeout of 1.50 reads `timeout 1.50` and not as a marked string.
        members.push_back(key + " " + unmark_numbers(util::json_text(without_secrets(value, key))));
      }
    }
    if (!members.empty()) return fmt::format("{}", fmt::join(members, ", "));
  }
  return unmark_numbers(util::json_text(without_secrets(stored)));
}

Json parse_sorted_json(std::string_view text, util::JsonSyntax syntax) {
  if (syntax == util::JsonSyntax::WithComments) {
    // Blanked in place: the reader's line and column point into the text
    // as it is, and no digit of a comment is taken for a number.
    const std::string strict = util::json_without_comments(text);
    return parse_sorted_json(strict, util::JsonSyntax::Strict);
  }
  // The order of these steps matters: number texts are paired with numbers by position, so the
  // document is parsed in file order, marked, and only then copied into the Json. The views into
  // `text` are no longer needed once the marked strings have been built.
  nlohmann::ordered_json document = util::parse_json_strict(text);
  std::size_t next = 0;
  mark_numbers(document, number_texts(text), next);
  return sorted(document);
}

// The way back from parse_sorted_json. Writing such a document with util::json_text alone would
// leave the markers in the text as strings.
std::string pretty_json(const Json& document) {
  return unmark_numbers(util::json_text(document, 2));
}

// stat follows links, so a link to nothing counts as absent, and so does a path that cannot be
// looked at. A folder at the path counts as existing.
bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An absent file gives the empty string, which show_changes_and_confirm reports as a new
// configuration.
std::string current_text(const fs::path& path) {
  return file_exists(path) ? read_text(path) : std::string();
}

// An absent or blank file gives an empty object, so a first install takes the same path as a later
// one. The shape of the document is not checked here; server_map does that when the entry is set.
Json read_config(ConfigReader reader, const fs::path& path, util::JsonSyntax syntax) {
  if (!file_exists(path)) return Json::object();
  ReaderMessages messages = messages_of(reader);
  std::string text = with_context(messages.read, [&] { return read_text(path); });
  if (only_white_space(text)) return Json::object();
  return with_context(messages.parse, [&] { return parse_sorted_json(text, syntax); });
}

// A bare file name such as `x.json` has no parent, and nothing is created for it. Making the
// folder and writing the file carry separate contexts, so the message says which of them failed.
void write_config_text(const fs::path& path, std::string_view text, const char* dir_context,
                       const char* write_context) {
  if (path.has_parent_path()) {
    with_context(dir_context, [&] { platform::create_directories(path.parent_path(), 0777); });
  }
  with_context(write_context, [&] { platform::replace_file_keeping_mode(path, text); });
}

// If this throws, the destructor does not run for the half-built object, which is why make_missing
// cleans up by itself.
FoldersMade::FoldersMade(const fs::path& dir, const char* dir_context) {
  make_missing(dir, dir_context);
}

// Makes the folders of `dir` that are missing, or leaves none of those it recorded behind: on
// failure they are removed before the exception goes on. It may be called again on the same
// object, and new folders are added to the list.
void FoldersMade::make_missing(const fs::path& dir, const char* dir_context) {
  try {
    with_context(dir_context, [&] {
      try {
        make(dir);
        return;
      } catch (const platform::FsError&) {
        // What stands in the way is told as every writer that makes folders
        // tells it.
      }
      platform::create_directories(dir, 0777);
    });
  } catch (...) {
    remove_made();
    throw;
  }
}

void FoldersMade::make(const fs::path& dir) {
  // In the common case the folder is there, and nothing is made or recorded. Only "no such file or
  // directory" leads on to making folders; another failure, such as a denied permission, is passed
  // on.
  try {
    (void)platform::Folder::open(dir);
    return;
  } catch (const platform::FsError& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
  // Some folder is missing: each is made from the one before it, which is
  // kept open, so what the install made is known by descriptor, not by name.
  platform::Folder at =
      dir.is_absolute() ? platform::Folder::open("/") : platform::Folder::working();
  // relative_path() drops the root, which is already open as the starting point of an absolute
  // path.
  for (const auto& part : dir.relative_path()) {
    const std::string name = part.string();
    // An empty part comes from a trailing slash, and "." is the folder already open.
    if (name.empty() || name == ".") continue;
    // ".." is opened through the current folder and not made, since a parent exists already.
    if (name == "..") {
      at = at.sub(name);
      continue;
    }
    platform::Folder next = at.make_sub(name, 0777);
    // Folders that were there before are not recorded, so they are not candidates for removal. The
    // entry gets its own duplicates of both descriptors, because `at` moves on to the next folder
    // right after.
    if (next.made()) made_.push_back({at.duplicate(), name, next.duplicate()});
    at = std::move(next);
  }
}

FoldersMade::~FoldersMade() { remove_made(); }

void FoldersMade::remove_made() noexcept {
  // Innermost first, since a folder can be removed only when it is empty: after making a/b/c the
  // order is c, b, a. A folder that has gained other content stays, and so do its parents.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    try {
      struct stat folder_st {};
      // A link count of 0 means the folder is already gone. That makes a second call harmless, for
      // instance from the destructor after make_missing has cleaned up.
      if (::fstat(it->folder.fd(), &folder_st) != 0 || folder_st.st_nlink == 0) continue;
      if (!platform::is_users(folder_st)) continue;
      const auto there = it->parent.entry(it->name);
      // The name may by now lead to something else. Only when device and inode equal those of the
      // descriptor kept since creation is it still the folder made here.
      if (!there || !S_ISDIR(there->st_mode) || there->st_dev != folder_st.st_dev ||
          there->st_ino != folder_st.st_ino) {
        continue;
      }
      (void)it->parent.remove_empty_folder(it->name);
    } catch (const std::exception&) {
      // A folder that cannot be looked at or removed stays.
    }
  }
}

// A dry run returns at once: no folder is made and no lock is taken. Otherwise the folders come
// first, since the lock needs the file's folder to exist.
ConfigChange::ConfigChange(const fs::path& path, bool dry_run, const char* dir_context) {
  if (dry_run) return;
  if (path.has_parent_path()) folders_ = FoldersMade(path.parent_path(), dir_context);
  with_context("Failed to lock configuration file", [&] {
    try {
      lock_.emplace(path);
    } catch (const platform::FsError& e) {
      // The folder can vanish between the two steps, for example when another install that made it
      // is cancelled and removes it again. It is then made once more and the lock tried a second
      // time; a failure of that second try is reported.
      if (e.code() != std::errc::no_such_file_or_directory || !path.has_parent_path()) throw;
      folders_.make_missing(path.parent_path(), dir_context);
      lock_.emplace(path);
    }
  });
}

// Gives the text to be written, built from the old text's layout and the new document's content.
// pretty_json puts the numbers back first, so the layout step compares them as the file spells
// them.
std::string updated_config_text(std::string_view old_text, const Json& document,
                                util::JsonSyntax syntax) {
  std::string text = with_context("Failed to serialize configuration",
                                   [&] { return pretty_json(document); });
  // A file of vorn's making ends its last line as text files do; a user's
  // keeps its own ending with its layout.
  if (only_white_space(old_text)) return text + "\n";
  return util::keep_json_layout(old_text, text, syntax);
}

// The extension comes from the caller, not from the file: `settings.json` with "json" gives
// `settings.json.bak`, and `notes.txt` with "json" gives `notes.json.bak`. A leading dot does not
// start an extension, so `.conf` keeps its whole name and gives `.conf.json.bak`.
fs::path backup_path(const fs::path& path, std::string_view extension) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return path.parent_path() / fmt::format("{}.{}.bak", stem, extension);
}

// Returns the path of the copy, so that it can be told to the user. The name is the same each
// time, so a new backup takes the place of the one before.
fs::path backup_config(const fs::path& path, const char* copy_context,
                       std::string_view extension) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw InstallError(fmt::format("Cannot backup non-existent file: {}", path.string()));
  }
  fs::path backup = backup_path(path, extension);
  // Read and written whole rather than copied in place, so that an old
  // backup that is a link is replaced, never written through: the copy is
  // vorn's own, and in a project a repository's link could lead anywhere.
  with_context(copy_context, [&] {
    // The copy gets the permission bits of the file it is made from, so a configuration readable
    // by its owner alone does not get a more widely readable backup.
    platform::write_file_atomic(
        backup,
        platform::read_file_to_change(path, platform::kOtherProgramFileLimit).value_or(std::string()),
        st.st_mode & 0777, platform::AtLink::Replace);
  });
  return backup;
}

// Returns the map of servers inside `document`, adding an empty one when the key is missing. A
// document or map of another shape is refused and not overwritten, as that would drop the user's
// data; a null under the key is refused too. The reference is into `document`.
Json& server_map(Json& document, const char* key, const fs::path& file) {
  if (!document.is_object()) {
    throw InstallError(fmt::format(
        "{} does not hold a JSON object; the file is left as it is", file.string()));
  }
  auto it = document.find(key);
  if (it == document.end()) return document[key] = Json::object();
  if (!it->is_object()) {
    throw InstallError(fmt::format(
        "`{}` in {} is not an object of servers; the file is left as it is", key, file.string()));
  }
  return *it;
}

// Null when the map or the name is missing. The pointer leads into `document`, so a caller that
// goes on to change or move the document has to copy the entry first.
const Json* stored_entry(const Json& document, const std::string& key, const std::string& name) {
  const Json* servers = member(document, key);
  return servers ? member(*servers, name) : nullptr;
}

// Members that say how a server is started or reached. A predicate like this tells merged_entry
// which stored members must not survive beside a new entry: a `url` left next to a new `command`
// would describe two servers at once.
bool is_transport_member(std::string_view key) {
  for (std::string_view member : {"command", "args", "url", "httpUrl", "serverUrl", "headers", "type"}) {
    if (key == member) return true;
  }
  return false;
}

// The stored entry with the new one laid over it. With `url` as a transport member, stored {"url":
// "u", "timeout": 5} and entry {"command": "vorn"} give {"command": "vorn", "timeout": 5}. When
// either side is not an object, the new value wins whole, arrays included.
Json merged_entry(const Json& stored, const Json& entry, TransportMember transport) {
  if (!stored.is_object() || !entry.is_object()) return entry;
  Json merged = Json::object();
  for (const auto& [key, value] : stored.items()) {
    if (!transport(key)) merged[key] = value;
  }
  for (const auto& [key, value] : entry.items()) {
    auto it = stored.find(key);
    // The lookup is in `stored`, not `merged`, so an object that is itself a transport member
    // still has its old value to merge with when the new entry has it too. A nested env {"A": "1"}
    // with a new {"B": "2"} keeps both.
    merged[key] = it == stored.end() ? value : merged_entry(*it, value, transport);
  }
  return merged;
}

// A copy of `value` fit for display, with the same keys and number of elements. `key` is the name
// it stood under, which can be enough to hide the value altogether or, for an object, to show its
// member names with each value as "…".
Json without_secrets(const Json& value, std::string_view key) {
  switch (util::secret_shown(key, value.is_object())) {
    case util::SecretShown::Members: {
      Json names = Json::object();
      for (const auto& [name, secret] : value.items()) names[name] = "\u2026";
      return names;
    }
    case util::SecretShown::Hidden:
      return "\u2026";
    case util::SecretShown::AsItIs:
      break;
  }
  if (value.is_array()) {
    Json out = Json::array();
    // In an argument list the secret is often the word after an option, so a word that
    // util::opens_secret accepts hides the element behind it. A hidden element is not tested
    // itself; otherwise one value could hide its neighbour as well.
    bool secret_next = false;
    for (const auto& element : value) {
      out.push_back(secret_next ? Json("\u2026") : without_secrets(element));
      secret_next = !secret_next && element.is_string() &&
                    util::opens_secret(element.get<std::string>());
    }
    return out;
  }
  // A string may carry a secret within itself, so it goes through util::shown_word. Numbers,
  // booleans and null are returned unchanged.
  if (value.is_string()) return util::shown_word(value.get<std::string>());
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [name, member] : value.items()) out[name] = without_secrets(member, name);
  return out;
}

// Works out what replacing `stored` changes, as paths for the messages. Stored {"command": "a",
// "url": "u", "timeout": 5} and entry {"command": "b", "args": []}, with `url` a transport member,
// give replaced `args` and `command`, removed `url`, kept `timeout`.
std::optional<ReplacedEntry> ReplacedEntry::of(const std::string& name, const Json& stored,
                                               const CommandLine& stored_line, const Json& entry,
                                               const CommandLine& entry_line,
                                               TransportMember transport) {
  const Json merged = merged_entry(stored, entry, transport);
  // The comparison is with the merged entry. Members that only the user has make `stored` differ
  // from `entry`, yet if they survive the merge nothing is replaced.
  if (stored == merged) return std::nullopt;
  ReplacedEntry r;
  r.name = name;
  r.had = what_it_had(stored, stored_line, merged, entry_line);
  if (stored.is_object() && entry.is_object()) {
    const auto absent = [](const Json&, const Json* theirs) { return theirs == nullptr; };
    member_paths(
        entry, stored, "",
        [](const Json& mine, const Json* theirs) { return !theirs || *theirs != mine; },
        r.replaced);
    // The transport's members of another shape go; the user's others stay.
    member_paths(stored, merged, "", absent, r.removed);
    // What the new entry does not mention is either removed or kept, so the kept paths are these
    // minus the removed ones.
    std::vector<std::string> beside;
    member_paths(stored, entry, "", absent, beside);
    for (auto& path : beside) {
      if (std::find(r.removed.begin(), r.removed.end(), path) == r.removed.end()) {
        r.kept.push_back(std::move(path));
      }
    }
  }
  return r;
}

// Sets the entry under `mcpServers` without merging; an existing one is overwritten whole when
// `force` is set and is an error otherwise.
Json upsert_mcp_server(Json document, const std::string& name, const McpServerEntry& entry,
                       bool force, const fs::path& file) {
  return upsert_under(std::move(document), "mcpServers", name, entry.to_json(), force, file);
}

// The same for the form that keeps its servers under `mcp`.
Json upsert_opencode_server(Json document, const std::string& name,
                            const OpenCodeServerEntry& entry, bool force, const fs::path& file) {
  return upsert_under(std::move(document), "mcp", name, entry.to_json(), force, file);
}

// Compares the command and the arguments only; a stored `env` or other members of the user's make
// no difference to the answer.
bool server_entry_matches(const Json& document, const std::string& name,
                          const McpServerEntry& entry) {
  const Json* servers = member(document, "mcpServers");
  const Json* server = servers ? member(*servers, name) : nullptr;
  if (!server) return false;
  const Json* command = member(*server, "command");
  if (!command || !command->is_string() || command->get<std::string>() != entry.command) {
    return false;
  }
  const Json* args = member(*server, "args");
  // An entry without an `args` array matches when no arguments are wanted.
  if (!args || !args->is_array()) return entry.args.empty();
  return string_elements(*args) == entry.args;
}

// Here the command is one array holding the program and its arguments, compared in order;
// `environment` is not looked at.
bool opencode_entry_matches(const Json& document, const std::string& name,
                            const OpenCodeServerEntry& entry) {
  const Json* servers = member(document, "mcp");
  const Json* server = servers ? member(*servers, name) : nullptr;
  if (!server) return false;
  const Json* type = member(*server, "type");
  if (!type || !type->is_string() || type->get<std::string>() != entry.type) return false;
  const Json* command = member(*server, "command");
  if (!command || !command->is_array() || string_elements(*command) != entry.command) {
    return false;
  }
  const Json* enabled = member(*server, "enabled");
  // Only a boolean that differs counts as a mismatch. An entry without `enabled` still matches.
  return !enabled || !enabled->is_boolean() || enabled->get<bool>() == entry.enabled;
}

namespace {

// Where `line` stands among the `window` lines from `from` on, if it does.
std::optional<std::size_t> find_within(const std::vector<std::string_view>& lines,
                                       std::size_t from, std::size_t window,
                                       std::string_view line) {
  for (std::size_t k = from; k < std::min(from + window, lines.size()); ++k) {
    if (lines[k] == line) return k;
  }
  return std::nullopt;
}

}  // namespace

// A greedy line diff that looks a few lines ahead, enough for small edits but not bound to find
// the shortest diff. Old lines A, C and new lines A, B, C give an unchanged A, an added B and an
// unchanged C.
std::string render_diff(std::string_view old_text, std::string_view new_text, bool colour) {
  const auto old_lines = split_lines(old_text);
  const auto new_lines = split_lines(new_text);
  constexpr std::size_t kWindow = 5;
  const Palette& p = colour ? kColours : kPlain;
  std::string out;
  auto unchanged = [&](std::string_view l) { out += fmt::format("  {}\n", l); };
  auto added = [&](std::string_view l) { out += fmt::format("{}+ {}{}\n", p.green, l, p.reset); };
  auto removed = [&](std::string_view l) { out += fmt::format("{}- {}{}\n", p.red, l, p.reset); };

  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    if (i >= old_lines.size()) {
      if (j >= new_lines.size()) break;
      added(new_lines[j++]);
    } else if (j >= new_lines.size()) {
      removed(old_lines[i++]);
    } else if (old_lines[i] == new_lines[j]) {
      unchanged(old_lines[i]);
      ++i;
      ++j;
    } else {
      // The old line comes up again further down in the new text, so the new lines before it were
      // added. The lines at i and j differ, so the match lies beyond j and the loop moves forward;
      // the next round then prints the pair as unchanged.
      if (auto k = find_within(new_lines, j, kWindow, old_lines[i])) {
        while (j < *k) added(new_lines[j++]);
        continue;
      }
      // The mirror case: the new line is found further down in the old text, so the old lines
      // before it were removed.
      if (auto l = find_within(old_lines, i, kWindow, new_lines[j])) {
        while (i < *l) removed(old_lines[i++]);
        continue;
      }
      // Neither line has a partner within the window, so one is taken to replace the other.
      removed(old_lines[i++]);
      added(new_lines[j++]);
    }
  }
  return out;
}

// Shows the change and returns true only when it is to be written. A summary by server is
// preferred; where the texts do not allow one, a line diff with values hidden is shown instead.
bool show_changes_and_confirm(Console& console, const std::string& label, const fs::path& path,
                              std::string_view old_text, std::string_view new_text, bool confirm,
                              bool dry_run, const ChangeNotes& notes) {
  std::ostream& out = console.out;
  out << (old_text.empty() ? "📝 Creating new configuration for " : "📝 Updating configuration for ")
      << label << ":\n";
  out << "   File: " << path.string() << "\n\n";

  // Stays empty when the new text does not parse or has no object at summary_key. That is not an
  // error here, it just selects the line diff.
  std::optional<Json> new_servers;
  try {
    Json document = parse_sorted_json(new_text, notes.syntax);
    if (const Json* servers = member(document, notes.summary_key);
        servers && servers->is_object()) {
      new_servers = *servers;
    }
  } catch (const std::exception&) {
  }
  std::optional<std::set<std::string>> old_names;
  if (new_servers) old_names = server_names(old_text, notes.summary_key, notes.syntax);

  const Palette& p = console.colour ? kColours : kPlain;
  if (new_servers && old_names) {
    print_server_summary(out, *new_servers, *old_names, notes, p);
  } else {
    // The lines are the user's file, which may hold other servers' tokens
    // too: those are shown as "…", both sides alike so that the lines pair.
    const auto shown = [&](std::string_view text) {
      // A caller can bring its own way of hiding values through notes.shown; otherwise the text is
      // treated as JSON.
      return notes.shown ? notes.shown(text)
                         : util::json_with_values_hidden(text, notes.syntax);
    };
    if (old_text.empty()) {
      out << "   Changes (new file):\n";
      // Kept in a variable because split_lines returns views into it; a temporary could be gone
      // while the loop still reads them.
      const std::string lines = shown(new_text);
      for (auto line : split_lines(lines)) {
        out << "   " << p.green << "+ " << line << p.reset << '\n';
      }
    } else {
      out << "   Changes:\n";
      const std::string diff = render_diff(shown(old_text), shown(new_text), console.colour);
      for (auto line : split_lines(diff)) out << "   " << line << '\n';
    }
    print_replaced(out, notes);
  }
  for (const auto& line : notes.lines) out << line << '\n';
  out << '\n';

  // Tested before `confirm`, so a dry run returns false even when -y is given.
  if (dry_run) {
    out << "🔍 Dry run - no changes will be made.\n";
    out.flush();
    return false;
  }
  if (confirm) return true;
  out << "Apply these changes? [Y/n] ";
  out.flush();
  // If the question could not be written, the user has not seen it, and an answer read now would
  // not be consent.
  if (!out) throw InstallError("failed to write to standard output");
  std::string answer;
  // A last line without a line break still counts as read. Failure means nothing was read: either
  // an error on the stream or the end of the input.
  if (!std::getline(console.in, answer)) {
    if (console.in.bad()) {
      throw InstallError(fmt::format("failed to read from standard input: {}",
                                     std::strerror(input_error(console.in))));
    }
    // Only a line typed, an empty one too, is an answer.
    out << '\n';
    out.flush();
    throw InstallError(
        "No answer to the question (standard input ended); nothing was changed. Pass -y to "
        "apply the changes without asking.");
  }
  // Just pressing Enter means yes, as the capital Y in the question says. " YES " is accepted as
  // well; other words, `n` among them, mean no.
  std::string normalized = unicode_lower(trim_unicode(answer));
  return normalized.empty() || normalized == "y" || normalized == "yes";
}

// `restart` names what has to be restarted when that differs from `label`; left empty, the label
// is used.
void print_install_success(Console& console, const std::string& label, const fs::path& path,
                           const std::string& name, const std::optional<ReplacedEntry>& replaced,
                           const std::string& restart) {
  console.out << fmt::format("✅ Successfully installed '{}' MCP server into {}.\n", name, label)
              << "   Configuration file: " << path.string() << '\n';
  // An entry replaced whole was told so in the change display; one that
  // kept members of the user's says which, and what went in beside them.
  if (replaced && (!replaced->kept.empty() || !replaced->removed.empty())) {
    std::string line = fmt::format("   In entry '{}': replaced {}", replaced->name,
                                   fmt::join(replaced->replaced, ", "));
    if (!replaced->removed.empty()) line += fmt::format("; removed {}", fmt::join(replaced->removed, ", "));
    if (!replaced->kept.empty()) line += fmt::format("; kept {}", fmt::join(replaced->kept, ", "));
    console.out << line << '\n';
  }
  console.out << fmt::format("\n   You may need to restart {} to pick up the changes.\n",
                             restart.empty() ? label : restart);
  console.out.flush();
}

void print_already_installed(Console& console, const std::string& name) {
  console.out << fmt::format("✅ Server '{}' is already installed with the same configuration.\n",
                             name)
              << "   Use --force to reinstall.\n";
  console.out.flush();
}

// Returns true when the stored entry is to stay and the user has been told so; false means nothing
// was printed and the caller goes on to replace it. With fresh `vorn mcp server`, a stored `vorn
// mcp server -d A` is kept, while one that starts another program is not.
bool keep_for_init(Console& console, const std::string& name, const CommandLine& stored,
                   const CommandLine& fresh, bool identical) {
  if (identical) {
    console.out << fmt::format("✅ Server '{}' is already installed with the same configuration.\n",
                               name);
  } else if (!same_up_to_server(stored, fresh)) {
    // Tested before the user's own arguments, because those are worth keeping only if the command
    // in front of them is still the right one.
    return false;
  } else if (std::string own = own_words(stored, fresh); own.empty()) {
    console.out << fmt::format("✅ Server '{}' is already installed; its entry is kept as it is.\n",
                               name);
  } else {
    console.out << fmt::format(
        "✅ Server '{}' is already installed with its own arguments ({}); kept as it is.\n", name,
        own);
  }
  console.out.flush();
  return true;
}

void print_cancelled(Console& console) {
  console.out << "❌ Installation cancelled by user.\n";
  console.out.flush();
}

// Joins `command` and `args` into one line. An entry without a string command, such as one reached
// by URL, gives an empty line, which what_it_had takes as having no command line to compare.
CommandLine mcp_command_line(const Json& stored) {
  CommandLine line;
  const Json* command = member(stored, "command");
  if (!command || !command->is_string()) return line;
  line.push_back(command->get<std::string>());
  if (const Json* args = member(stored, "args"); args && args->is_array()) {
    for (auto& a : string_elements(*args)) line.push_back(std::move(a));
  }
  return line;
}

JsonInstall mcp_servers_install(std::string label, fs::path path, const std::string& name,
                                const McpServerEntry& entry) {
  JsonInstall target;
  target.label = std::move(label);
  target.path = std::move(path);
  target.name = name;
  target.entry = entry.to_json();
  target.command_line = mcp_command_line;
  // Captures copies, since the function is called later, when the references passed in here may no
  // longer be valid.
  target.matches = [name, entry](const Json& doc) { return server_entry_matches(doc, name, entry); };
  return target;
}

// Returns true only when the file was written. A dry run, a refusal by the user and an entry that
// stays as it is all give false; failures are thrown.
bool run_json_install(Console& console, const JsonInstall& target, const CommonInstallArgs& args) {
  // Taken before the file is read and held to the end of the function, so another run that takes
  // the same lock cannot change the file between reading and writing.
  ConfigChange change(target.path, args.dry_run, "Failed to create configuration directory");
  Json document = read_config(target.reader, target.path, target.syntax);
  ChangeNotes notes;
  notes.summary_key = target.summary_key;
  notes.syntax = target.syntax;
  // Runs before the comparison because it is given the document itself and may change it. Lines it
  // returns are changes to tell, so with them the install goes on even if the entry already
  // matches.
  if (target.prepare) notes.lines = target.prepare(document);
  const bool same = target.matches(document);
  if (same && notes.lines.empty() && !args.force) {
    print_already_installed(console, args.name);
    return false;
  }
  std::optional<Json> stored;
  // Copied out, because the pointer leads into `document`, which is moved from below while the old
  // entry is still needed for the messages.
  if (const Json* found = stored_entry(document, target.map_key, target.name)) stored = *found;
  const CommandLine fresh = target.command_line(target.entry);
  // What replaces a stored entry keeps the user's members that vorn does
  // not write.
  const Json entry = stored ? merged_entry(*stored, target.entry) : target.entry;
  // The entry can be left alone only when prepare had nothing to report; returning here would
  // otherwise lose those changes.
  if (stored && args.keep_own_arguments && notes.lines.empty() &&
      keep_for_init(console, args.name, target.command_line(*stored), fresh, *stored == entry)) {
    return false;
  }
  // A registration that is already the same stays as the user has it when
  // only the rest of the document changes.
  if (!same || args.force) {
    // Without --force this throws when the name is already stored with another configuration,
    // before a question is asked or a file written.
    document = upsert_under(std::move(document), target.map_key.c_str(), target.name, entry,
                            args.force, target.path);
    if (stored) {
      // Gets the entry without the user's members, not the merged one: ReplacedEntry::of merges by
      // itself and needs the difference to tell kept members from replaced ones.
      notes.replaced = ReplacedEntry::of(target.name, *stored, target.command_line(*stored),
                                         target.entry, fresh);
    }
  }
  // The raw text is needed besides the parsed document, for its layout and for the diff.
  std::string old_text = current_text(target.path);
  std::string new_text = updated_config_text(old_text, document, target.syntax);
  if (!show_changes_and_confirm(console, target.label, target.path, old_text, new_text,
                                args.confirm, args.dry_run, notes)) {
    // False covers both a dry run and a refusal; only the refusal is reported as cancelled.
    if (!args.dry_run) print_cancelled(console);
    return false;
  }
  // Made after the user agreed and before the write, so a cancelled install leaves no backup
  // behind. A new file has nothing to back up.
  if (file_exists(target.path)) {
    // `opencode.jsonc` keeps its kind in its backup's name.
    fs::path backup = backup_config(target.path, target.backup_context,
                                    target.path.extension() == ".jsonc" ? "jsonc" : "json");
    console.out << "📋 Created backup: " << backup.string() << '\n';
  }
  write_config_text(target.path, new_text, "Failed to create configuration directory",
                    "Failed to write configuration file");
  // Has to come after the write: if backing up or writing throws, this line is not reached and the
  // change does not count as done.
  change.written();
  print_install_success(console, target.label, target.path, args.name, notes.replaced,
                        target.restart);
  if (target.report_after) target.report_after(console);
  console.out.flush();
  return true;
}

}  // namespace vorn::commands::mcp_install
