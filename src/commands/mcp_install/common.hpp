// What every `mcp install` target shares: the common options, the server's
// launch entry, reading and writing another program's JSON settings, the
// change display with its confirmation, backups, and the standard install
// sequence that strings these together.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/matches.hpp"
#include "platform/file_lock.hpp"
#include "util/error.hpp"
#include "util/json_layout.hpp"
#include "util/streams.hpp"

namespace vorn::commands::mcp_install {

using Json = nlohmann::json;  // objects keep their members sorted by key

class InstallError : public Error {
 public:
  using Error::Error;
};

struct CommonInstallArgs {
  bool dry_run = false;
  std::string name = "vorn";
  bool force = false;
  std::optional<std::filesystem::path> executable;
  bool confirm = false;
  // The headset the server is to act on: vorn's `-d SERIAL` given on the
  // command line (not VORN_DEVICE, which is this shell's), written into the
  // entry after `server`.
  std::optional<std::string> device;
  // Set by `init`, which the skill has run again and again: an entry of the
  // server that differs only by the arguments after `server` (the user's own,
  // such as `-d SERIAL`) is kept as it is, where --force would replace it.
  bool keep_own_arguments = false;

  static CommonInstallArgs from_matches(const cli::ArgMatches& m);
};

// Where the installers talk to the user: the command's streams in the
// program, string streams in tests. The change display is coloured only
// where the colour codes reach a terminal.
struct Console {
  std::ostream& out;
  std::istream& in;
  bool colour = false;
};
Console console_of(Streams& io);

struct McpServerEntry {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  Json to_json() const;
  bool operator==(const McpServerEntry&) const = default;
};

struct OpenCodeServerEntry {
  std::string type;
  std::vector<std::string> command;
  std::map<std::string, std::string> environment;
  bool enabled = true;

  Json to_json() const;
  bool operator==(const OpenCodeServerEntry&) const = default;
};

OpenCodeServerEntry to_opencode_entry(const McpServerEntry& entry);

// The entry with `-d SERIAL` after its arguments when `args` names a headset.
McpServerEntry with_device(McpServerEntry entry, const CommonInstallArgs& args);

// The command line an entry starts: the program, then its arguments.
using CommandLine = std::vector<std::string>;

// A word as a shell would need it: plain when made only of letters, digits
// and `-./:=@_`, else in double quotes with `\` and `"` escaped ("" when empty).
std::string quote_for_display(std::string_view text);

// The words of `stored` after those it shares with `fresh` from the start,
// for display ("-d 127.0.0.1:5555", a secret among them as util::shown_words
// shows it); all of them when it shares none; empty when it has none beyond.
std::string own_words(const CommandLine& stored, const CommandLine& fresh);

// Whether `stored` is `fresh` up to and including the first `server` after
// `mcp`: the same server, whatever arguments follow.
bool same_up_to_server(const CommandLine& stored, const CommandLine& fresh);

// What a stored entry that is replaced had, for the user: the words of its
// command line that the new one lacks (all of them when it lacks none),
// else its other members that differ (`env {"A":"1"}`), else the stored value;
// no secret among them shown (util::shown_words, without_secrets).
std::string what_it_had(const Json& stored, const CommandLine& stored_line, const Json& entry,
                        const CommandLine& entry_line);

// The readers differ only in their two messages: `Config` for the
// `mcpServers` files, `Settings` for a `settings.json` (Gemini CLI, Zed),
// `OpenCode` for `opencode.json`, `OpenCodeWithComments` for `opencode.jsonc`.
enum class ConfigReader { Config, Settings, OpenCode, OpenCodeWithComments };

// A missing file, or one holding only white space, reads as an empty object.
// `syntax`: what the assistant itself reads in the file (an editor's JSON
// with comments); anything else is refused, as the assistant would.
Json read_config(ConfigReader reader, const std::filesystem::path& path,
                 util::JsonSyntax syntax = util::JsonSyntax::Strict);
inline Json read_json_config(const std::filesystem::path& path) {
  return read_config(ConfigReader::Config, path);
}

// JSON (in `syntax`) into a document whose objects are sorted by key. Throws
// util::JsonError. A number that the pretty form would write differently
// (a big integer, 1.50, 1E5) is held as a marked string in the document, so
// that it is written back as the text had it.
Json parse_sorted_json(std::string_view text,
                       util::JsonSyntax syntax = util::JsonSyntax::Strict);
// The pretty form: two-space indent, no final line break, numbers read by
// parse_sorted_json as they were written.
std::string pretty_json(const Json& document);

// Replaces another program's file: the parent folders are made when missing,
// a link is written through and the file keeps its mode. `dir_context` and
// `write_context` name the two steps in the error.
void write_config_text(const std::filesystem::path& path, std::string_view text,
                       const char* dir_context, const char* write_context);

// The folders an install makes for its file, each made and held one at a
// time. Unless the file was written in them, they go again when the object
// does, deepest first: each only while it is empty, still the user's, and
// still the folder at its name (its descriptor and the name's entry agree),
// since a name is no proof of what stands there now.
class FoldersMade {
 public:
  FoldersMade() = default;
  // Makes what is missing of `dir` (mode 0777 less the umask); `dir_context`
  // names that step in the error.
  FoldersMade(const std::filesystem::path& dir, const char* dir_context);
  FoldersMade(FoldersMade&&) noexcept = default;
  FoldersMade& operator=(FoldersMade&&) noexcept = default;
  ~FoldersMade();
  // Makes what is missing of `dir` again (another run removed a folder it
  // made, which this one had found), and counts it among those made.
  void make_missing(const std::filesystem::path& dir, const char* dir_context);
  // The file is in place: the folders stay.
  void keep() { made_.clear(); }

