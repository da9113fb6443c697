// The host ADB server: its address, its host requests (device lists,
// connect/disconnect, pair, wait-for, kill, forwarding) and device handles
// that reach one device through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adb/wire/device.hpp"
#include "adb/wire/net.hpp"
#include "adb/wire/stream.hpp"

namespace vorn::adb::wire {

inline constexpr std::uint16_t kDefaultServerPort = 5037;
// How long the server may take to answer a host request (the status of any
// request, and the text of a query) before the request fails naming it.
inline constexpr std::chrono::seconds kHostReplyTime{10};

// Reads one environment variable; std::nullopt when unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> process_env(const char* name);

// Where the host server listens: ADB_SERVER_SOCKET ("tcp:PORT" or
// "tcp:A.B.C.D:PORT") when usable, else ANDROID_ADB_SERVER_ADDRESS (a dotted
// quad) and ANDROID_ADB_SERVER_PORT, each falling back to 127.0.0.1 and 5037
// when unset (or empty). A port variable that is set and no port number from
// 1 to 65535 is refused: InvalidArgument naming it and its value.
SocketAddressV4 server_address_from_env(const EnvLookup& env = process_env);

// How long a look for a listening server waits for its connection.
inline constexpr std::chrono::milliseconds kProbeTime{200};

// True when something accepts a TCP connection there within `timeout`; the
// connection is closed at once without a request.
bool probe_server(const SocketAddressV4& address, std::chrono::milliseconds timeout = kProbeTime);

// A device's connection state as the server reports it.
enum class WaitState { Device, Recovery, Rescue, Sideload, Bootloader, Disconnect };
enum class WaitTransport { Any, Usb, Local };
std::string_view wait_state_word(WaitState state);              // "device", "recovery", ...
std::string_view wait_transport_word(WaitTransport transport);  // "any", "usb", "local"

struct ServerOptions {
  // The executable run with "start-server" before connecting to a server on
  // this machine; "adb" from PATH when absent.
  std::optional<std::string> adb_path;
  bool start_server = true;
  Limits limits;
  // How long to wait for the TCP connection itself.
  std::chrono::milliseconds connect_timeout{5000};
};

// Options that reach a server only where one listens, starting none: for a
// look at the server that must not change what it finds.
ServerOptions asking_only(const Limits& limits);

class ServerDevice;

// What the server told within one command, kept while a KeptAnswers lives:
// that it listens (it answered a request), and each device's features. One
// command asks once, for the headset's choice, and each of its exchanges
// opens only the transport. A device's features change only when it
// connects again, which no one command outlives; outside a scope (the
// assistant server between calls) every handle asks again.
class KeptAnswers {
 public:
  KeptAnswers();
  ~KeptAnswers();
  KeptAnswers(const KeptAnswers&) = delete;
  KeptAnswers& operator=(const KeptAnswers&) = delete;

  // Whether the server at `address` answered a request within the scope.
  static bool heard(const SocketAddressV4& address);
  // The features it told for `serial` within the scope.
  static std::optional<std::vector<std::string>> features(const SocketAddressV4& address,
                                                          const std::string& serial);

  // Kept only while a scope is open.
  static void keep_heard(const SocketAddressV4& address);
  static void keep_features(const SocketAddressV4& address, const std::string& serial,
                            const std::vector<std::string>& features);
};

class ServerHandle {
 public:
  explicit ServerHandle(SocketAddressV4 address, ServerOptions options = {});

  const SocketAddressV4& address() const { return address_; }
  const ServerOptions& options() const { return options_; }
  void set_limits(const Limits& limits) { options_.limits = limits; }

  // A new connection with the request sent and its OKAY read; FAIL texts are
  // thrown verbatim as ServerFail. The status must come within
  // kHostReplyTime (else Timeout naming the server).
  SocketStream open(std::string_view request);
  // A request answered with OKAY and one length-prefixed text, both within
  // kHostReplyTime.
  std::string query(std::string_view request);

  std::uint32_t version();
  // The server's answer. Succeeds when it begins "connected to" or "already
  // connected to"; otherwise Rejected carrying the answer.
  std::string connect_device(const SocketAddressV4& address);
  // Succeeds when the answer begins "disconnected".
  std::string disconnect_device(const SocketAddressV4& address);
  std::string disconnect_all();
  // Succeeds when the answer begins "Successfully paired to".
  std::string pair(const SocketAddressV4& address, std::string_view code);
  // Returns once a device (the given serial, or any) is in `state`; no limit
  // of its own: a deadline or stop request in the limits ends it.
  void wait_for(WaitState state, WaitTransport transport = WaitTransport::Any,
                const std::optional<std::string>& serial = std::nullopt);
  void kill();
  // Every forward of every device.
  std::vector<ForwardEntry> list_forward();

  // A handle on the device with that serial, or on the only device.
  ServerDevice device(std::optional<std::string> serial = std::nullopt) const;

 private:
  void start_server_if_local();
  // The connection with the request sent and its status read, its limits
  // cut to kHostReplyTime.
  SocketStream request_answered(std::string_view request);
  Limits reply_limits() const;
  template <typename Step>
  auto within_reply_time(const Limits& limits, Step&& step);
  SocketAddressV4 address_;
  ServerOptions options_;
};

// A device reached through the host server. Adds what only the server can do.
class ServerDevice : public DeviceHandle {
 public:
  ServerDevice(ServerHandle server, std::optional<std::string> serial);

  const std::optional<std::string>& serial() const { return serial_; }
  // The "host:" request addressed to this device ("host-serial:X:" or "host:").
  std::string host_request(std::string_view request) const;

  // Forwards a host socket to a device socket. For "tcp:0" the port the
  // server chose is returned.
  std::optional<std::uint16_t> forward(std::string_view local, std::string_view remote,
                                       bool no_rebind = false);
  void forward_remove(std::string_view local);
  void forward_remove_all();
  // The forwards of this device.
  std::vector<ForwardEntry> forward_list();
  // Makes the server drop and re-establish the device connection; the
  // server's answer ("reconnecting SERIAL [device]\n").
  std::string reconnect();
  std::string get_serialno();
  std::string get_state();
  void wait_for(WaitState state, WaitTransport transport = WaitTransport::Any);

 private:
  ServerHandle& server();
  std::optional<std::string> serial_;
};

}  // namespace vorn::adb::wire
