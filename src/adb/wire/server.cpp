/*
 * Talks to the host ADB server, using a new connection for each request: the request is written, a
 * status is read and, for a query, a length-prefixed text follows. ServerHandle::request_answered
 * does the connecting for both open and query, and may start a local server when the first attempt
 * fails. ServerDevice addresses such requests to one device and gives its DeviceHandle base a
 * ServerConnector, which opens device services through the same server. KeptAnswers fronts one
 * process-wide store guarded by a mutex; it takes answers only while a scope lives and is emptied
 * when the last one ends.
 */
#include "adb/wire/server.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "adb/wire/error.hpp"
#include "platform/process.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::adb::wire {

ServerOptions asking_only(const Limits& limits) {
  ServerOptions options;
  options.start_server = false;
  options.limits = limits;
  return options;
}

namespace {

// A listening server's streams for one device: each open() is a new
// connection that first selects the device's transport.
class ServerConnector : public DeviceConnector {
 public:
  ServerConnector(ServerHandle server, std::optional<std::string> serial)
      : server_(std::move(server)), serial_(std::move(serial)) {}

  // Two requests share one connection. server_.open selects the transport and reads its status;
  // the service is then written to the same stream and has a status of its own, so a refusal of
  // either throws before a stream is returned.
  std::unique_ptr<Stream> open(std::string_view service) override {
    auto stream = server_.open(serial_ ? "host:transport:" + *serial_ : "host:transport-any");
    stream.write(encode_request(service));
    stream.read_status();
    return std::make_unique<SocketStream>(std::move(stream));
  }

  // Each stream is a socket of its own.
  bool writes_beside_reads() const override { return true; }

  // Answers are kept only under a known serial. Without one there is no key that names the device,
  // so the server is asked each time.
  std::vector<std::string> features() override {
    if (serial_) {
      if (auto kept = KeptAnswers::features(server_.address(), *serial_)) return *kept;
    }
    auto text = server_.query(serial_ ? fmt::format("host-serial:{}:features", *serial_)
                                      : std::string("host:features"));
    auto words = feature_words(text);
    if (serial_) KeptAnswers::keep_features(server_.address(), *serial_, words);
    return words;
  }

  // Reaches the streams and queries opened from now on; a stream already handed out keeps the
  // limits it was given.
  void set_limits(const Limits& limits) override { server_.set_limits(limits); }

  ServerHandle& server() { return server_; }

 private:
  // Splits at commas and drops empty words: "a,,b," gives "a" and "b", and an empty text gives no
  // words. After a trailing comma, start equals the text's size, which find and substr both
  // accept.
  static std::vector<std::string> feature_words(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
      auto comma = text.find(',', start);
      auto word =
          text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!word.empty()) words.push_back(word);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return words;
  }

  ServerHandle server_;
  std::optional<std::string> serial_;
};

// The lock guards every other field. scopes counts the living KeptAnswers objects, and features is
// keyed by the server's address text and the device serial, so two servers with the same serial
// stay apart.
struct Kept {
  std::mutex lock;
  int scopes = 0;
  std::set<std::string> heard;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> features;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
Kept& kept() {
  static Kept k;
  return k;
}

}  // namespace

KeptAnswers::KeptAnswers() {
  std::lock_guard guard(kept().lock);
  ++kept().scopes;
}

KeptAnswers::~KeptAnswers() {
  std::lock_guard guard(kept().lock);
  // Scopes may overlap: with two alive, the first to end brings the count to 1 and leaves the
  // answers in place, and the second brings it to 0 and clears them.
  if (--kept().scopes > 0) return;
  kept().heard.clear();
  kept().features.clear();
}

bool KeptAnswers::heard(const SocketAddressV4& address) {
  std::lock_guard guard(kept().lock);
  return kept().heard.contains(address.to_string());
}

std::optional<std::vector<std::string>> KeptAnswers::features(const SocketAddressV4& address,
                                                              const std::string& serial) {
  std::lock_guard guard(kept().lock);
  const auto found = kept().features.find({address.to_string(), serial});
  if (found == kept().features.end()) return std::nullopt;
  // Returns a copy, made while the lock is held, so the caller's list does not change when the
  // store does.
  return found->second;
}

void KeptAnswers::keep_heard(const SocketAddressV4& address) {
  std::lock_guard guard(kept().lock);
  // Without an open scope the answer is dropped, as no ending scope would clear it.
  if (kept().scopes > 0) kept().heard.insert(address.to_string());
}

