// `mcp install` for Codex: the server's table added to or replaced in a
// config.toml text that the user (or anything else) wrote. What the edit
// promises: the user's text before the table survives byte for byte when the
// table is only added; a result that the installer lets through reads as
// TOML, registers exactly the entry asked for and holds everything else of a
// document that read before; replacing it again changes nothing. The input is
// the command line, an argument line, then the file's text (no file when the
// input has only two lines).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "commands/mcp/install/common.hpp"
#include "commands/mcp/install/targets.hpp"
#include "util/utf8.hpp"

using namespace vorn;
using namespace vorn::commands::mcp_install;

namespace {

std::string_view take_line(std::string_view& rest) {
  auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

// The TOML reader stops or misbehaves on some texts that are no TOML; the
// installer keeps them from it, and so does this check of its results.
std::optional<toml::table> read_toml(std::string_view text) {
  if (!codex::safe_for_toml_reader(text)) return std::nullopt;
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The document without the server's table (and without the table of
// servers when nothing else is in it, as adding the server makes one).
toml::table others(toml::table document, const std::string& name) {
  if (auto* servers = document["mcp_servers"].as_table()) {
    servers->erase(name);
    if (servers->empty()) document.erase("mcp_servers");
  }
  return document;
}

void check_registers(const toml::table& document, const std::string& name,
                     const McpServerEntry& entry) {
  auto server = document["mcp_servers"][name];
  if (server["command"].value<std::string>() != entry.command) std::abort();
  const auto* args = server["args"].as_array();
  if (!args || args->size() != entry.args.size()) std::abort();
  for (std::size_t i = 0; i < entry.args.size(); ++i) {
    if ((*args)[i].value<std::string>() != entry.args[i]) std::abort();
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
