/*
 * Plays the device's side of the adb protocol on one end of a socket, from a thread that each
 * FakeDaemon starts. run() takes the client's CNXN, asks for TLS or a signed token if the options
 * say so, answers with its banner, then serves one OPEN after another: scripted raw bytes, shell
 * commands, or file transfers over sync. Replies come from the options, and uploads are stored
 * back into them. The thread shares the service list, the offered key and the files with the test
 * under mutex_, and the accessors return copies.
 */
#include "fake_daemon.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "adb/wire/stream.hpp"
#include "adb/wire/transport.hpp"
#include "wire_testing.hpp"

namespace vorn::adb::wire::testing {

namespace {

// Closed unwinds the whole session from any depth, whether the client hung up or the script ends
// here; StreamClosed ends only the sync service being read.
struct Closed {};
struct StreamClosed {};

class Io {
 public:
  explicit Io(int fd) : fd_(fd) {}
  void write(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // kill the test process.
      auto n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw Closed{};
      done += static_cast<std::size_t>(n);
    }
  }
  std::string read(std::size_t n) {
    std::string s(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      auto r = ::recv(fd_, s.data() + got, n - got, 0);
      if (r <= 0) throw Closed{};
      got += static_cast<std::size_t>(r);
    }
    return s;
  }

 private:
  int fd_;
};

struct Msg {
  std::uint32_t cmd, a0, a1;
  std::string payload;
};

}  // namespace

std::pair<int, int> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  return {fds[0], fds[1]};
}