void KeptAnswers::keep_features(const SocketAddressV4& address, const std::string& serial,
                                const std::vector<std::string>& features) {
  std::lock_guard guard(kept().lock);
  if (kept().scopes > 0) kept().features[{address.to_string(), serial}] = features;
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

SocketAddressV4 server_address_from_env(const EnvLookup& env) {
  // An unusable value here does not throw but falls through to the other two variables;
  // "tcp:localhost:5037" does so, because parse_ipv4 takes no host names.
  if (auto socket = env("ADB_SERVER_SOCKET"); socket && socket->starts_with("tcp:")) {
    std::string_view rest = std::string_view(*socket).substr(4);
    if (auto port = parse_port(rest)) return SocketAddressV4{{127, 0, 0, 1}, *port};
    auto colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      auto ip = parse_ipv4(rest.substr(0, colon));
      auto port = parse_port(rest.substr(colon + 1));
      if (ip && port) return SocketAddressV4{*ip, *port};
    }
  }
  SocketAddressV4 address{{127, 0, 0, 1}, kDefaultServerPort};
  if (auto host = env("ANDROID_ADB_SERVER_ADDRESS")) {
    if (auto ip = parse_ipv4(*host)) address.ip = *ip;
  }
  // A value that is no port is refused, as adb refuses it: taken for the
  // default, it would reach (or start) a server the user did not mean.
  if (auto port_text = env("ANDROID_ADB_SERVER_PORT"); port_text && !port_text->empty()) {
    // parse_port accepts 0, so it is refused separately.
    const auto port = parse_port(*port_text);
    if (!port || *port == 0) {
      throw WireError(WireErrorKind::InvalidArgument,
                      fmt::format("ANDROID_ADB_SERVER_PORT must be a port number from 1 to "
                                  "65535, not {}",
                                  util::debug_quote(*port_text)));
    }
    address.port = *port;
  }
  return address;
}

bool probe_server(const SocketAddressV4& address, std::chrono::milliseconds timeout) {
  try {
    // The default Limits have no deadline or stop, so timeout alone bounds the attempt. A refusal
    // and a time-out both arrive as WireError and both give false.
    TcpSocket::connect(address, Limits{}, timeout).close();
    return true;
  } catch (const WireError&) {
    return false;
  }
}

std::string_view wait_state_word(WaitState state) {
  switch (state) {
    case WaitState::Device:
      return "device";
    case WaitState::Recovery:
      return "recovery";
    case WaitState::Rescue:
      return "rescue";
    case WaitState::Sideload:
      return "sideload";
    case WaitState::Bootloader:
      return "bootloader";
    case WaitState::Disconnect:
      return "disconnect";
  }
  // Reached only by a value that is none of the enumerators.
  return "device";
}

std::string_view wait_transport_word(WaitTransport transport) {
  switch (transport) {
    case WaitTransport::Any:
      return "any";
    case WaitTransport::Usb:
      return "usb";
    case WaitTransport::Local:
      return "local";
  }
  return "any";
}

ServerHandle::ServerHandle(SocketAddressV4 address, ServerOptions options)
    : address_(address), options_(std::move(options)) {}

// Failures are logged and not thrown: request_answered connects again afterwards, and that attempt
// decides what the caller sees.
void ServerHandle::start_server_if_local() {
  if (!options_.start_server || !address_.is_local()) return;
  platform::ProcessOptions run;
  run.argv = {options_.adb_path.value_or("adb"), "start-server"};
  // The server started must listen where this handle connects.
  if (!std::getenv("ADB_SERVER_SOCKET")) {
    run.env = {{"ANDROID_ADB_SERVER_PORT", std::to_string(address_.port)}};
  }
  run.stdout_mode = platform::OutputMode::Null;
  // The child process gets the caller's stop token and what is left of the deadline, so starting
  // the server is subject to the same limits as the request.
  run.stop = options_.limits.stop;
  if (options_.limits.deadline) {
    run.timeout =
        std::chrono::ceil<std::chrono::milliseconds>(*options_.limits.deadline - Clock::now());
  }
  try {
    auto result = platform::run_process(run);
    if (!result.success()) {
      log::debug("adb", "error while starting adb server: {} exited with status {}: {}",
                 run.argv[0], result.exit_code, result.err);
    }
  } catch (const std::exception& e) {
    log::debug("adb", "error while starting adb server: {}", e.what());
  }
}

