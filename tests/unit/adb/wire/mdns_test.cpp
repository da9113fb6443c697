// The one-shot mDNS querier: resolution from one full answer or through
// follow-up questions, robustness against garbled or leaving answers, and the
// UDP transport against a responder on loopback (never the real group).
#include "adb/wire/mdns.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <thread>

#include "adb/wire/error.hpp"
#include "error_of.hpp"
#include "wire_testing.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;
using namespace std::chrono_literals;

namespace {

// Builds responses; repeated names are written as pointers to their first
// occurrence, as real responders do.
class Response {
 public:
  Response() { out_ = std::string("\0\0\x84\0\0\0\0\0\0\0\0\0", 12); }
  Response& ptr(const std::string& name, const std::string& target, std::uint32_t ttl = 120) {
    return record(name, kDnsPtr, ttl,
                  [&](std::string& d, std::size_t at) { name_at(d, target, at); });
  }
  Response& srv(const std::string& name, const std::string& host, std::uint16_t port) {
    return record(name, kDnsSrv, 120, [&](std::string& d, std::size_t at) {
      d += std::string("\0\0\0\0", 4);
      d += static_cast<char>(port >> 8);
      d += static_cast<char>(port & 0xff);
      name_at(d, host, at + 6);
    });
  }
  Response& a(const std::string& name, const char* ip) {
    return record(name, kDnsA, 120, [&](std::string& d, std::size_t) {
      in_addr v4;
      ::inet_pton(AF_INET, ip, &v4);
      d.append(reinterpret_cast<char*>(&v4), 4);
    });
  }
  Response& aaaa(const std::string& name, const char* ip) {
    return record(name, kDnsAaaa, 120, [&](std::string& d, std::size_t) {
      in6_addr v6;
      ::inet_pton(AF_INET6, ip, &v6);
      d.append(reinterpret_cast<char*>(&v6), 16);
    });
  }
  Response& txt(const std::string& name) {
    return record(name, kDnsTxt, 120, [](std::string& d, std::size_t) { d += "\x05v=1.0"; });
  }
  std::string bytes() const { return out_; }

 private:
  template <typename F>
  Response& record(const std::string& name, std::uint16_t type, std::uint32_t ttl, F data) {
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

const std::string kType = "_adb-tls-connect._tcp.local.";
const std::string kInstance = "adb-PEL123-x1y2._adb-tls-connect._tcp.local.";

// Answers each query through a function; remembers every question asked.
class FakeNetwork : public MdnsTransport {
 public:
  std::function<std::vector<std::string>(const DnsMessage&)> responder;
  std::vector<DnsQuestion> asked;
  void send(std::string_view packet) override {
    auto query = parse_dns_message(packet);
    for (auto& q : query.questions) asked.push_back(q);
    for (auto& r : responder(query)) pending_.push_back(r);
  }
  std::optional<std::string> receive(std::chrono::milliseconds timeout) override {
    if (pending_.empty()) {
      std::this_thread::sleep_for(std::min(timeout, 20ms));
      return std::nullopt;
    }
    auto p = pending_.front();
    pending_.pop_front();
    return p;
  }

 private:
  std::deque<std::string> pending_;
};

TEST(Mdns, ResolvesAServiceFromOneFullAnswer) {
  FakeNetwork net;
  net.responder = [](const DnsMessage&) {
    return std::vector<std::string>{Response()
                                        .ptr(kType, kInstance)
                                        .srv(kInstance, "Pelinor.local.", 37117)
                                        .txt(kInstance)
                                        .a("Pelinor.local.", "192.168.1.20")
                                        .aaaa("Pelinor.local.", "fe80::1")
                                        .bytes()};
  };
  std::vector<std::string> seen;
  auto found = browse_mdns(net, kAdbTlsConnectService, 100ms,
                           [&](const MdnsService& s) { seen.push_back(s.instance); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instance, "adb-pel123-x1y2._adb-tls-connect._tcp.local.");
  EXPECT_EQ(found[0].host, "pelinor.local.");
  EXPECT_EQ(found[0].port, 37117);
  EXPECT_EQ(found[0].addresses, (std::vector<std::string>{"192.168.1.20", "fe80::1"}));
  EXPECT_EQ(seen, std::vector<std::string>{found[0].instance});
  ASSERT_EQ(net.asked.size(), 1u);
  EXPECT_EQ(net.asked[0].name, kType);
  EXPECT_EQ(net.asked[0].type, kDnsPtr);
}

TEST(Mdns, AsksForWhatAnAnswerLeftOut) {
  FakeNetwork net;
  net.responder = [](const DnsMessage& q) {
    Response r;
    for (auto& question : q.questions) {
      if (question.type == kDnsPtr) r.ptr(kType, kInstance);
      if (question.type == kDnsSrv) r.srv(kInstance, "h.local.", 40000);
      if (question.type == kDnsA) r.a("h.local.", "10.1.2.3");
    }
    return std::vector<std::string>{r.bytes()};
  };
  auto found = browse_mdns(net, kAdbTlsConnectService, 150ms);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].addresses, std::vector<std::string>{"10.1.2.3"});
  std::vector<std::pair<std::string, int>> asked;
  for (auto& q : net.asked) asked.emplace_back(q.name, q.type);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{
                       {kType, kDnsPtr},
                       {"adb-pel123-x1y2._adb-tls-connect._tcp.local.", kDnsSrv},
                       {"h.local.", kDnsA},
                       {"h.local.", kDnsAaaa}}));
}

TEST(Mdns, IgnoresGarbledQueriesAndLeavingServices) {
  FakeNetwork net;
  net.responder = [](const DnsMessage&) {
    std::string query_from_someone_else = encode_dns_query({{kType, kDnsPtr}});
    return std::vector<std::string>{
        "\x01\x02garbage", query_from_someone_else,
        Response().ptr(kType, "gone._adb-tls-connect._tcp.local.", 0).bytes()};
  };
  EXPECT_TRUE(browse_mdns(net, kAdbTlsConnectService, 80ms).empty());
}

TEST(Mdns, MalformedMessagesAreProtocolErrors) {
  std::string loop("\0\0\x84\0\0\0\0\x01\0\0\0\0\xc0\x0c", 14);
  std::string truncated = Response().a("h.local.", "1.2.3.4").bytes();
  truncated.resize(truncated.size() - 2);
  for (auto& bad : {loop, truncated}) {
    EXPECT_EQ(error_of([&] { parse_dns_message(bad); }).kind(), WireErrorKind::Protocol);
  }
}

TEST(Mdns, TheUdpTransportAsksAndHearsTheResponderDirectly) {
  std::uint16_t port = 0;
  int responder = bind_loopback(SOCK_DGRAM, port);
  std::jthread answer([&] {
    char buf[1500];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    auto n =
        ::recvfrom(responder, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    auto q = parse_dns_message(std::string_view(buf, static_cast<std::size_t>(n)));
    if (q.questions.size() != 1 || q.questions[0].name != kType) return;
    auto r = Response()
                 .ptr(kType, kInstance)
                 .srv(kInstance, "h.local.", 5555)
                 .a("h.local.", "127.0.0.9")
                 .bytes();
    ::sendto(responder, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  });
  auto transport = open_mdns_transport(loopback(port));
  auto found = browse_mdns(*transport, kAdbTlsConnectService, 300ms);
  answer.join();
  ::close(responder);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].addresses, std::vector<std::string>{"127.0.0.9"});
}

}  // namespace
