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

#include <fmt/format.h>

#include "adb/wire/error.hpp"
#include "error_of.hpp"
#include "support/mdns_fakes.hpp"
#include "wire_testing.hpp"

using namespace vorn::adb::wire;
using namespace vorn::adb::wire::testing;
using namespace std::chrono_literals;
using vorn::test::DnsResponse;
using vorn::test::FakeMdnsNetwork;

namespace {

// Drives browse_mdns over FakeMdnsNetwork, whose `responder` turns each query into the datagrams
// that come back, while `asked` and `sizes` record what was sent. The browsing tests begin with a
// PTR question for kType; the instance it yields leads to an SRV question, and the host named
// there to address questions. The parser is also fed broken messages directly, and the last test
// replaces the fake with a real socket and a thread that answers once.
const std::string kType = "_adb-tls-connect._tcp.local.";
// The capitals are deliberate: answers carry this spelling, while results and follow-up questions
// are expected in lower case.
const std::string kInstance = "adb-PEL123-x1y2._adb-tls-connect._tcp.local.";

TEST(Mdns, ResolvesAServiceFromOneFullAnswer) {
  FakeMdnsNetwork net;
  // The query is ignored: one datagram carries the PTR, SRV, TXT and both address records, so
  // nothing is left to ask.
  net.responder = [](const DnsMessage&) {
    return std::vector<std::string>{DnsResponse()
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
  // Addresses of both families share one list, here in the order the answer gave them.
  EXPECT_EQ(found[0].addresses, (std::vector<std::string>{"192.168.1.20", "fe80::1"}));
  EXPECT_EQ(seen, std::vector<std::string>{found[0].instance});
  // Exactly one question went out; a second would mean the browse asked again for something it had
  // already been told.
  ASSERT_EQ(net.asked.size(), 1u);
  EXPECT_EQ(net.asked[0].name, kType);
  EXPECT_EQ(net.asked[0].type, kDnsPtr);
}

TEST(Mdns, AsksForWhatAnAnswerLeftOut) {
  FakeMdnsNetwork net;
  // Each record is given only when its type is asked for, so the browse has to walk from PTR to
  // SRV to address by itself. AAAA questions get no record.
  net.responder = [](const DnsMessage& q) {
    DnsResponse r;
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
  // Flattened to pairs so the whole sequence is compared at once. Both address types are asked for
  // the host, no TXT question is sent, and the missing AAAA record does not keep the service from
  // being listed.
  std::vector<std::pair<std::string, int>> asked;
  for (auto& q : net.asked) asked.emplace_back(q.name, q.type);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{
                       {kType, kDnsPtr},
                       {"adb-pel123-x1y2._adb-tls-connect._tcp.local.", kDnsSrv},
                       {"h.local.", kDnsA},
                       {"h.local.", kDnsAaaa}}));
}

TEST(Mdns, IgnoresGarbledQueriesAndLeavingServices) {
  FakeMdnsNetwork net;
  // Three datagrams that must add nothing: 9 bytes, too short for the 12-byte DNS header; a
  // question where an answer is expected; and a PTR with a lifetime of 0, which in mDNS announces
  // that a service is leaving.
  net.responder = [](const DnsMessage&) {
    std::string query_from_someone_else = encode_dns_query({{kType, kDnsPtr}});
    return std::vector<std::string>{
        "\x01\x02garbage", query_from_someone_else,
        DnsResponse().ptr(kType, "gone._adb-tls-connect._tcp.local.", 0).bytes()};
  };
  EXPECT_TRUE(browse_mdns(net, kAdbTlsConnectService, 80ms).empty());
}

// A responder floods the browse with one answer beside a headset answering in
// the same window: every query still fits in one Ethernet frame (1472 bytes of
// UDP over IPv4), and the headset is listed, also when one of its follow-ups
// cannot be sent.
TEST(Mdns, OneAnswerNeitherEndsTheBrowseNorSwellsAQuery) {
  const std::string headset = "adb-pel123-x1y2._adb-tls-connect._tcp.local.";
  // Names that share a long tail: written once in an answer, whole in each
  // question asked about them (about 208 bytes a question).
  const std::string tail = fmt::format("{0}.{0}.{0}._adb-tls-connect._tcp.local.", std::string(55, 'x'));
  // The padded number keeps the names equally long. One takes 203 bytes on the wire, within the
  // DNS limit of 255, and its question 4 more for type and class.
  auto spam = [&](int i) { return fmt::format("i{:04}.{}", i, tail); };
  // Only PTR records, so each instance still needs its SRV question. At 207 bytes each, 400
  // questions make 82800 bytes, more than a UDP datagram holds; 300 make 62100, which fits a
  // datagram but not a frame.
  auto instances = [&](int n) {
    DnsResponse r;
    for (int i = 0; i < n; ++i) r.ptr(kType, spam(i));
    return r.bytes();
  };
  // The SRV records come along, so what is left to ask is addresses. A and AAAA questions for h0
  // to h149 come to about 4580 bytes, again too much for one query.
  auto hosts = [&](int n) {
    DnsResponse r;
    for (int i = 0; i < n; ++i) r.ptr(kType, spam(i)).srv(spam(i), fmt::format("h{}.local.", i), 40000);
    return r.bytes();
  };
  struct Case {
    const char* name;
    std::string flood;
    // The headset's answers to the first query.
    int answers;
    // Follow-ups for the headset the network refuses.
    int refused;
  };
  const Case cases[] = {
      {"400 instances: a query past what UDP carries", instances(400), 1, 0},
      {"300 instances: a query the network would cut into fragments", instances(300), 1, 0},
      {"the hosts of 150 instances", hosts(150), 1, 0},
      {"a follow-up the network refuses, then the headset's next answer", instances(400), 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMdnsNetwork net;
    // A fresh copy for each case, because the refuse callback counts it down.
    int refused = c.refused;
    // Refuses the first `refused` queries that carry the headset's SRV question and lets later
    // ones through, so asking again can succeed.
    net.refuse = [&](const DnsMessage& q) {
      for (auto& question : q.questions) {
        if (question.name == headset && question.type == kDnsSrv && refused > 0) {
          --refused;
          return true;
        }
      }
      return false;
    };
    // The flood is placed before the headset's PTR answers, so the headset turns up when many
    // follow-ups are already due. Its SRV and address come only when asked for, so it can be
    // listed only if its own questions get out.
    net.responder = [&](const DnsMessage& q) {
      std::vector<std::string> answers;
      for (auto& question : q.questions) {
        if (question.type == kDnsPtr) {
          answers.push_back(c.flood);
          for (int i = 0; i < c.answers; ++i) answers.push_back(DnsResponse().ptr(kType, kInstance).bytes());
        }
        if (question.name == headset && question.type == kDnsSrv) {
          answers.push_back(DnsResponse().srv(kInstance, "Pelinor.local.", 37117).bytes());
        }
        // The SRV record spells the host with a capital; the follow-up question is expected in
        // lower case.
        if (question.name == "pelinor.local." && question.type == kDnsA) {
          answers.push_back(DnsResponse().a("Pelinor.local.", "192.168.1.20").bytes());
        }
      }
      return answers;
    };
    std::vector<MdnsService> found;
    // A query the network refuses must not escape from the browse as an exception.
    EXPECT_NO_THROW(found = browse_mdns(net, kAdbTlsConnectService, 150ms));
    std::vector<std::pair<std::string, std::vector<std::string>>> listed;
    for (auto& service : found) listed.emplace_back(service.instance, service.addresses);
    // Only the headset may appear. The flooded instances never get an address, even where their
    // SRV record is known, and so are left out.
    EXPECT_EQ(listed, (decltype(listed){{headset, {"192.168.1.20"}}}));
    // 1472 is 1500 less 20 bytes of IPv4 header and 8 of UDP. After the 12-byte DNS header that
    // leaves room for seven of the long questions: 12 + 7 * 207 = 1461.
    for (auto size : net.sizes) EXPECT_LE(size, 1472u);
  }
}

TEST(Mdns, MalformedMessagesAreProtocolErrors) {
  // A header announcing one answer, then a name that is a compression pointer to offset 12, which
  // is the pointer itself. Following it without a check would never end. The length is passed
  // explicitly because the literal contains zero bytes.
  std::string loop("\0\0\x84\0\0\0\0\x01\0\0\0\0\xc0\x0c", 14);
  std::string truncated = DnsResponse().a("h.local.", "1.2.3.4").bytes();
  // Cuts the 4-byte address in half, so the record announces more data than is left.
  truncated.resize(truncated.size() - 2);
  for (auto& bad : {loop, truncated}) {
    EXPECT_EQ(error_of([&] { parse_dns_message(bad); }).kind(), WireErrorKind::Protocol);
  }
}

TEST(Mdns, TheUdpTransportAsksAndHearsTheResponderDirectly) {
  std::uint16_t port = 0;
  // Bound before the transport exists, so the query finds a socket waiting even if the thread has
  // not started reading yet.
  int responder = bind_loopback(SOCK_DGRAM, port);
  // Reads one datagram, replies to its sender and ends. The reply has to hold the SRV and address
  // records too, since no follow-up question would be answered.
  std::jthread answer([&] {
    char buf[1500];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    auto n =
        ::recvfrom(responder, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    auto q = parse_dns_message(std::string_view(buf, static_cast<std::size_t>(n)));
    if (q.questions.size() != 1 || q.questions[0].name != kType) return;
    auto r = DnsResponse()
                 .ptr(kType, kInstance)
                 .srv(kInstance, "h.local.", 5555)
                 .a("h.local.", "127.0.0.9")
                 .bytes();
    ::sendto(responder, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  });
  auto transport = open_mdns_transport(loopback(port));
  auto found = browse_mdns(*transport, kAdbTlsConnectService, 300ms);
  // Joined before the close, so the descriptor is not closed while the thread may still be using
  // it.
  answer.join();
  ::close(responder);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].addresses, std::vector<std::string>{"127.0.0.9"});
}

}  // namespace