SocketStream ServerHandle::open(std::string_view request) {
  auto stream = request_answered(request);
  // request_answered leaves the shortened reply limits on the socket. The caller's own are put
  // back here, because what follows, such as a device service or the second status of wait_for,
  // may rightly take longer.
  stream.socket().set_limits(options_.limits);
  return stream;
}

// Returns the caller's limits unchanged when their deadline comes first, which within_reply_time
// relies on. A deadline 4 s away is kept; one 60 s away, or none, becomes 10 s from now, with the
// same stop token.
Limits ServerHandle::reply_limits() const {
  auto until = Clock::now() + kHostReplyTime;
  if (options_.limits.deadline && *options_.limits.deadline <= until) return options_.limits;
  return Limits{options_.limits.stop, until};
}

// Runs step and rewords a Timeout only if the reply time was the limit in force. Equal deadlines
// mean that the caller's own one ran out, and that error passes through as it is, like errors of
// other kinds.
template <typename Step>
auto ServerHandle::within_reply_time(const Limits& limits, Step&& step) {
  try {
    return step();
  } catch (const WireError& e) {
    // Only the server's own silence is named here; the caller's deadline
    // keeps its own words.
    if (e.kind() != WireErrorKind::Timeout || limits.deadline == options_.limits.deadline) throw;
    throw WireError(WireErrorKind::Timeout,
                    fmt::format("the ADB server at {} did not answer within {} s",
                                address_.to_string(), kHostReplyTime.count()));
  }
}

SocketStream ServerHandle::request_answered(std::string_view request) {
  // `adb start-server` costs a process start per connection; it only matters
  // when nothing listens yet, so it runs when the first connection attempt
  // is refused, and the connection is tried once more.
  auto connect = [&] {
    return TcpSocket::connect(address_, options_.limits, options_.connect_timeout);
  };
  std::optional<TcpSocket> socket;
  try {
    socket.emplace(connect());
  } catch (const WireError& e) {
    // Only Io leads to a second attempt; it also covers a connect_timeout that ran out. Timeout
    // and Cancelled mean the caller's limits have ended, so starting a server would not help.
    if (e.kind() != WireErrorKind::Io || !options_.start_server || !address_.is_local()) throw;
    start_server_if_local();
    socket.emplace(connect());
  }
  SocketStream stream(std::move(*socket));
  // A server answers a host request at once: one that accepts and then says
  // nothing is not waited on for the caller's whole ceiling.
  const Limits limits = reply_limits();
  // Taken after connecting, so time spent on starting a server does not count against the reply
  // time.
  stream.socket().set_limits(limits);
  within_reply_time(limits, [&] {
    stream.write(encode_request(request));
    try {
      stream.read_status();
    } catch (const WireError& e) {
      // A refusal is an answer too.
      if (e.kind() == WireErrorKind::ServerFail) KeptAnswers::keep_heard(address_);
      throw;
    }
  });
  KeptAnswers::keep_heard(address_);
  return stream;
}

std::string ServerHandle::query(std::string_view request) {
  auto stream = request_answered(request);
  // The stream still carries the deadline set for its status, so both parts share it: if the
  // status took 7 s, about 3 s remain for the text.
  return within_reply_time(stream.socket().limits(),
                           [&] { return stream.read_length_prefixed(); });
}

// Reads the text as lowercase hexadecimal: "0029" gives 2 * 16 + 9 = 41. Other characters,
// uppercase letters among them, throw Protocol.
std::uint32_t ServerHandle::version() {
  auto text = query("host:version");
  std::uint32_t value = 0;
  for (char c : text) {
    auto d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0)
      throw WireError(WireErrorKind::Protocol, fmt::format("invalid server version '{}'", text));
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

namespace {

// An accepted request can still carry a text that reports failure, so success is judged by how the
// text begins. On a mismatch the whole reply becomes the error's message.
std::string expect_reply(std::string reply, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes) {
    if (reply.starts_with(p)) return reply;
  }
  throw WireError(WireErrorKind::Rejected, reply);
}

}  // namespace

std::string ServerHandle::connect_device(const SocketAddressV4& address) {
  return expect_reply(query("host:connect:" + address.to_string()),
                      {"connected to", "already connected to"});
}

std::string ServerHandle::disconnect_device(const SocketAddressV4& address) {
  return expect_reply(query("host:disconnect:" + address.to_string()), {"disconnected"});
}

