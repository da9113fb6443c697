// An in-process stand-in for a device's ADB daemon, for what the host server
// cannot show: the direct handshake (with or without authentication), stream
// flow control with small payloads, and the USB path. It serves one
// connection on a thread of its own.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn::adb::wire::testing {

struct FakeShellReply {
  std::string out;
  std::string err;
  int exit_code = 0;
};

// Bytes a hostile daemon writes to the connection as they are, well-formed
// messages or not, once it has accepted a service.
struct FakeRawReply {
  std::string bytes;
  bool hang_up = false;  // then close the connection; otherwise fall silent
};

struct FakeDaemonOptions {
  std::string banner =
      "device::ro.product.name=vr_p;ro.product.model=Pelinor One;ro.product.device=pel;"
      "features=shell_v2,cmd";
  std::uint32_t max_payload = 4096;
  bool require_auth = false;
  // Public key blobs whose signatures are accepted.
  std::vector<std::string> trusted_keys;
  // Accept a public key offered after a refused signature.
  bool accept_offered_key = false;
  // Answer the CNXN with TLS instead.
  bool demand_tls = false;
  std::map<std::string, FakeShellReply> shell;
  std::map<std::string, std::string> files;
  // Services answered with raw bytes. The first service opened has the
  // daemon's id 100 and the client's id 1.
  std::map<std::string, FakeRawReply> raw;
};

class FakeDaemon {
 public:
  // Serves the connection on `fd` (one end of a socketpair) until it closes.
  FakeDaemon(int fd, FakeDaemonOptions options);
  ~FakeDaemon();

  // What the daemon saw, for the test to check once the client is done.
  std::vector<std::string> services();
  std::optional<std::string> offered_public_key();
  std::map<std::string, std::string> files();
  void join();

 private:
  void run();
  int fd_;
  FakeDaemonOptions options_;
  std::mutex mutex_;
  std::vector<std::string> services_;
  std::optional<std::string> offered_key_;
  std::thread thread_;
};

// Whether `signature` is the owner's answer to `token` under the ADB public
// key blob: what a device checks.
bool verify_token_signature(const std::string& public_key_blob, const std::string& token,
                            const std::string& signature);

// A connected pair of sockets: [0] for the client, [1] for the fake.
std::pair<int, int> socket_pair();

}  // namespace vorn::adb::wire::testing
