// Test helpers for the telemetry libraries: a loopback stand-in for the
// logging and consent services, and the log lines a test produced.
#pragma once

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace vorn::test {

struct FakeReply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  FakeReply(int status = 200, std::string body = {}, std::chrono::milliseconds delay = {},
            Headers headers = {})
      : status(status), body(std::move(body)), delay(delay), headers(std::move(headers)) {}
  int status;
  std::string body;
  std::chrono::milliseconds delay;
  Headers headers;
};

// Answers every request from a script of replies (the last one repeats) and
// keeps what it was sent.
class FakeService {
 public:
  using Reply = FakeReply;
  struct Received {
    std::string method;
    std::string target;  // path and query
    std::string body;
    std::string authorization;
    std::string content_type;
  };

  explicit FakeService(std::vector<Reply> script = std::vector<Reply>{Reply{200, "{}"}})
      : script_(std::move(script)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        std::string target = req.path;
        if (!req.params.empty()) target = req.target;
        received_.push_back({req.method, target, req.body, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type")});
        reply = script_.size() > 1 ? script_.front() : script_.back();
        if (script_.size() > 1) script_.erase(script_.begin());
      }
      auto until = std::chrono::steady_clock::now() + reply.delay;
      while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.status = reply.status;
      for (const auto& [name, value] : reply.headers) res.set_header(name, value);
      res.set_content(reply.body, "application/json");
    };
    server_.set_keep_alive_max_count(1);
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;
  ~FakeService() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  httplib::Server server_;
  mutable std::mutex mutex_;
  std::vector<Reply> script_;
  std::vector<Received> received_;
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

// A loopback address where nothing listens: a port taken and given back
// without listening, so a connection is refused at once.
inline std::string refused_url(const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// The process's log, written to a file at TRACE level; lines() gives those
// written since this object was made. Installs the writer on first use, so
// it only works in a test process whose tests leave the writer to it. The
// file's folder goes when the process ends.
class LogLines {
 public:
  LogLines() {
    static const TempDir dir;
    static const bool installed = [] {
      if (!log::installed()) {
        log::Config config;
        config.filter.default_level = log::Level::Trace;
        config.destination = log::Destination::File;
        config.file_descriptor = platform::open_for_appending(dir.path() / "log.txt", 0600).release();
        log::install(config);
      }
      return true;
    }();
    (void)installed;
    file_ = dir.path() / "log.txt";
    start_ = std::filesystem::exists(file_) ? std::filesystem::file_size(file_) : 0;
  }
  bool available() const { return std::filesystem::exists(file_); }

  // Each line without its time stamp: "LEVEL message".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = read_file(file_).substr(start_);
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      auto space = line.find(' ');
      if (space == std::string::npos) continue;
      std::string rest = line.substr(space + 1);
      while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
      out.push_back(rest);
    }
    return out;
  }
  // The lines that begin with `prefix` ("WARN Upload failed").
  std::vector<std::string> matching(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  std::filesystem::path file_;
  std::uintmax_t start_ = 0;
};

// The umask of most systems, for as long as the object lives: what the
// telemetry files get must not depend on it.
class LooseUmask {
 public:
  LooseUmask() : old_(::umask(022)) {}
  ~LooseUmask() { ::umask(old_); }
  LooseUmask(const LooseUmask&) = delete;
  LooseUmask& operator=(const LooseUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of a path (not following a link), or -1 when missing.
inline int mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace vorn::test