// The same request as for one device, with nothing after the colon.
std::string ServerHandle::disconnect_all() {
  return expect_reply(query("host:disconnect:"), {"disconnected"});
}

std::string ServerHandle::pair(const SocketAddressV4& address, std::string_view code) {
  return expect_reply(query(fmt::format("host:pair:{}:{}", code, address.to_string())),
                      {"Successfully paired to"});
}

// Builds, for example, "host:wait-for-usb-recovery", or "host-serial:X:wait-for-any-device" when a
// serial X is given. It uses open and not query, so the wait for the second status runs under the
// caller's limits and not the reply time.
void ServerHandle::wait_for(WaitState state, WaitTransport transport,
                            const std::optional<std::string>& serial) {
  auto request =
      fmt::format("wait-for-{}-{}", wait_transport_word(transport), wait_state_word(state));
  auto stream =
      open(serial ? fmt::format("host-serial:{}:{}", *serial, request) : "host:" + request);
  // The first OKAY accepts the request; the second comes when the state is reached.
  stream.read_status();
}

void ServerHandle::kill() {
  auto stream = open("host:kill");
  // Reading to the end holds the call until the connection closes. A WireError during that read is
  // ignored, but one from open above, such as a refusal, still reaches the caller.
  try {
    // The server closes the connection as it goes away.
    stream.read_to_end();
  } catch (const WireError&) {
  }
}

std::vector<ForwardEntry> ServerHandle::list_forward() {
  return parse_forward_list(query("host:list-forward"));
}

// The device gets a copy of this handle, so a later set_limits here does not affect it.
ServerDevice ServerHandle::device(std::optional<std::string> serial) const {
  return ServerDevice(*this, std::move(serial));
}

// The connector gets a copy of serial and the member takes the original. The base is initialised
// before the member, so the move comes last.
ServerDevice::ServerDevice(ServerHandle server, std::optional<std::string> serial)
    : DeviceHandle(std::make_unique<ServerConnector>(std::move(server), serial)),
      serial_(std::move(serial)) {}

std::string ServerDevice::host_request(std::string_view request) const {
  return serial_ ? fmt::format("host-serial:{}:{}", *serial_, request)
                 : fmt::format("host:{}", request);
}

// The cast relies on the constructor having given the base a ServerConnector. The handle returned
// is the connector's own, so it carries limits set through the connector.
ServerHandle& ServerDevice::server() {
  return static_cast<ServerConnector&>(connector()).server();
}

std::optional<std::uint16_t> ServerDevice::forward(std::string_view local, std::string_view remote,
                                                   bool no_rebind) {
  auto stream = server().open(
      host_request(fmt::format("forward:{}{};{}", no_rebind ? "norebind:" : "", local, remote)));
  // open has read the first status, which accepts the request; this second one reports whether the
  // forward was made. For "tcp:0" the chosen port follows as text, and skipping it for other local
  // sockets avoids waiting for a text that is not expected.
  stream.read_status();
  if (local != "tcp:0") return std::nullopt;
  auto port_text = stream.read_length_prefixed();
  auto port = parse_port(port_text);
  if (!port) throw WireError(WireErrorKind::Protocol, fmt::format("invalid port '{}'", port_text));
  return port;
}

void ServerDevice::forward_remove(std::string_view local) {
  // As in forward, open reads one status and read_status the next, so a failed removal throws.
  server().open(host_request(fmt::format("killforward:{}", local))).read_status();
}

void ServerDevice::forward_remove_all() {
  server().open(host_request("killforward-all")).read_status();
}

std::vector<ForwardEntry> ServerDevice::forward_list() {
  auto all = server().list_forward();
  // The server lists the forwards of every device, so the list is filtered by serial. A handle
  // without one first asks the server which serial its device has, at the cost of another request.
  auto serial = serial_ ? *serial_ : get_serialno();
  std::erase_if(all, [&](const ForwardEntry& e) { return e.serial != serial; });
  return all;
}

std::string ServerDevice::reconnect() {
  return expect_reply(server().query(host_request("reconnect")), {"reconnecting"});
}

std::string ServerDevice::get_serialno() {
  return server().query(host_request("get-serialno"));
}

std::string ServerDevice::get_state() {
  return server().query(host_request("get-state"));
}

void ServerDevice::wait_for(WaitState state, WaitTransport transport) {
  server().wait_for(state, transport, serial_);
}

}  // namespace vorn::adb::wire
