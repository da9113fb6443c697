/*
 * Finds services by multicast DNS: it sends one query for a type, then collects answers until a
 * time window closes. Each answer is parsed into records and merged into maps of instances, hosts
 * and addresses that last for the whole browse, because the pieces of one service may arrive in
 * separate packets. Whatever is still lacking goes into a single size-limited follow-up query. An
 * instance is reported once, as soon as its host, port and at least one address are known. Names
 * are kept in lower case with a final dot throughout, so plain string comparison matches them.
 */
#include "adb/wire/mdns.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "adb/wire/error.hpp"
#include "util/text.hpp"

namespace vorn::adb::wire {

namespace {

[[noreturn]] void malformed(const char* why) {
  throw WireError(WireErrorKind::Protocol, fmt::format("malformed DNS message: {}", why));
}

// Gives a caller's name the same form that Reader::name produces; without it PTR records would not
// match the service type.
std::string canonical(std::string_view name) {
  std::string s = ascii_lower(name);
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

// High byte first, the byte order of DNS.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

// Writes each label after its length and ends with a zero byte: "a.local." becomes 1 a 5 local 0,
// nine bytes. Empty labels are skipped, so a final dot makes no difference. A label is limited to
// 63 because the top two bits of the length byte mark a pointer.
void put_name(std::string& out, std::string_view name) {
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.size() > 63) {
      throw WireError(WireErrorKind::InvalidArgument, fmt::format("DNS label too long: {}", label));
    }
    if (!label.empty()) {
      out += static_cast<char>(label.size());
      out += label;
    }
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out += '\0';
}

// A bounds-checked cursor over a packet it does not own. It must span the whole message, since
// compression pointers count from the message's first byte.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::uint8_t u8() {
    need(1);
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  std::uint16_t u16() {
    // Read in its own statement: the operands of | have no fixed evaluation order, so two reads in
    // one expression could swap the bytes.
    auto hi = u8();
    return static_cast<std::uint16_t>(hi << 8 | u8());
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return hi << 16 | u16();
  }
  std::string_view bytes(std::size_t n) {
    need(n);
    auto s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  // A possibly compressed name, read from the current position.
  std::string name() {
    // Walks with its own position and moves pos_ just once, past the final zero or past the first
    // pointer. What a pointer leads to lies elsewhere in the message and must not move the cursor.
    std::string result;
    std::size_t at = pos_;
    bool jumped = false;
    int jumps = 0;
    while (true) {
      if (at >= data_.size()) malformed("name runs past the end");
      auto len = static_cast<std::uint8_t>(data_[at]);
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= data_.size()) malformed("truncated name pointer");
        // A pointer may lead back to itself, so the number of jumps is capped to end such loops.
        if (++jumps > 64) malformed("name pointer loop");
        // The low 14 bits are the offset: C0 0C points to byte 12, just after the header.
        auto target =
            static_cast<std::size_t>((len & 0x3f) << 8 | static_cast<std::uint8_t>(data_[at + 1]));
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      // Only 00 and 11 are accepted as the top two bits.
      if (len & 0xc0) malformed("unknown label type");
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        break;
      }
      if (at + 1 + len > data_.size()) malformed("label runs past the end");
      result.append(data_.substr(at + 1, len));
      result += '.';
      // Also stops a loop that gathers labels on every round.
      if (result.size() > 255) malformed("name too long");
      at += 1 + len;
    }
    return result.empty() ? "." : ascii_lower(result);
  }
  std::size_t pos() const { return pos_; }
  // Not checked here: callers pass positions already known to lie within the packet.
  void seek(std::size_t p) { pos_ = p; }

 private:
  void need(std::size_t n) const {
    if (pos_ + n > data_.size()) malformed("truncated");
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Owns one UDP socket. It is not bound explicitly, so the system picks its port at the first send,
// and answers come back to that port.
class UdpTransport : public MdnsTransport {
 public:
  explicit UdpTransport(const SocketAddressV4& destination) : destination_(destination) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      throw WireError(WireErrorKind::Io,
                      fmt::format("failed to open a UDP socket: {}", std::strerror(errno)));
    }
    unsigned char ttl = 255;  // what mDNS requires of multicast queries
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  ~UdpTransport() override { ::close(fd_); }

  void send(std::string_view packet) override {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(destination_.port);
    // The address bytes are already in network order and are copied as they stand; the port needs
    // htons.
    std::memcpy(&sa.sin_addr, destination_.ip.data(), 4);
    if (::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                 sizeof sa) < 0) {
      // Saved at once, because building the message could change errno.
      const int err = errno;
      throw WireError(WireErrorKind::Io,
                      fmt::format("failed to send the mDNS query to {}: {}",
                                  destination_.to_string(), std::strerror(err)));
    }
  }

