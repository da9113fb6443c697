// Times one pull or push through the built-in ADB client and the host server:
//   vorn_wire_bench pull|push PORT SERIAL REMOTE LOCAL
// prints "<op> <bytes> bytes in <seconds> s (<MiB/s> MiB/s)".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "adb/wire/server.hpp"

using namespace vorn::adb::wire;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s pull|push PORT SERIAL REMOTE LOCAL\n", argv[0]);
    return 2;
  }
  std::string op = argv[1];
  auto port = parse_port(argv[2]);
  if (!port || (op != "pull" && op != "push")) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  ServerHandle server(SocketAddressV4{{127, 0, 0, 1}, *port});
  auto device = server.device(std::string(argv[3]));
  std::size_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  try {
    if (op == "pull") {
      int fd = ::open(argv[5], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error(std::strerror(errno));
      device.pull(argv[4], [&](std::string_view chunk) {
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
          throw std::runtime_error(std::strerror(errno));
        }
        bytes += chunk.size();
      });
      ::close(fd);
    } else {
      int fd = ::open(argv[5], O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error(std::strerror(errno));
      device.push(
          [&](std::span<char> out) {
            auto n = ::read(fd, out.data(), out.size());
            if (n < 0) throw std::runtime_error(std::strerror(errno));
            bytes += static_cast<std::size_t>(n);
            return static_cast<std::size_t>(n);
          },
          argv[4]);
      ::close(fd);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", op.c_str(), e.what());
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %zu bytes in %.3f s (%.1f MiB/s)\n", op.c_str(), bytes, seconds,
              bytes / seconds / (1024.0 * 1024.0));
  return 0;
}
