// Stand-ins for an mDNS network: answers built the way responders write them,
// and a network that answers each question through a function.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "adb/wire/mdns.hpp"

namespace vorn::test {

// Builds responses; repeated names are written as pointers to their first
// occurrence, as real responders do.
class DnsResponse {
 public:
  DnsResponse() { out_ = std::string("\0\0\x84\0\0\0\0\0\0\0\0\0", 12); }
  DnsResponse& ptr(const std::string& name, const std::string& target, std::uint32_t ttl = 120) {
    return record(name, adb::wire::kDnsPtr, ttl,
                  [&](std::string& d, std::size_t at) { name_at(d, target, at); });
  }
  DnsResponse& srv(const std::string& name, const std::string& host, std::uint16_t port) {
    return record(name, adb::wire::kDnsSrv, 120, [&](std::string& d, std::size_t at) {
      d += std::string("\0\0\0\0", 4);
      d += static_cast<char>(port >> 8);
      d += static_cast<char>(port & 0xff);
      name_at(d, host, at + 6);
    });
  }
  DnsResponse& a(const std::string& name, const char* ip) {
    return record(name, adb::wire::kDnsA, 120, [&](std::string& d, std::size_t) {
      in_addr v4;
      ::inet_pton(AF_INET, ip, &v4);
      d.append(reinterpret_cast<char*>(&v4), 4);
    });
  }
  DnsResponse& aaaa(const std::string& name, const char* ip) {
    return record(name, adb::wire::kDnsAaaa, 120, [&](std::string& d, std::size_t) {
      in6_addr v6;
      ::inet_pton(AF_INET6, ip, &v6);
      d.append(reinterpret_cast<char*>(&v6), 16);
    });
  }
  DnsResponse& txt(const std::string& name) {
    return record(name, adb::wire::kDnsTxt, 120,
                  [](std::string& d, std::size_t) { d += "\x05v=1.0"; });
  }
  std::string bytes() const { return out_; }

 private:
  template <typename F>
  DnsResponse& record(const std::string& name, std::uint16_t type, std::uint32_t ttl, F data) {
    name_at(out_, name, out_.size());
    out_ += static_cast<char>(type >> 8);
    out_ += static_cast<char>(type & 0xff);
    out_ += std::string("\x80\x01", 2);  // IN with the cache-flush bit
    for (int s = 24; s >= 0; s -= 8) out_ += static_cast<char>((ttl >> s) & 0xff);
    auto length_at = out_.size();
    out_ += std::string(2, '\0');
    std::string d;
    data(d, length_at + 2);
    out_[length_at] = static_cast<char>(d.size() >> 8);
    out_[length_at + 1] = static_cast<char>(d.size() & 0xff);
    out_ += d;
    out_[7] = static_cast<char>(out_[7] + 1);  // one more answer
    return *this;
  }
  // Writes `name` into `d` (which will sit at offset `at` of the message).
  void name_at(std::string& d, const std::string& name, std::size_t at) {
    if (auto it = seen_.find(name); it != seen_.end()) {
      d += static_cast<char>(0xc0 | (it->second >> 8));
      d += static_cast<char>(it->second & 0xff);
      return;
    }
    seen_[name] = at;
    std::string_view rest = name;
    while (!rest.empty()) {
      auto dot = rest.find('.');
      auto label = rest.substr(0, dot);
      if (!label.empty()) {
        d += static_cast<char>(label.size());
        d += label;
      }
      rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    d += '\0';
  }
  std::string out_;
  std::map<std::string, std::size_t> seen_;
};

// Answers each query through a function; remembers every question asked.
class FakeMdnsNetwork : public adb::wire::MdnsTransport {
 public:
  std::function<std::vector<std::string>(const adb::wire::DnsMessage&)> responder;
  std::vector<adb::wire::DnsQuestion> asked;
  void send(std::string_view packet) override {
    auto query = adb::wire::parse_dns_message(packet);
    for (auto& q : query.questions) asked.push_back(q);
    for (auto& r : responder(query)) pending_.push_back(r);
  }
  std::optional<std::string> receive(std::chrono::milliseconds timeout) override {
    if (pending_.empty()) {
      std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(20)));
      return std::nullopt;
    }
    auto p = pending_.front();
    pending_.pop_front();
    return p;
  }

 private:
  std::deque<std::string> pending_;
};

}  // namespace vorn::test
