/*
 * Speaks the ADB message protocol straight to a device and lets several byte streams share one
 * packet link. handshake() sends CNXN, answers the AUTH tokens and yields a Core, which the
 * DirectConnector and its DirectStreams then share, so the link closes when the last of them is
 * gone. No thread reads in the background: a call that waits for its own answer receives messages
 * and files them under whichever stream they name. Stream and connector calls that reach the Core
 * take its mutex first, and a failure on the link ends it for all streams.
 */
#include "adb/wire/transport.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "adb/wire/error.hpp"

namespace vorn::adb::wire {

namespace {

constexpr std::string_view kHostBanner = "host::features=shell_v2,cmd";

// Shared by the two ways a device declines the key: a timeout after the public key was sent, and
// one more token in reply to it.
const char* kUnauthorizedText =
    "device unauthorized: the device did not accept this computer's ADB key; accept the "
    "debugging prompt on the device";

// What one multiplexed stream has seen so far.
struct StreamState {
  std::uint32_t remote = 0;
  bool opened = false;
  // Set by the device's CLSE; messages queued before it stay readable.
  bool closed = false;
  // Starts true so that the first WRTE goes out at once; flush() clears it and the next OKAY sets
  // it again.
  bool write_acked = true;
  // Holds no empty message, because dispatch() answers those itself: read_some() could otherwise
  // return 0, which readers take for the end of the stream.
  std::deque<std::string> data;
  std::size_t offset = 0;    // into data.front()
  std::size_t buffered = 0;  // unread bytes, each message's bookkeeping included
  std::size_t owed = 0;      // OKAYs held back until the reader takes the data
};

// What one queued message costs beyond its bytes, so that a flood of tiny
// messages is bounded too.
constexpr std::size_t kMessageCost = 64;

// The link and the state of every stream on it. One caller drives the link
// at a time; a stream's reads pump messages for all streams.
class Core {
 public:
  explicit Core(std::unique_ptr<PacketLink> link) : link_(std::move(link)) {}
  ~Core() { link_->close(); }

  // Taken by DirectStream and DirectConnector around whole operations, not by the methods here.
  // The handshake runs without it, as nobody else holds the Core yet.
  std::mutex mutex;

  void set_limits(const Limits& limits) { link_->set_limits(limits); }