bool verify_token_signature(const std::string& blob, const std::string& token,
                            const std::string& signature) {
  // The layout read here is 8 bytes of header, a 256-byte modulus, 256 bytes not used here, and a
  // 4-byte exponent at offset 520, which makes 524. Both numbers are little-endian.
  if (blob.size() != 524) return false;
  auto le = [](const char* p, int n) {
    return BN_lebin2bn(reinterpret_cast<const unsigned char*>(p), n, nullptr);
  };
  BIGNUM* n = le(blob.data() + 8, 256);
  BIGNUM* e = le(blob.data() + 8 + 512, 4);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  // The builder only refers to n and e until this call, so they must live at least that long.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key, nullptr);
  // The token takes the place of a SHA-1 digest: its 20 bytes are compared as they are and not
  // hashed again.
  bool ok = EVP_PKEY_verify_init(vctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_CTX_set_signature_md(vctx, EVP_sha1()) > 0 &&
            EVP_PKEY_verify(vctx, reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(token.data()),
                            token.size()) == 1;
  EVP_PKEY_CTX_free(vctx);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return ok;
}

FakeDaemon::FakeDaemon(int fd, FakeDaemonOptions options)
    : fd_(fd), options_(std::move(options)), thread_([this] { run(); }) {}

// Waits for run() to end, which in an open session happens when the client closes its end. Close
// the client first, or this blocks.
FakeDaemon::~FakeDaemon() {
  join();
}

void FakeDaemon::join() {
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakeDaemon::services() {
  std::lock_guard lock(mutex_);
  return services_;
}

std::optional<std::string> FakeDaemon::offered_public_key() {
  std::lock_guard lock(mutex_);
  return offered_key_;
}

// Holds the files given in the options and those the client has finished sending.
std::map<std::string, std::string> FakeDaemon::files() {
  std::lock_guard lock(mutex_);
  return options_.files;
}

void FakeDaemon::run() {
  Io io(fd_);
  auto send = [&](std::uint32_t cmd, std::uint32_t a0, std::uint32_t a1, const std::string& p) {
    io.write(encode_message_header(cmd, a0, a1, p) + p);
  };
  auto receive = [&] {
    // A message is a 24-byte header, with the payload's length at offset 12, and then the payload.
    auto h = io.read(24);
    Msg m{load_u32le(h.data()), load_u32le(h.data() + 4), load_u32le(h.data() + 8), {}};
    m.payload = io.read(load_u32le(h.data() + 12));
    return m;
  };
  try {
    auto cnxn = receive();
    if (cnxn.cmd != kCmdCnxn) throw Closed{};
    if (options_.demand_tls) {
      send(kCmdStls, 0x01000000, 0, "");
      throw Closed{};
    }
    if (options_.require_auth) {
      std::string token(20, '\0');
      RAND_bytes(reinterpret_cast<unsigned char*>(token.data()), 20);
      send(kCmdAuth, kAuthToken, 0, token);
      while (true) {
        auto m = receive();
        if (m.cmd != kCmdAuth) continue;
        if (m.a0 == kAuthSignature) {
          bool ok = false;
          for (auto& k : options_.trusted_keys)
            ok = ok || verify_token_signature(k, token, m.payload);
          if (ok) break;
          // A signature that fits no trusted key gets a new token, so the client's next try must
          // sign that one and not the first.
          RAND_bytes(reinterpret_cast<unsigned char*>(token.data()), 20);
          send(kCmdAuth, kAuthToken, 0, token);
        } else if (m.a0 == kAuthRsaPublicKey) {
          std::lock_guard lock(mutex_);
          offered_key_ = m.payload;
          if (!options_.accept_offered_key) continue;  // the user never answers the prompt
          break;
        }
      }
    }
    send(kCmdCnxn, kAdbVersion, options_.max_payload, options_.banner);

    // Each OPEN gets a fresh stream number. Services run inside this loop, so an OPEN that comes
    // while another service is busy is dropped; clients must open streams one at a time.
    std::uint32_t next_local = 100;
    while (true) {
      auto m = receive();
      if (m.cmd != kCmdOpen) continue;
      // The service name ends at the first NUL, or with the payload if there is none.
      std::string service = m.payload.substr(0, m.payload.find('\0'));
      {
        std::lock_guard lock(mutex_);
        // Noted before the service is looked up, so refused names are listed too.
        services_.push_back(service);
      }
      auto local = next_local++;
      auto remote = m.a0;
      std::string input;  // what the client wrote and the service has not used yet
      // Sends data in pieces no larger than the client accepts, each acknowledged.
      auto write = [&](std::string data) {
        while (!data.empty()) {
          // With max_payload 4, ten bytes go out as 4, 4 and 2. It must be above zero, or data
          // would never get shorter.
          auto n = std::min<std::size_t>(data.size(), options_.max_payload);
          send(kCmdWrte, local, remote, data.substr(0, n));
          data.erase(0, n);
          while (true) {
            auto r = receive();
            if (r.cmd == kCmdOkay && r.a1 == local) break;
            // The client may write before it acknowledges. Its data is kept and acknowledged here,
            // since otherwise both sides could wait for each other.
            if (r.cmd == kCmdWrte) {
              input += r.payload;
              send(kCmdOkay, local, remote, "");
            }
          }
        }
      };
      // Takes n bytes wherever the message borders fall; what is left over stays in input for the
      // next call.
      auto read = [&](std::size_t n) {
        while (input.size() < n) {
          auto r = receive();
          if (r.cmd == kCmdClse) throw StreamClosed{};
          if (r.cmd != kCmdWrte) continue;
          // Not caught in run(), so a client that exceeds the announced size ends the process and
          // not just the session.
          if (r.payload.size() > options_.max_payload) throw std::runtime_error("oversized WRTE");
          input += r.payload;
          send(kCmdOkay, local, remote, "");
        }
        auto s = input.substr(0, n);
        input.erase(0, n);
        return s;
      };
      auto shell_reply = [&](const std::string& cmd) {
        auto it = options_.shell.find(cmd);
        return it == options_.shell.end() ? FakeShellReply{"", "no such command\n", 127}
                                          : it->second;
      };

      // Looked up first, so a raw entry replaces a shell or sync service of the same name. Its
      // bytes go to the socket without a WRTE header, which lets a test script whole messages or
      // broken ones.
      if (auto raw = options_.raw.find(service); raw != options_.raw.end()) {
        send(kCmdOkay, local, remote, "");
        io.write(raw->second.bytes);
        if (raw->second.hang_up) throw Closed{};
        while (true) receive();  // silent until the client hangs up
      } else if (service.rfind("shell,v2,raw:", 0) == 0) {
        send(kCmdOkay, local, remote, "");
        auto r = shell_reply(service.substr(13));
        // A packet is an id, a length and the data: 1 is stdout, 2 stderr, 3 the exit code in a
        // single byte.
        auto packet = [](char id, const std::string& d) {
          return std::string(1, id) + u32(d.size()) + d;
        };
        write(packet(1, r.out) + packet(2, r.err) + packet(3, std::string(1, char(r.exit_code))));
        send(kCmdClse, local, remote, "");
      } else if (service.rfind("shell:", 0) == 0) {
        send(kCmdOkay, local, remote, "");
        auto r = shell_reply(service.substr(6));
        // The older shell service has no packets, so both outputs run together and the exit code
        // is lost.
        write(r.out + r.err);
        send(kCmdClse, local, remote, "");
      } else if (service == "sync:") {
        send(kCmdOkay, local, remote, "");
        while (true) try {
            auto id = read(4);
            // Every request has this second field, QUIT too, so it is read before the id is looked
            // at.
            auto len = load_u32le(read(4).data());
            if (id == "QUIT") break;
            auto path = read(len);
            if (id == "STAT") {
              std::lock_guard lock(mutex_);
              auto it = options_.files.find(path);
              // A missing file is answered with zeros, not FAIL; a known one has mode 0100644, a
              // regular file.
              write("STAT" + u32(it == options_.files.end() ? 0 : 0100644) +
                    u32(it == options_.files.end() ? 0 : it->second.size()) + u32(0));
            } else if (id == "RECV") {
              std::string data;
              {
                std::lock_guard lock(mutex_);
                auto it = options_.files.find(path);
                if (it == options_.files.end()) {
                  std::string why = "No such file or directory";
                  write("FAIL" + u32(why.size()) + why);
                  // A missing file fails this request only; the stream stays open for the next.
                  continue;
                }
                data = it->second;
              }
              std::string reply;
              // 70000 bytes become DATA blocks of 65536 and 4464; an empty file is just DONE.
              // write() cuts the reply again by max_payload, so a block may span messages.
              for (std::size_t at = 0; at < data.size(); at += 65536) {
                auto piece = data.substr(at, 65536);
                reply += "DATA" + u32(piece.size()) + piece;
              }
              write(reply + "DONE" + u32(0));
            } else if (id == "SEND") {
              // The path comes as "name,mode". Cutting at the last comma keeps those in the name:
              // "/a,b,33188" gives "/a,b".
              auto name = path.substr(0, path.rfind(','));
              std::string data;
              while (true) {
                auto chunk_id = read(4);
                auto n = load_u32le(read(4).data());
                // After DONE the number is a modification time, not a length, so this test must
                // come before the size limit.
                if (chunk_id == "DONE") break;
                if (n > 65536) throw std::runtime_error("oversized sync DATA");
                data += read(n);
              }
              {
                std::lock_guard lock(mutex_);
                // Stored only after DONE, so an upload broken off midway leaves the old content.
                options_.files[name] = data;
              }
              write("OKAY" + u32(0));
            } else {
              break;
            }
          } catch (const StreamClosed&) {
            break;
          }
        send(kCmdClse, local, remote, "");
      } else {
        send(kCmdClse, 0, remote, "");  // unknown service: refused
      }
    }
  } catch (const Closed&) {
  }
  ::close(fd_);
}

}  // namespace vorn::adb::wire::testing
