// The fake release service (tests/peers/release_service) for one test, with
// its answers written as files, and the stand-ins of the platform installer
// programs: shell scripts on a private PATH that log each call's arguments
// and answer as the test's environment tells them.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/web_peer.hpp"

namespace vorn::test {

class ReleasePeer {
 public:
  ReleasePeer() : peer_(VORN_RELEASE_PEER, {"--root", root_.path().string()}) {}

  std::string origin() const { return peer_.origin(); }
  std::string feed_base() const { return peer_.url("/sparkle-updates/"); }
  std::string file_url(const std::string& name) const { return peer_.url("/files/" + name); }

  void graphql(const std::string& app_id, const std::string& reply, int status = 200) {
    answer("graphql", app_id + ".json", reply, status, app_id);
  }
  void feed(const std::string& app_id, const std::string& xml, int status = 200) {
    answer("appcast", app_id + ".xml", xml, status, app_id);
  }
  void silent_feed(const std::string& app_id) { write_file(root_ / "appcast" / (app_id + ".silent"), ""); }
  void file(const std::string& name, const std::string& bytes) { write_file(root_ / "files" / name, bytes); }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : peer_.requests()) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  void answer(const char* dir, const std::string& name, const std::string& body, int status,
              const std::string& id) {
    write_file(root_ / dir / name, body);
    const auto status_file = root_ / dir / (id + ".status");
    std::error_code ec;
    std::filesystem::remove(status_file, ec);
    if (status != 200) write_file(status_file, std::to_string(status));
  }

  TempDir root_;
  WebPeer peer_;
};

// A feed of one item, as the release host writes it.
inline std::string appcast_feed(const std::string& version, const std::string& url) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
         "xmlns:sparkle=\"http://feeds.example.invalid/xml-namespaces/sparkle\">\n<channel>\n<item>\n"
         "<title>Version " + version + "</title>\n<enclosure url=\"" + url + "\" sparkle:version=\"" + version +
         "\" length=\"1\" type=\"application/octet-stream\"/>\n</item>\n</channel>\n</rss>\n";
}

// Stand-in programs in a private folder that goes first on PATH. Each logs
// one line per call: its name, then every argument in square brackets.
class StandIns {
 public:
  StandIns() { std::filesystem::create_directories(bin()); }

  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path log() const { return dir_ / "calls.log"; }
  std::string path_value() const { return bin().string() + ":/usr/bin:/bin"; }

  // `body` is shell script run after the call was logged.
  std::filesystem::path add(const std::string& name, const std::string& body) const {
    return script(bin() / name, name, body);
  }
  std::filesystem::path script(const std::filesystem::path& path, const std::string& name,
                               const std::string& body) const {
    write_file(path, "#!/bin/sh\n{ printf '%s' '" + name + "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                     "printf '\\n'; } >> '" + log().string() + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file_if_any());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string read_file_if_any() const {
    std::error_code ec;
    return std::filesystem::exists(log(), ec) ? read_file(log()) : std::string();
  }

  TempDir dir_;
};

}  // namespace vorn::test