 private:
  void make(const std::filesystem::path& dir);
  void remove_made() noexcept;

  struct Made {
    platform::Folder parent;
    std::string name;
    platform::Folder folder;
  };
  std::vector<Made> made_;
};

// What an install holds from reading its file to replacing it: the folders
// it made for the file and the file's change lock, taken so that runs
// installing at the same time each keep their entry (platform::FileChangeLock,
// at the file the links end at). The lock goes first, with its lock file, and
// then the folders made, unless written() was called. A lock that cannot be
// made because the folder this run found was removed meanwhile (by another
// install that made it and changed nothing) is tried once more, the folder
// made again. Nothing for a dry run, which changes nothing.
class ConfigChange {
 public:
  ConfigChange(const std::filesystem::path& path, bool dry_run, const char* dir_context);
  // The file is written: the folders made for it stay.
  void written() { folders_.keep(); }

 private:
  FoldersMade folders_;
  std::optional<platform::FileChangeLock> lock_;
};

// The text to write for `document` over `old_text`: the old text with only
// what changed written anew (util::keep_json_layout, in the file's `syntax`,
// so comments stay too), so the user's member order and layout stay; the
// pretty form for a new or blank file.
std::string updated_config_text(std::string_view old_text, const Json& document,
                                util::JsonSyntax syntax = util::JsonSyntax::Strict);

// The path with its extension replaced by `<extension>.bak`: `settings.json`
// -> `settings.json.bak`; a name without extension gets `.json.bak` appended.
std::filesystem::path backup_path(const std::filesystem::path& path,
                                  std::string_view extension = "json");
// Copies the file beside itself (an older backup is replaced) and returns
// the copy's path. `copy_context` is the message of a failed copy.
std::filesystem::path backup_config(const std::filesystem::path& path,
                                    const char* copy_context = "Failed to create backup file",
                                    std::string_view extension = "json");

bool file_exists(const std::filesystem::path& path);
// The file's text when it exists, else the empty text.
std::string current_text(const std::filesystem::path& path);

// The object of servers under `key` of an assistant's settings document,
// added when missing. A document that is no object, or whose `key` holds
// anything but an object, is someone's data of another shape: refused with
// InstallError naming `file` ("<file> does not hold a JSON object; the file
// is left as it is", "`<key>` in <file> is not an object of servers; the
// file is left as it is"), for every target alike.
Json& server_map(Json& document, const char* key, const std::filesystem::path& file);

// The entry under `name` of the object of servers at `key`, or nothing.
const Json* stored_entry(const Json& document, const std::string& key, const std::string& name);

// Whether a member of a server's entry carries how the assistant reaches the
// server (`command`, `args`, `url`, `httpUrl`, `serverUrl`, `headers`,
// `type`): vorn's to write, whatever the stored entry held there.
bool is_transport_member(std::string_view key);
using TransportMember = bool (*)(std::string_view key);

// The entry that replaces `stored`: `entry`'s members, each object of it
// merged into the stored one's in the same way, and every other member of
// `stored` (an `env`, a `timeout`, whatever the user added) as it was, but
// for the members that carry the transport (`transport`), which only `entry`
// gives, so that the entry has one shape (a command beside no old `url`, no
// old top-level `args` beside a nested command). An entry that is no object
// is replaced whole.
Json merged_entry(const Json& stored, const Json& entry,
                  TransportMember transport = is_transport_member);

// A value (of a member named `key`) as a summary shows it: every value in it
// that may be a secret by its name (util::secret_shown) written as "…", every
// string in the words util::shown_word shows, and an array's word after one
// that util::opens_secret as "…".
Json without_secrets(const Json& value, std::string_view key = {});

// The entry under `name` in `mcpServers` (`mcp` for OpenCode) through
// server_map; an existing name is refused unless `force`.
Json upsert_mcp_server(Json document, const std::string& name, const McpServerEntry& entry,
                       bool force, const std::filesystem::path& file);
Json upsert_opencode_server(Json document, const std::string& name,
                            const OpenCodeServerEntry& entry, bool force,
                            const std::filesystem::path& file);
bool server_entry_matches(const Json& document, const std::string& name,
                          const McpServerEntry& entry);
bool opencode_entry_matches(const Json& document, const std::string& name,
                            const OpenCodeServerEntry& entry);

// Added lines green, removed lines red; without `colour` the same lines
// without colour codes.
std::string render_diff(std::string_view old_text, std::string_view new_text, bool colour = true);

// A server's entry that an install replaces (merged_entry), for the user:
// never "unchanged".
struct ReplacedEntry {
  std::string name;
  // What it had that goes (what_it_had).
  std::string had;
  // The members written anew, the transport's members that went, and the
  // user's members kept, as paths ("args", "url", "command.env").
  std::vector<std::string> replaced;
  std::vector<std::string> kept;
  std::vector<std::string> removed = {};

