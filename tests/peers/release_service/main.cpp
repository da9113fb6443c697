// A loopback fake of the maker's release service, answering from files that
// the test writes under the root folder:
//
//   POST /graphql                    the reply in graphql/<variables.id>.json
//                                    (status in graphql/<id>.status, else
//                                    200); 404 when there is no reply file
//   GET  /sparkle-updates/<id>/      the feed in appcast/<id>.xml (status in
//                                    appcast/<id>.status); with
//                                    appcast/<id>.silent it never answers
//   GET  /files/<name>               the bytes of files/<name>, with a
//                                    Content-Disposition naming <name>
//
// Started with "--log FILE --root DIR"; binds 127.0.0.1 on a free port,
// prints "PORT <n>" and serves until standard input closes. Every request is
// appended to the log as one JSON line {"method","path","headers","body"}
// (header names lower case).
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include <nlohmann/json.hpp>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::mutex log_mutex;
std::string log_path;
fs::path root;
std::atomic<bool> stopping{false};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void record(const httplib::Request& req) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    auto n = lower(name);
    if (n.rfind("remote_", 0) == 0 || n.rfind("local_", 0) == 0) continue;
    headers[n] = value;
  }
  std::lock_guard lock(log_mutex);
  std::ofstream out(log_path, std::ios::app);
  out << json{{"method", req.method}, {"path", req.path}, {"headers", headers}, {"body", req.body}}.dump()
      << "\n";
}

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A plain name: no folder may be reached through it.
bool plain(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

void answer_from(const fs::path& dir, const std::string& name, const char* ext, const char* type,
                 httplib::Response& res) {
  auto body = plain(name) ? slurp(dir / (name + ext)) : std::nullopt;
  if (!body) {
    res.status = 404;
    return;
  }
  auto status = slurp(dir / (name + ".status"));
  res.status = status ? std::stoi(*status) : 200;
  res.set_content(*body, type);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--log") log_path = argv[++i];
    if (a == "--root") root = argv[++i];
  }
  httplib::Server server;
  server.Post("/graphql", [](const httplib::Request& req, httplib::Response& res) {
    record(req);
    json body = json::parse(req.body, nullptr, false);
    std::string id;
    if (body.is_object() && body["variables"].is_object() && body["variables"]["id"].is_string()) {
      id = body["variables"]["id"].get<std::string>();
    }
    answer_from(root / "graphql", id, ".json", "application/json", res);
  });
  server.Get(R"(/sparkle-updates/([^/]+)/)", [](const httplib::Request& req, httplib::Response& res) {
    record(req);
    const std::string id = req.matches[1];
    if (plain(id) && fs::exists(root / "appcast" / (id + ".silent"))) {
      while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    answer_from(root / "appcast", id, ".xml", "application/xml", res);
  });
  server.Get(R"(/files/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // Named as release hosts name their builds, whatever the address.
    answer_from(root / "files", req.matches[1], "", "application/octet-stream", res);
    res.set_header("Content-Disposition", "attachment; filename=\"" + std::string(req.matches[1]) + "\"");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::cout << "PORT " << port << std::endl;
  std::thread serve([&] { server.listen_after_bind(); });
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  stopping = true;
  server.stop();
  serve.join();
  return 0;
}