  // Timeout, interruption and socket errors all look like no datagram; browse_mdns then checks its
  // clock and waits again. The timeout must not be negative, which would make poll wait without
  // end.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return std::nullopt;
    // A datagram longer than this buffer is cut to its size by recv.
    std::string buf(9000, '\0');
    auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  SocketAddressV4 destination_;
  int fd_ = -1;
};

}  // namespace

std::string encode_dns_query(const std::vector<DnsQuestion>& questions) {
  std::string out;
  put16(out, 0);  // id: multicast queries use 0
  put16(out, 0);  // flags: a standard query
  put16(out, static_cast<std::uint16_t>(questions.size()));
  // No answer, authority or additional records: with the three fields above, the header comes to
  // 12 bytes.
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  for (auto& q : questions) {
    put_name(out, q.name);
    put16(out, q.type);
    put16(out, 1);  // IN
  }
  return out;
}

DnsMessage parse_dns_message(std::string_view packet) {
  Reader r(packet);
  DnsMessage m;
  m.id = r.u16();
  m.response = (r.u16() & 0x8000) != 0;
  auto qd = r.u16();
  // The three record sections share one format and are read as one run. The order in which the
  // counts are read does not matter, as only their sum is used, and std::size_t keeps it from
  // wrapping.
  std::size_t records = std::size_t{r.u16()} + r.u16() + r.u16();
  for (unsigned i = 0; i < qd; ++i) {
    DnsQuestion q;
    q.name = r.name();
    q.type = r.u16();
    r.u16();
    m.questions.push_back(q);
  }
  for (std::size_t i = 0; i < records; ++i) {
    DnsRecord rec;
    rec.name = r.name();
    rec.type = r.u16();
    r.u16();  // class, with the cache-flush bit
    rec.ttl = r.u32();
    auto length = r.u16();
    auto start = r.pos();
    r.bytes(length);  // bounds check before looking inside
    // Goes back so that the data is read through the whole message, which its compressed names may
    // point into.
    r.seek(start);
    if (rec.type == kDnsPtr) {
      rec.target = r.name();
    } else if (rec.type == kDnsSrv) {
      r.u16();  // priority
      r.u16();  // weight
      rec.port = r.u16();
      rec.target = r.name();
    } else if (rec.type == kDnsA && length == 4) {
      // Address records of another length skip these branches and keep an empty address, which
      // browse_mdns ignores.
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, r.bytes(4).data(), text, sizeof text);
      rec.address = text;
    } else if (rec.type == kDnsAaaa && length == 16) {
      char text[INET6_ADDRSTRLEN];
      ::inet_ntop(AF_INET6, r.bytes(16).data(), text, sizeof text);
      rec.address = text;
    }
    // The fields or name inside may have run on into the next record.
    if (r.pos() > start + length) malformed("record data longer than announced");
    // Steps over whatever was not read, such as the data of a TXT record.
    r.seek(start + length);
    m.records.push_back(std::move(rec));
  }
  return m;
}

std::unique_ptr<MdnsTransport> open_mdns_transport(const SocketAddressV4& destination) {
  return std::make_unique<UdpTransport>(destination);
}

namespace {

// The questions one answer prompts, as one query of at most kMdnsQueryMax
// bytes. Questions that do not fit are left out whole.
class FollowUp {
 public:
  // Adds all of `questions`, or none when they do not fit (or a name cannot
  // be asked for).
  bool add(std::initializer_list<DnsQuestion> questions) {
    // The sizes are summed before anything is stored, so a refusal leaves the object unchanged.
    std::size_t size = 0;
    try {
      for (const auto& q : questions) size += encoded_size(q);
    } catch (const WireError&) {
      return false;
    }
    // The limit is 1500 - 20 - 8 = 1472 bytes, with the 12-byte header already counted in size_.
    if (size_ + size > kMdnsQueryMax) return false;
    size_ += size;
    questions_.insert(questions_.end(), questions);
    return true;
  }
  const std::vector<DnsQuestion>& questions() const { return questions_; }

 private:
  // Encodes the name for real, so the size cannot differ from what encode_dns_query writes.
  // "a.local." takes 9 + 4 = 13 bytes.
  static std::size_t encoded_size(const DnsQuestion& q) {
    std::string name;
    put_name(name, q.name);
    return name.size() + 4;  // type and class
  }
  std::vector<DnsQuestion> questions_;
  std::size_t size_ = 12;  // the header
};

}  // namespace

