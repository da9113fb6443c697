// One pull or push through the built-in ADB client and the host server whose
// address the environment gives (ANDROID_ADB_SERVER_PORT, ...):
//   vorn_wire_bench pull SERIAL REMOTE LOCAL
//   vorn_wire_bench push SERIAL LOCAL REMOTE
// A pull replaces LOCAL the way `adb pull` does (remove, create, write), so
// that both pay the same for the file they replace.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "adb/wire/server.hpp"

using namespace vorn::adb::wire;

namespace {

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  std::string op = argc == 5 ? argv[1] : "";
  if (op != "pull" && op != "push") {
    std::fprintf(stderr, "usage: %s pull SERIAL REMOTE LOCAL | push SERIAL LOCAL REMOTE\n",
                 argv[0]);
    return 2;
  }
  ServerHandle server(server_address_from_env());
  auto device = server.device(std::string(argv[2]));
  try {
    if (op == "pull") {
      std::string local = argv[4];
      ::unlink(local.c_str());
      int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) fail_errno("failed to create " + local);
      device.pull(argv[3], [&](std::string_view chunk) {
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
          fail_errno("failed to write " + local);
        }
      });
      if (::close(fd) != 0) fail_errno("failed to write " + local);
    } else {
      int fd = ::open(argv[3], O_RDONLY | O_CLOEXEC);
      if (fd < 0) fail_errno(std::string("failed to open ") + argv[3]);
      device.push(
          [&](std::span<char> out) {
            auto n = ::read(fd, out.data(), out.size());
            if (n < 0) fail_errno(std::string("failed to read ") + argv[3]);
            return static_cast<std::size_t>(n);
          },
          argv[4]);
      ::close(fd);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", op.c_str(), e.what());
    return 1;
  }
  return 0;
}