  // For `stored`, replaced by merged_entry(stored, entry, transport) (whose
  // command line is `entry_line`); nothing when that is `stored` as it was.
  static std::optional<ReplacedEntry> of(const std::string& name, const Json& stored,
                                         const CommandLine& stored_line, const Json& entry,
                                         const CommandLine& entry_line,
                                         TransportMember transport = is_transport_member);
};

// What the change display tells beyond the two texts.
struct ChangeNotes {
  // The map whose servers the summary lists.
  std::string summary_key = "mcpServers";
  // How the two texts read.
  util::JsonSyntax syntax = util::JsonSyntax::Strict;
  std::optional<ReplacedEntry> replaced;
  // Lines of further changes, as they are printed.
  std::vector<std::string> lines;
  // A text as its lines are shown, every value that may be a secret hidden
  // (util::json_with_values_hidden in `syntax` when not given).
  std::function<std::string(std::string_view text)> shown = {};
};

// Shows the change and asks. An answer is a line read; an input that ends
// before one gives none, and the change is refused (InstallError) rather than
// taken as accepted: without a terminal the caller passes `confirm` (-y).
bool show_changes_and_confirm(Console& console, const std::string& label,
                              const std::filesystem::path& path, std::string_view old_text,
                              std::string_view new_text, bool confirm, bool dry_run,
                              const ChangeNotes& notes = {});

// The closing lines; for an entry replaced that kept members of the user's,
// they name those and the members written anew. `restart` names the program
// to restart (`label` when empty).
void print_install_success(Console& console, const std::string& label,
                           const std::filesystem::path& path, const std::string& name,
                           const std::optional<ReplacedEntry>& replaced = std::nullopt,
                           const std::string& restart = {});
void print_already_installed(Console& console, const std::string& name);
// For `init` (keep_own_arguments): true, the user told, when the stored
// entry stays: `identical`, or the same as the new one up to `server`
// (same_up_to_server; its own words after are named).
bool keep_for_init(Console& console, const std::string& name, const CommandLine& stored,
                   const CommandLine& fresh, bool identical);
void print_cancelled(Console& console);

// One target of the standard install sequence.
struct JsonInstall {
  std::string label;
  std::filesystem::path path;
  ConfigReader reader = ConfigReader::Config;
  // What the assistant reads in its file.
  util::JsonSyntax syntax = util::JsonSyntax::Strict;
  // The entry as it is stored under `name` in the object of servers at
  // `map_key`, and the command line of a stored entry of that form.
  std::string name;
  std::string map_key = "mcpServers";
  Json entry;
  std::function<CommandLine(const Json& stored)> command_line;
  // Whether the document registers the same server already.
  std::function<bool(const Json& document)> matches;
  // Changes the document needs besides the entry, made before it is looked
  // at; returns the lines that tell them (none: nothing changed).
  std::function<std::vector<std::string>(Json& document)> prepare;
  // The map the change display summarises.
  std::string summary_key = "mcpServers";
  const char* backup_context = "Failed to create backup file";
  // The program print_install_success tells to restart (`label` when empty),
  // and lines of the target's own after it.
  std::string restart;
  std::function<void(Console&)> report_after;
};

// The command line of a stored `McpServerEntry`: `command` and the string
// elements of `args`.
CommandLine mcp_command_line(const Json& stored);

// The `mcpServers` form of a JsonInstall for the entry under `name`.
JsonInstall mcp_servers_install(std::string label, std::filesystem::path path,
                                const std::string& name, const McpServerEntry& entry);

// Runs the sequence; true when the file was written.
bool run_json_install(Console& console, const JsonInstall& target, const CommonInstallArgs& args);

}  // namespace vorn::commands::mcp_install
