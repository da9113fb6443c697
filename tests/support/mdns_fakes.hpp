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

#include "adb/wire/error.hpp"
#include "adb/wire/mdns.hpp"

namespace vorn::test {

// Builds responses; a name's longest suffix written before is a pointer to
// it, as real responders compress names.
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
    // One more answer, in the 16-bit count.
    const auto count = static_cast<std::uint16_t>(
        (static_cast<unsigned char>(out_[6]) << 8 | static_cast<unsigned char>(out_[7])) + 1);
    out_[6] = static_cast<char>(count >> 8);
    out_[7] = static_cast<char>(count & 0xff);
    return *this;
  }
  // Writes `name` at the end of `d`, where it sits at offset `at` of the message.
  void name_at(std::string& d, const std::string& name, std::size_t at) {
    const std::size_t start = d.size();
    std::string_view rest = name;
    while (!rest.empty() && rest != ".") {
      if (auto it = seen_.find(std::string(rest)); it != seen_.end()) {
        d += static_cast<char>(0xc0 | (it->second >> 8));
        d += static_cast<char>(it->second & 0xff);
        return;
      }
      const std::size_t here = at + (d.size() - start);
      if (here < 0x4000) seen_[std::string(rest)] = here;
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

// Answers each query through a function; remembers every question asked and
// the size of every query. A query larger than UDP carries fails as the
// kernel fails it, and so does one `refuse` picks.
class FakeMdnsNetwork : public adb::wire::MdnsTransport {
 public:
  static constexpr std::size_t kUdpMax = 65507;

  std::function<std::vector<std::string>(const adb::wire::DnsMessage&)> responder;
  std::function<bool(const adb::wire::DnsMessage&)> refuse;
  std::vector<adb::wire::DnsQuestion> asked;
  std::vector<std::size_t> sizes;
  void send(std::string_view packet) override {
    if (packet.size() > kUdpMax) {
      throw adb::wire::WireError(adb::wire::WireErrorKind::Io, "Message too long");
    }
    auto query = adb::wire::parse_dns_message(packet);
    if (refuse && refuse(query)) {
      throw adb::wire::WireError(adb::wire::WireErrorKind::Io, "Network is unreachable");
    }
    sizes.push_back(packet.size());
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
