// Debian's nginx serving a folder of the test's making on a free loopback
// port, with a prefix and configuration of its own; ended by its pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "support/device_harness.hpp"
#include "support/temp_dir.hpp"

namespace vorn::test {

struct NginxOptions {
  std::string limit_rate;  // per connection, e.g. "2m"; empty for none
  bool ranges = true;      // false: no byte ranges and no Accept-Ranges
  bool tls = false;        // https with a self-signed certificate no client trusts (certificate())
};

class NginxServer {
 public:
  explicit NginxServer(NginxOptions options = {}) {
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(dir_ / "logs");
    tls_ = options.tls;
    if (tls_) make_certificate();
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      write_config(options);
      const std::string prefix = dir_.path().string();
      const std::string conf = (dir_ / "nginx.conf").string();
      pid_ = ::fork();
      if (pid_ == 0) {
        ::execl("/usr/sbin/nginx", "nginx", "-p", prefix.c_str(), "-c", conf.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (wait_ready()) return;
      stop();
    }
    throw std::runtime_error("nginx did not start; see " + (dir_ / "logs/error.log").string());
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer() { stop(); }

  std::filesystem::path root() const { return dir_ / "www"; }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_) + path;
  }
  // The certificate of a server with `tls`, for a client made to trust it.
  // Beside 127.0.0.1 it names kTlsName, an address of the server for a
  // request through a proxy (none goes to a loopback address).
  std::filesystem::path certificate() const { return dir_ / "cert.pem"; }
  static constexpr std::string_view kTlsName = "files.vorn.invalid";
  std::string named_url(const std::string& path) const {
    return "https://" + std::string(kTlsName) + ":" + std::to_string(port_) + path;
  }
  // The access log's lines ("METHOD path status bytes range", and with
  // `tls` "r" for a resumed TLS session or "." for a full handshake).
  std::string access_log() const { return read_file(dir_ / "logs/access.log"); }
  // How many access-log lines hold `text`. nginx writes its line after the
  // client may already hold the whole reply, so a count that has not reached
  // `expected` yet is read again for a while before it is reported.
  std::size_t requests(const std::string& text, std::size_t expected) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const std::string log = access_log();
      std::size_t n = 0;
      for (std::size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; ++pos) ++n;
      if (n >= expected || std::chrono::steady_clock::now() > deadline) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  void make_certificate() {
    const std::string key = (dir_ / "key.pem").string();
    const std::string cert = (dir_ / "cert.pem").string();
    const std::string san = "subjectAltName=IP:127.0.0.1,DNS:" + std::string(kTlsName);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl("/usr/bin/openssl", "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
              "-subj", "/CN=127.0.0.1", "-addext", san.c_str(), "-days", "1", "-keyout", key.c_str(), "-out",
              cert.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("openssl could not make a test certificate");
    }
  }

  void write_config(const NginxOptions& o) {
    std::ofstream conf(dir_ / "nginx.conf");
    const std::string d = dir_.path().string();
    conf << "worker_processes 1;\ndaemon off;\nmaster_process off;\npid " << d
         << "/nginx.pid;\nerror_log " << d << "/logs/error.log;\n"
         << "events { worker_connections 256; }\nhttp {\n"
         << "  log_format plain '$request_method $uri $status $body_bytes_sent \"$http_range\""
         << (o.tls ? " $ssl_session_reused" : "") << "';\n"
         << "  access_log " << d << "/logs/access.log plain;\n"
         << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << (o.tls ? " ssl" : "") << ";\n    root "
         << root().string() << ";\n";
    if (o.tls) {
      // A cache of its own lets a client resume its TLS session.
      conf << "    ssl_certificate " << d << "/cert.pem;\n    ssl_certificate_key " << d
           << "/key.pem;\n    ssl_session_cache shared:vorn:1m;\n";
    }
    if (!o.limit_rate.empty()) conf << "    limit_rate " << o.limit_rate << ";\n";
    if (!o.ranges) conf << "    max_ranges 0;\n";
    conf << "  }\n}\n";
  }

  bool wait_ready() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  TempDir dir_;
  bool tls_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vorn::test