  // Any failure marks the link broken, since part of a message may already have gone out and the
  // device could no longer tell where the next header starts.
  void send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
            std::string_view payload) {
    check_usable();
    try {
      link_->send(encode_message_header(command, arg0, arg1, payload), payload);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  // A failure at any point, a timeout included, breaks the link for good: some bytes of a message
  // may already be consumed, and the next read would take payload for a header.
  AdbMessage receive() {
    check_usable();
    try {
      char header[kMessageHeaderSize];
      link_->receive(header);
      AdbMessage m;
      m.command = load_u32le(header);
      m.arg0 = load_u32le(header + 4);
      m.arg1 = load_u32le(header + 8);
      auto length = load_u32le(header + 12);
      if (load_u32le(header + 20) != (m.command ^ 0xffffffffu)) {
        throw WireError(WireErrorKind::Protocol, "malformed ADB message header");
      }
      // Checked before the resize, so that a header alone cannot make this side allocate more than
      // 1 MiB.
      if (length > kMaxPayload) {
        throw WireError(WireErrorKind::Protocol,
                        fmt::format("ADB message too large ({} bytes)", length));
      }
      m.payload.resize(length);
      if (length) link_->receive(m.payload);
      return m;
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  // Bounds the WRTE payloads sent. The handshake lowers it to the size the device announced, and
  // it stays fixed after that.
  std::uint32_t max_payload = kMaxPayload;

  // Registers the stream before sending OPEN, so that the answer finds an entry to land in. A CLSE
  // that comes before any OKAY means the service was refused.
  std::uint32_t open(std::string_view service) {
    auto id = next_id_++;
    streams_[id];
    std::string payload(service);
    payload.push_back('\0');
    send(kCmdOpen, id, 0, payload);
    auto& s = streams_[id];
    pump_until([&] { return s.opened || s.closed; });
    if (!s.opened) {
      streams_.erase(id);
      throw WireError(WireErrorKind::DeviceFail,
                      fmt::format("the device refused the service '{}'", service));
    }
    return id;
  }

  // Waits for data or the end of the stream, then copies what is queued without waiting to fill
  // the buffer. With messages of 10 and 5 bytes queued and room for 12, it pops the first and
  // takes 2 bytes of the second; buffered falls from 143 to 67, which is the 3 bytes left plus one
  // message cost. For a buffer with room, 0 means closed and drained.
  std::size_t read_some(std::uint32_t id, std::span<char> out) {
    auto& s = streams_.at(id);
    pump_until([&] { return !s.data.empty() || s.closed; });
    std::size_t copied = 0;
    while (copied < out.size() && !s.data.empty()) {
      auto& front = s.data.front();
      auto n = std::min(out.size() - copied, front.size() - s.offset);
      std::copy_n(front.data() + s.offset, n, out.data() + copied);
      copied += n;
      s.offset += n;
      s.buffered -= n;
      if (s.offset == front.size()) {
        s.data.pop_front();
        s.offset = 0;
        s.buffered -= kMessageCost;
      }
    }
    try {
      acknowledge(id, s);
    } catch (const WireError&) {
      // The link is marked broken; the next call reports it, these bytes still count.
    }
    return copied;
  }

  // Head and body run together across message borders: with max_payload at 4096, a head of 8 bytes
  // and a body of 10000 go out as 4096, 4096 and 1816 bytes. It returns once the last WRTE is
  // sent, leaving its OKAY to the next flush(). Two empty parts send nothing.
  void write(std::uint32_t id, std::string_view head, std::string_view body) {
    auto& s = streams_.at(id);
    // Each WRTE may carry up to max_payload bytes and must be acknowledged
    // before the next one: fill every message.
    std::string piece;
    piece.reserve(std::min<std::size_t>(max_payload, head.size() + body.size()));
    std::string_view parts[2] = {head, body};
    for (auto part : parts) {
      while (!part.empty()) {
        auto n = std::min<std::size_t>(part.size(), max_payload - piece.size());
        piece.append(part.substr(0, n));
        part.remove_prefix(n);
        if (piece.size() == max_payload) flush(s, id, piece);
      }
    }
    if (!piece.empty()) flush(s, id, piece);
  }

  // The device is told only if it has not closed the stream itself and the link still works. A
  // failed CLSE is swallowed because DirectStream's destructor comes through here. Data arriving
  // later for the erased id is treated by dispatch() as meant for an unknown stream.
  void close(std::uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (!it->second.closed && !broken_) {
      try {
        send(kCmdClse, id, it->second.remote, {});
      } catch (const WireError&) {
      }
    }
    streams_.erase(it);
  }

 private:
  void check_usable() const {
    if (broken_) throw WireError(WireErrorKind::Closed, "the device connection is broken");
  }

  // Sends the OKAYs held back once the unread data is within the window.
  void acknowledge(std::uint32_t id, StreamState& s) {
    // A full message of 1048576 bytes counts as 1048640 with its cost, just over the window, so
    // its OKAY waits until the reader has taken at least 64 bytes. A stream the device has closed
    // gets no more OKAYs.
    if (s.buffered > kStreamWindow || s.closed) return;
    for (; s.owed > 0; --s.owed) send(kCmdOkay, id, s.remote, {});
  }

  // Waits for the OKAY to the previous WRTE, not to this one. Meanwhile dispatch() queues data for
  // this and other streams. A CLSE ends the wait too, hence the check that follows.
  void flush(StreamState& s, std::uint32_t id, std::string& piece) {
    pump_until([&] { return s.write_acked || s.closed; });
    if (s.closed) throw WireError(WireErrorKind::Closed, "the device closed the stream");
    send(kCmdWrte, id, s.remote, piece);
    s.write_acked = false;
    piece.clear();
  }

  // The condition is tested before each receive, so nothing is read from the link when it already
  // holds.
  template <typename Pred>
  void pump_until(Pred done) {
    while (!done()) dispatch(receive());
  }

  // Routes by arg1, which carries this side's id for the stream; arg0 carries the device's.
  void dispatch(AdbMessage m) {
    auto it = streams_.find(m.arg1);
    switch (m.command) {
      case kCmdOkay:
        if (it == streams_.end()) return;
        // One command has two meanings: the first OKAY on a stream accepts the OPEN and brings the
        // device's id for it, later ones acknowledge a WRTE.
        if (!it->second.opened) {
          it->second.opened = true;
          it->second.remote = m.arg0;
        } else {
          it->second.write_acked = true;
        }
        return;
      case kCmdWrte: {
        if (it == streams_.end() || it->second.closed) {
          // The stream is unknown or finished here, so the CLSE names just the device's id, with 0
          // in place of one of ours.
          send(kCmdClse, 0, m.arg0, {});
          return;
        }
        auto& s = it->second;
        if (m.payload.empty()) {
          send(kCmdOkay, m.arg1, m.arg0, {});
          return;
        }
        // The device must wait for each OKAY; data it sends regardless is
        // held only up to the cap, not for as long as it keeps sending.
        auto cost = m.payload.size() + kMessageCost;
        // Three unread messages of 1 MiB fit, at 3145920 bytes with their costs; a fourth would
        // make 4194560, above the cap of 4194304. That breaks the whole link, not just this
        // stream.
        if (s.buffered + cost > kStreamBufferMax) {
          broken_ = true;
          throw WireError(WireErrorKind::Protocol,
                          fmt::format("the device sent more than {} bytes on a stream without "
                                      "waiting for them to be read",
                                      kStreamBufferMax));
        }
        s.buffered += cost;
        s.data.push_back(std::move(m.payload));
        ++s.owed;
        acknowledge(m.arg1, s);
        return;
      }
      case kCmdClse:
        if (it != streams_.end()) it->second.closed = true;
        return;
      // A CNXN after the handshake means the device has started over, so the stream ids known here
      // no longer mean anything to it.
      case kCmdCnxn:
        broken_ = true;
        throw WireError(WireErrorKind::Closed, "the device reset the connection");
      default:
        return;  // nothing else is meaningful once connected
    }
  }

  std::unique_ptr<PacketLink> link_;
  // A std::map keeps references to its elements valid while others come and go; open(),
  // read_some() and write() rely on that by holding one across pump_until().
  std::map<std::uint32_t, StreamState> streams_;
  std::uint32_t next_id_ = 1;
  bool broken_ = false;
};

class DirectStream : public Stream {
 public:
  DirectStream(std::shared_ptr<Core> core, std::uint32_t id) : core_(std::move(core)), id_(id) {}
  ~DirectStream() override { close(); }
  std::size_t read_some(std::span<char> out) override {
    if (closed_) return 0;
    // Held while waiting for the device as well, so a call on another stream of the same link
    // waits until this one returns.
    std::lock_guard lock(core_->mutex);
    return core_->read_some(id_, out);
  }
  void write(std::string_view head, std::string_view body) override {
    if (closed_) throw WireError(WireErrorKind::Closed, "the stream is closed");
    std::lock_guard lock(core_->mutex);
    core_->write(id_, head, body);
  }
  void close() override {
    if (closed_) return;
    // Set before the Core is called, so that the destructor does not close the stream a second
    // time.
    closed_ = true;
    std::lock_guard lock(core_->mutex);
    core_->close(id_);
  }

 private:
  std::shared_ptr<Core> core_;
  std::uint32_t id_;
  bool closed_ = false;
};

class DirectConnector : public DeviceConnector {
 public:
  DirectConnector(std::shared_ptr<Core> core, DeviceBanner banner)
      : core_(std::move(core)), banner_(std::move(banner)) {}

  std::unique_ptr<Stream> open(std::string_view service) override {
    std::lock_guard lock(core_->mutex);
    return std::make_unique<DirectStream>(core_, core_->open(service));
  }
  std::vector<std::string> features() override { return banner_.features; }
  void set_limits(const Limits& limits) override {
    std::lock_guard lock(core_->mutex);
    core_->set_limits(limits);
  }
  const DeviceBanner& banner() const { return banner_; }
  Core& core() { return *core_; }

 private:
  std::shared_ptr<Core> core_;
  DeviceBanner banner_;
};

struct Handshake {
  std::shared_ptr<Core> core;
  DeviceBanner banner;
};

// A device may answer with CNXN at once, and then no key is needed. Otherwise the first token is
// signed, a second one means the signature was not accepted and is answered with the public key,
// and a third ends in Auth. A failure drops the last reference to the Core, which closes the link.
Handshake handshake(std::unique_ptr<PacketLink> link, const AdbKey* key, const Limits& limits) {
  auto core = std::make_shared<Core>(std::move(link));
  core->set_limits(limits);
  core->send(kCmdCnxn, kAdbVersion, kMaxPayload, kHostBanner);
  bool signed_token = false;
  bool sent_public_key = false;
  while (true) {
    AdbMessage m;
    try {
      m = core->receive();
    } catch (const WireError& e) {
      // Waiting for the user to accept the key can end only one way for the caller.
      if (sent_public_key && e.kind() == WireErrorKind::Timeout) {
        throw WireError(WireErrorKind::Auth, kUnauthorizedText);
      }
      throw;
    }
    if (m.command == kCmdCnxn) {
      // With a size of 0, write() would take no bytes in any round and loop without end.
      if (m.arg1 == 0)
        throw WireError(WireErrorKind::Protocol, "the device announced no payload size");
      core->max_payload = std::min(kMaxPayload, m.arg1);
      return {core, parse_device_banner(m.payload)};
    }
    if (m.command == kCmdStls) {
      throw WireError(WireErrorKind::Protocol,
                      "the device requires TLS, which this client does not offer");
    }
    // Other messages are skipped and do not advance the exchange of signature and key.
    if (m.command != kCmdAuth || m.arg0 != kAuthToken) continue;
    if (!key) throw WireError(WireErrorKind::Auth, "device unauthorized: no ADB key to offer");
    if (!signed_token) {
      if (m.payload.size() != 20) {
        throw WireError(WireErrorKind::Protocol,
                        fmt::format("authentication token of {} bytes", m.payload.size()));
      }
      core->send(kCmdAuth, kAuthSignature, 0, key->sign(m.payload));
      signed_token = true;
    } else if (!sent_public_key) {
      auto text = key->public_key_text();
      text.push_back('\0');
      core->send(kCmdAuth, kAuthRsaPublicKey, 0, text);
      sent_public_key = true;
    } else {
      throw WireError(WireErrorKind::Auth, kUnauthorizedText);
    }
  }
}

}  // namespace

// The checksum is the plain sum of the payload bytes taken as unsigned, so "OK" gives 79 + 75 =
// 154. The last field is the command with its bits inverted, which receive() compares to tell a
// header from stray bytes.
std::string encode_message_header(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1,
                                  std::string_view payload) {
  std::uint32_t checksum = 0;
  for (unsigned char c : payload) checksum += c;
  std::string h(kMessageHeaderSize, '\0');
  store_u32le(h.data(), command);
  store_u32le(h.data() + 4, arg0);
  store_u32le(h.data() + 8, arg1);
  store_u32le(h.data() + 12, static_cast<std::uint32_t>(payload.size()));
  store_u32le(h.data() + 16, checksum);
  store_u32le(h.data() + 20, command ^ 0xffffffffu);
  return h;
}

// Takes "device::ro.product.name=x;features=a,b" apart into the kind "device", two properties and
// the features a and b. Without "::" the whole text is the kind. Items lacking "=" are skipped, a
// repeated name keeps its last value, and a value may itself contain "=".
DeviceBanner parse_device_banner(std::string_view banner) {
  while (!banner.empty() && banner.back() == '\0') banner.remove_suffix(1);
  DeviceBanner result;
  auto sep = banner.find("::");
  result.kind = std::string(banner.substr(0, sep));
  if (sep == std::string_view::npos) return result;
  auto rest = banner.substr(sep + 2);
  while (!rest.empty()) {
    auto semi = rest.find(';');
    auto item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    result.properties[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
  }
  if (auto it = result.properties.find("features"); it != result.properties.end()) {
    std::string_view list = it->second;
    while (!list.empty()) {
      auto comma = list.find(',');
      auto word = list.substr(0, comma);
      // Doubled or trailing commas add nothing: "a,,b" gives a and b.
      if (!word.empty()) result.features.emplace_back(word);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
  }
  return result;
}

DirectDevice::DirectDevice(std::unique_ptr<PacketLink> link, const AdbKey* key,
                           const Limits& limits)
    : DeviceHandle([&] {
        // Runs before the base class is built, so a failed handshake throws here and no handle
        // comes to exist.
        auto h = handshake(std::move(link), key, limits);
        return std::make_unique<DirectConnector>(h.core, h.banner);
      }()) {}

// The cast rests on the constructor, which hands DeviceHandle a DirectConnector.
const DeviceBanner& DirectDevice::banner() {
  return static_cast<DirectConnector&>(connector()).banner();
}

// Read without the mutex, because the value is written during the handshake and not afterwards.
std::uint32_t DirectDevice::max_payload() {
  return static_cast<DirectConnector&>(connector()).core().max_payload;
}

// The limits go to both the connect and the handshake; if the handshake throws, the link closes
// the socket.
DirectDevice connect_tcp_device(const SocketAddressV4& address, const AdbKey& key,
                                const Limits& limits) {
  auto socket = TcpSocket::connect(address, limits, std::chrono::milliseconds(5000));
  return DirectDevice(std::make_unique<TcpPacketLink>(std::move(socket)), &key, limits);
}

}  // namespace vorn::adb::wire
