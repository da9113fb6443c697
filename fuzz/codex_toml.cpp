// `mcp install` for Codex: the server's table added to or replaced in a
// config.toml text that the user (or anything else) wrote. What the edit
// promises: the user's text before the table survives byte for byte when the
// table is only added; a result that the installer lets through reads as
// TOML, registers exactly the entry asked for and holds everything else of a
// document that read before; replacing it again changes nothing. The input is
// the command line, an argument line, then the file's text (no file when the
// input has only two lines).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "commands/mcp_install/common.hpp"
#include "commands/mcp_install/targets.hpp"
#include "commands/mcp_install/toml_reader.hpp"
#include "util/utf8.hpp"

using namespace vorn;
using namespace vorn::commands::mcp_install;
using toml_reader::Node;

namespace {

std::string_view take_line(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// The installer's own reader, in its child: no text stops this program.
std::optional<Node> read_toml(std::string_view text) { return toml_reader::read(text)->document; }

const Node* member(const Node& table, std::string_view key) { return table.find(key); }

// The document without the server's table (and without the table of
// servers when nothing else is in it, as adding the server makes one).
Node others(Node document, const std::string& name) {
  auto& members = document.children;
  auto servers = std::find_if(members.begin(), members.end(),
                              [](const Node& n) { return n.key == "mcp_servers"; });
  if (servers == members.end() || servers->kind != Node::Kind::Table) return document;
  auto& entries = servers->children;
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const Node& n) { return n.key == name; }),
                entries.end());
  if (entries.empty()) members.erase(servers);
  return document;
}

void check_registers(const Node& document, const std::string& name, const McpServerEntry& entry) {
  const Node* servers = member(document, "mcp_servers");
  const Node* server = servers ? member(*servers, name) : nullptr;
  const Node* command = server ? member(*server, "command") : nullptr;
  if (!command || command->kind != Node::Kind::String || command->text != entry.command) {
    std::abort();
  }
  const Node* args = member(*server, "args");
  if (!args || args->kind != Node::Kind::Array || args->children.size() != entry.args.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < entry.args.size(); ++i) {
    const Node& arg = args->children[i];
    if (arg.kind != Node::Kind::String || arg.text != entry.args[i]) std::abort();
  }
}

// What a result that the installer would write must hold.
void check_result(const std::optional<std::string>& existing, const std::string& result,
                  const std::string& name, const McpServerEntry& entry) {
  try {
    codex::check_new_text(existing, result, "/home/u/.codex/config.toml", name);
  } catch (const InstallError&) {
    return;
  }
  auto after = read_toml(result);
  if (!after) std::abort();
  check_registers(*after, name, entry);
  if (!codex::server_block_matches(result, name, entry)) std::abort();
  if (!existing) return;
  if (auto before = read_toml(*existing)) {
    if (others(*before, name) != others(*after, name)) std::abort();
  }
}

}  // namespace

// The installer reads TOML in a child that is this program started as a
// reader.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  toml_reader::run_reader_if_asked(*argc, *argv);
  // A reader that stops on a text is an answer here, not a finding, and its
  // report goes nowhere: its sanitizers need not symbolize a stack first,
  // which takes half a second on an idle machine and many on a busy one, and
  // counted against the input that stopped it. This program's own options
  // were read at its start and stay as they are.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* given = std::getenv(name);
    std::string options = given && *given ? std::string(given) + ":" : std::string();
    options += "symbolize=0";
    ::setenv(name, options.c_str(), 1);
  }
  // The first reader starts here, where its start counts against no input.
  toml_reader::read("started = true\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  McpServerEntry entry;
  entry.command = std::string(take_line(rest));
  entry.args = {"-y", std::string(take_line(rest)), "mcp", "server"};
  std::optional<std::string> existing;
  if (!rest.empty() || (size > 0 && data[size - 1] == '\n')) existing = std::string(rest);
  const std::string name = "vorn";

  bool utf8 = util::is_valid_utf8(entry.command) && util::is_valid_utf8(entry.args[1]);
  const std::string block = codex::render_server_block(name, entry);
  if (utf8) {
    auto alone = read_toml(block);
    if (!alone) std::abort();
    check_registers(*alone, name, entry);
  }

  try {
    std::string added = codex::add_server_block(existing, name, entry);
    if (added.size() < block.size() ||
        added.compare(added.size() - block.size(), block.size(), block) != 0) {
      std::abort();
    }
    if (existing) {
      std::string_view kept(added.data(), added.size() - block.size());
      if (kept.empty() || kept.back() != '\n') std::abort();
      kept.remove_suffix(1);
      if (existing->compare(0, kept.size(), kept) != 0) std::abort();
    }
    check_result(existing, added, name, entry);
  } catch (const InstallError&) {
  }

  std::string replaced = codex::replace_server_block(existing, name, entry);
  check_result(existing, replaced, name, entry);
  // Carriage returns stay when the table is only appended and go with the
  // first cut, and with no file at all the table is written alone, without
  // the line feed that separates it from a file's text: replacing again
  // changes nothing in a file with bare line feeds that reads.
  if (existing && replaced.find('\r') == std::string::npos && read_toml(*existing) &&
      read_toml(replaced) &&
      codex::replace_server_block(replaced, name, entry) != replaced) {
    std::abort();
  }
  return 0;
}
