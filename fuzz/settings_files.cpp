// Files that other programs (or other runs) write and this program reads
// back: the machine's consent record, the headsets' certificate pins and the
// assistants' settings files that `mcp install` edits (plain JSON, or JSON
// with comments as editors keep it). The first byte picks the file; the rest
// is its text. Each reader is driven as the program
// drives it: the consent record is read, asked its questions and written
// back (and must read back the same); the pins file is checked and pinned;
// an assistant's file is read, matched, changed, shown as a change and
// written back (and the written text, also in the file's own layout, must
// read back as the changed file).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "ble/certificate_pins.hpp"
#include "commands/mcp_install/common.hpp"
#include "commands/mcp_install/targets.hpp"
#include "machine_consent/consent.hpp"
#include "util/error.hpp"

using namespace vorn;
namespace install = vorn::commands::mcp_install;

namespace {

// A folder of the process's own, removed with everything in it when the
// process ends: by the destructor of the object that holds its path, so that
// the path is still there to remove.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

const std::filesystem::path& scratch() {
  static const Scratch folder;
  return folder.dir();
}

std::filesystem::path write_scratch(const char* name, std::string_view text) {
  auto path = scratch() / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
  return path;
}

void consent(std::string_view text) {
  const auto record = machine_consent::parse_consent_file(text);
  machine_consent::is_opted_in(record);
  machine_consent::consent_prompt_needed(record, 0);
  machine_consent::consent_prompt_needed(record, machine_consent::now_millis());
  if (machine_consent::parse_consent_file(machine_consent::serialize_consent_file(record)) !=
      record) {
    std::abort();
  }
}

void pins(std::string_view text) {
  const auto path = write_scratch("ble-pins.json", text);
  try {
    ble::check_certificate_pin(path, "HS9", "certificate");
  } catch (const ble::CertificatePinError&) {
  }
  ble::check_certificate_pin(path, "HS9", "certificate");
}

void assistant_file(std::string_view text, bool force, util::JsonSyntax syntax) {
  // Numbers travel through the document behind a marker that holds a random
  // id of the process, which no file can know; the fuzzer can, as it sees the
  // reader's comparisons, and a text holding the marker is no fault.
  if (text.find("vorn-number-") != std::string_view::npos) return;
  const install::McpServerEntry entry{"/opt/vorn/bin/vorn", {"mcp", "server"}, {{"A", "b"}}};
  const auto path = write_scratch("settings.json", text);
  std::ostringstream out;
  std::istringstream in;
  install::Console console{out, in};
  install::CommonInstallArgs args;
  args.dry_run = true;
  args.force = force;
  install::JsonInstall target = install::mcp_servers_install("Fuzz", path, "vorn", entry);
  target.syntax = syntax;
  install::run_json_install(console, target, args);

  const install::Json document =
      install::read_config(install::ConfigReader::Settings, path, syntax);
  install::zed::server_matches(document, "vorn", entry);
  const auto opencode = install::to_opencode_entry(entry);
  install::opencode_entry_matches(document, "vorn", opencode);
  for (const auto& changed : {install::upsert_mcp_server(document, "vorn", entry, force, path),
                              install::upsert_opencode_server(document, "vorn", opencode, force, path)}) {
    const std::string written = install::pretty_json(changed);
    if (install::parse_sorted_json(written) != changed) std::abort();
    if (install::pretty_json(install::parse_sorted_json(written)) != written) std::abort();
    // What the install writes over the file: its layout (its comments too),
    // the same document.
    if (install::parse_sorted_json(install::updated_config_text(text, changed, syntax), syntax) !=
        changed) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    constexpr auto kStrict = util::JsonSyntax::Strict;
    constexpr auto kComments = util::JsonSyntax::WithComments;
    switch (data[0] % 6) {
      case 0: consent(text); break;
      case 1: pins(text); break;
      case 2: assistant_file(text, false, kStrict); break;
      case 3: assistant_file(text, true, kStrict); break;
      case 4: assistant_file(text, false, kComments); break;
      case 5: assistant_file(text, true, kComments); break;
    }
  } catch (const Error&) {
  }
  return 0;
}
