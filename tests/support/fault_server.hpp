// A small HTTP/1.1 server in the test process for faults that a real server
// will not produce on demand: answers cut off part way, silence, wrong
// ranges, failures of one request among several. Every connection is closed
// after its one answer. Requests are recorded in arrival order, with the
// time each arrived.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::test {

struct FaultRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
};

struct FaultReply {
  std::string head;  // status line and header lines, each ending in CRLF
  std::string body;
  std::optional<std::size_t> cut_after;    // close after this many body bytes
  std::optional<std::size_t> stall_after;  // then say nothing until the server ends
  std::chrono::milliseconds delay{0};      // before anything is sent
  bool drop = false;                       // close without answering
  // The head goes out exactly as given, with nothing added (no empty line
  // to end it): for heads that are malformed or cut off.
  bool raw_head = false;
  bool endless = false;                    // the body again and again until the client leaves
  // A slow link: after every `pace_bytes` of the body, a pause of `pace_pause`.
  std::size_t pace_bytes = 0;
  std::chrono::milliseconds pace_pause{0};
  // While it reads true, no more of the body is sent: a server the test
  // keeps silent for as long as it likes.
  const std::atomic<bool>* held = nullptr;
};

inline FaultReply reply_with(std::string head, std::string body) {
  FaultReply r;
  r.head = std::move(head);
  r.body = std::move(body);
  return r;
}

// A file served the way a range-capable server serves it, without any
// validator: HEAD with Accept-Ranges and Content-Length, a range as 206,
// else the whole file.
inline FaultReply serve_unversioned_blob(const std::string& blob, const FaultRequest& req) {
  FaultReply r;
  if (req.method == "HEAD") {
    r.head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " +
             std::to_string(blob.size()) + "\r\n";
    return r;
  }
  if (req.range) {
    auto [first, last] = *req.range;
    last = std::min<std::uint64_t>(last, blob.size() - 1);
    r.body = blob.substr(first, last - first + 1);
    r.head = "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Range: bytes " +
             std::to_string(first) + "-" + std::to_string(last) + "/" +
             std::to_string(blob.size()) + "\r\nContent-Length: " + std::to_string(r.body.size()) +
             "\r\n";
  } else {
    r.body = blob;
    r.head = "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: " +
             std::to_string(blob.size()) + "\r\n";
  }
  return r;
}

// The strong ETag serve_blob gives a file: its length and a digest of its
// ends, so that a large file is not read whole for every request.
inline std::string blob_etag(const std::string& blob) {
  constexpr std::size_t kEnd = 65536;
  const std::string_view all = blob;
  const std::size_t head = std::hash<std::string_view>{}(all.substr(0, kEnd));
  const std::size_t tail = std::hash<std::string_view>{}(all.substr(all.size() - std::min(all.size(), kEnd)));
  return "\"" + std::to_string(blob.size()) + "-" + std::to_string(head ^ (tail << 1)) + "\"";
}

// A file served the way a range-capable server serves it: HEAD with
// Accept-Ranges and Content-Length, a range as 206, else the whole file;
// every answer names the file's version with its ETag, as web servers do.
inline FaultReply serve_blob(const std::string& blob, const FaultRequest& req) {
  FaultReply r = serve_unversioned_blob(blob, req);
  r.head += "ETag: " + blob_etag(blob) + "\r\n";
  return r;
}

class FaultServer {
 public:
  using Handler = std::function<FaultReply(const FaultRequest&)>;

  explicit FaultServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("fault server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;
  ~FaultServer() {
    stop_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<FaultRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // When each request of requests() arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  // Ends every answer that is being sent now, the rest of its body unsent,
  // as a server does that gave up waiting for its client; answers begun
  // later are sent as usual. Returns once those connections are closed.
  void end_open_answers() {
    std::unique_lock lock(mutex_);
    end_below_ = next_answer_;
    closed_.wait_for(lock, std::chrono::seconds(10), [&] {
      return std::none_of(open_.begin(), open_.end(), [&](std::uint64_t a) { return a < end_below_; });
    });
  }

  // Requests other than HEAD, in arrival order.
  std::vector<FaultRequest> gets() const {
    std::vector<FaultRequest> out;
    for (auto& r : requests()) {
      if (r.method != "HEAD") out.push_back(r);
    }
    return out;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  bool wait_or_stop(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (stop_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stop_;
  }

  static bool send_all(int c, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Whether answer `serial` is to end now.
  bool ended(std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    return serial < end_below_;
  }

  void serve(int c) {
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(mutex_);
      serial = next_answer_++;
      open_.push_back(serial);
    }
    serve_answer(c, serial);
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
    std::lock_guard lock(mutex_);
    open_.erase(std::find(open_.begin(), open_.end(), serial));
    closed_.notify_all();
  }

  void serve_answer(int c, std::uint64_t serial) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    FaultRequest req = parse(in);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      arrivals_.push_back(std::chrono::steady_clock::now());
    }
    FaultReply reply = handler_(req);
    if (wait_or_stop(reply.delay) && !reply.drop) {
      std::string head = reply.raw_head ? reply.head : reply.head + "Connection: close\r\n\r\n";
      std::string_view body = reply.body;
      std::size_t limit = body.size();
      if (reply.cut_after) limit = std::min(limit, *reply.cut_after);
      if (reply.stall_after) limit = std::min(limit, *reply.stall_after);
      bool sent = send_all(c, head);
      std::string_view rest = body.substr(0, limit);
      const std::size_t step = reply.pace_bytes > 0 ? reply.pace_bytes : rest.size();
      while (sent && !rest.empty()) {
        while (reply.held && reply.held->load() && !ended(serial) && wait_or_stop(std::chrono::milliseconds(5))) {
        }
        if (ended(serial)) return;
        sent = send_all(c, rest.substr(0, step));
        rest.remove_prefix(std::min(step, rest.size()));
        if (sent && !rest.empty() && reply.pace_pause.count() > 0) sent = wait_or_stop(reply.pace_pause);
      }
      while (sent && reply.endless && !body.empty() && !stop_) sent = send_all(c, body);
      if (sent && reply.stall_after) {
        while (wait_or_stop(std::chrono::milliseconds(50))) {
        }
      }
    }
  }

  static FaultRequest parse(const std::string& in) {
    FaultRequest r;
    auto line_end = in.find("\r\n");
    std::string first = in.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 != std::string::npos) r.method = first.substr(0, sp1);
    if (sp2 != std::string::npos) r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? in.size() : line_end + 2;
    while (pos < in.size()) {
      auto end = in.find("\r\n", pos);
      if (end == std::string::npos || end == pos) break;
      std::string line = in.substr(pos, end - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
      }
      pos = end + 2;
    }
    if (auto it = r.headers.find("range"); it != r.headers.end()) {
      const std::string& v = it->second;  // bytes=A-B
      auto eq = v.find('=');
      auto dash = v.find('-');
      if (eq != std::string::npos && dash != std::string::npos) {
        r.range = std::make_pair(std::stoull(v.substr(eq + 1, dash - eq - 1)),
                                 std::stoull(v.substr(dash + 1)));
      }
    }
    return r;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<FaultRequest> requests_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  // Answers are numbered as their connections come; those below end_below_
  // are ended (end_open_answers).
  std::uint64_t next_answer_ = 0;
  std::uint64_t end_below_ = 0;
  std::vector<std::uint64_t> open_;
  std::condition_variable closed_;
};

}  // namespace vorn::test