// A service may take three rounds: a PTR names the instance, its SRV gives host and port, and A or
// AAAA records give the addresses. A responder that sends everything at once is reported after one
// packet.
std::vector<MdnsService> browse_mdns(MdnsTransport& transport, std::string_view service_type,
                                     std::chrono::milliseconds window,
                                     const std::function<void(const MdnsService&)>& on_found,
                                     const Limits& limits) {
  auto type = canonical(service_type);
  // The instances taken: each has its SRV record, or has been asked for it.
  std::set<std::string> instances;
  std::map<std::string, std::pair<std::string, std::uint16_t>> srv;  // instance -> host, port
  std::map<std::string, std::vector<std::string>> addresses;         // host -> addresses
  std::set<std::string> asked_hosts;                                 // addresses asked for
  // Keeps repeated answers from reporting an instance twice.
  std::set<std::string> reported;
  std::vector<MdnsService> found;

  // Unlike a follow-up, a failure of this first query reaches the caller.
  transport.send(encode_dns_query({{type, kDnsPtr}}));
  auto end = Clock::now() + window;
  while (true) {
    limits.check();
    // Rounded up, so 0.4 ms left waits 1 ms instead of ending the window early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    auto packet = transport.receive(left);
    // Nothing arrived, which need not mean the window is over; the deadline at the top of the loop
    // decides.
    if (!packet) continue;
    DnsMessage m;
    try {
      m = parse_dns_message(*packet);
    } catch (const WireError&) {
      continue;  // one garbled answer on a shared network must not end the browse
    }
    // Queries from other hosts are not answers and are dropped.
    if (!m.response) continue;
    // The instances this answer offers, and those whose SRV record it
    // brings, in its order: their questions go first.
    std::vector<std::string> offered;
    std::vector<std::string> named;
    for (auto& rec : m.records) {
      if (rec.ttl == 0) continue;  // a goodbye: the service is leaving
      if (rec.type == kDnsPtr && rec.name == type) {
        offered.push_back(rec.target);
        named.push_back(rec.target);
      }
      if (rec.type == kDnsSrv) {
        // The latest SRV record wins. It is kept even for an instance not yet offered, since its
        // PTR may come later.
        srv[rec.name] = {rec.target, rec.port};
        named.push_back(rec.name);
      }
      if ((rec.type == kDnsA || rec.type == kDnsAaaa) && !rec.address.empty()) {
        auto& list = addresses[rec.name];
        // Answers are often repeated, so each address is listed once.
        if (std::find(list.begin(), list.end(), rec.address) == list.end())
          list.push_back(rec.address);
      }
    }
    // One answer prompts at most one follow-up, of one packet: an answer
    // naming hundreds of instances gets those that fit taken, and one that
    // names them again gets the next ones. A responder never makes vorn send
    // more than it sent, and never a query the network cannot carry.
    FollowUp follow_up;
    std::vector<std::string> srv_asked;
    for (auto& instance : offered) {
      if (instances.count(instance)) continue;
      // An SRV record already held, from this packet or an earlier one, makes the question
      // needless. When the question does not fit, the instance stays out of the set, so a later
      // PTR can bring it up again.
      if (!srv.count(instance)) {
        if (!follow_up.add({{instance, kDnsSrv}})) continue;
        srv_asked.push_back(instance);
      }
      instances.insert(instance);
    }
    std::vector<std::string> hosts_asked;
    auto need_addresses = [&](const std::string& instance) {
      auto s = srv.find(instance);
      // Addresses are sought only for a taken instance with a known host that has not been
      // reported. Instances on the same host share one request.
      if (s == srv.end() || reported.count(instance) || !instances.count(instance)) return;
      const std::string& host = s->second.first;
      if (addresses.count(host) || asked_hosts.count(host)) return;
      // Both address types are asked for together or not at all, so a host marked as asked has had
      // both questions sent.
      if (follow_up.add({{host, kDnsA}, {host, kDnsAaaa}})) {
        asked_hosts.insert(host);
        hosts_asked.push_back(host);
      }
    };
    for (auto& instance : named) need_addresses(instance);
    // After this answer's own instances, earlier ones get the room left, such as those whose hosts
    // did not fit before.
    for (auto& instance : instances) need_addresses(instance);
    if (!follow_up.questions().empty()) {
      try {
        transport.send(encode_dns_query(follow_up.questions()));
      } catch (const WireError&) {
        // Nothing was asked: a later answer naming them asks again.
        for (auto& instance : srv_asked) instances.erase(instance);
        // Without undoing these marks, the hosts would count as asked and never be requested
        // again.
        for (auto& host : hosts_asked) asked_hosts.erase(host);
      }
    }
    // Checks all taken instances, not just this packet's, because an address record may complete
    // one named earlier.
    for (auto& instance : instances) {
      if (reported.count(instance)) continue;
      auto s = srv.find(instance);
      if (s == srv.end()) continue;
      auto a = addresses.find(s->second.first);
      if (a == addresses.end()) continue;
      reported.insert(instance);
      // Carries the addresses known at this moment; later ones do not change a service already
      // reported.
      MdnsService service{instance, s->second.first, s->second.second, a->second};
      // Runs inside the loop, so time spent in the callback counts against the window. The service
      // is moved into the result only afterwards.
      if (on_found) on_found(service);
      found.push_back(std::move(service));
    }
  }
  return found;
}

}  // namespace vorn::adb::wire
