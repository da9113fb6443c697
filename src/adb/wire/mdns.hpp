// A one-shot multicast DNS querier (no daemon): asks who offers a service
// type, follows up for the records a response left out, and reports each
// instance once it has addresses.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/wire/net.hpp"

namespace vorn::adb::wire {

inline constexpr std::string_view kAdbTlsConnectService = "_adb-tls-connect._tcp.local.";
inline constexpr SocketAddressV4 kMdnsGroup{{224, 0, 0, 251}, 5353};
// The largest query sent: what one Ethernet frame carries over UDP and IPv4,
// so that no query is cut into fragments.
inline constexpr std::size_t kMdnsQueryMax = 1500 - 20 - 8;

enum DnsType : std::uint16_t { kDnsA = 1, kDnsPtr = 12, kDnsTxt = 16, kDnsAaaa = 28, kDnsSrv = 33 };

// One resource record, with the parts of its data this querier uses.
struct DnsRecord {
  std::string name;  // lower-case, with the final dot
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::string target;      // PTR: the instance; SRV: the host
  std::uint16_t port = 0;  // SRV
  std::string address;     // A / AAAA in text form
};

struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
};

struct DnsMessage {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> records;  // answers, authority and additional together
};

std::string encode_dns_query(const std::vector<DnsQuestion>& questions);
// Protocol error for a malformed message (bad lengths, pointer loops).
DnsMessage parse_dns_message(std::string_view packet);

struct MdnsService {
  std::string instance;  // "adb-PEL123-abc._adb-tls-connect._tcp.local."
  std::string host;      // "Pelinor.local."
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // IPv4 and IPv6 in text form
};

// Where queries go and answers come from.
class MdnsTransport {
 public:
  virtual ~MdnsTransport() = default;
  virtual void send(std::string_view packet) = 0;
  // The next datagram, or std::nullopt when none arrives in time.
  virtual std::optional<std::string> receive(std::chrono::milliseconds timeout) = 0;
};

// A UDP socket on an ephemeral port sending to `destination` (the mDNS
// group by default), so responders answer it directly.
std::unique_ptr<MdnsTransport> open_mdns_transport(const SocketAddressV4& destination = kMdnsGroup);

// Queries for `service_type` and collects answers for `window`; `on_found`
// sees each service as soon as it is resolved. Returns all of them. Each
// answer prompts at most one follow-up query of at most kMdnsQueryMax bytes
// for what it left out; neither an answer nor a failed follow-up ends the
// browse.
std::vector<MdnsService> browse_mdns(MdnsTransport& transport, std::string_view service_type,
                                     std::chrono::milliseconds window,
                                     const std::function<void(const MdnsService&)>& on_found = {},
                                     const Limits& limits = {});

}  // namespace vorn::adb::wire
