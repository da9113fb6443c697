/*
 * Gives a test an adb server of its own, apart from the user's. PrivateAdbServer takes a port from
 * free_port, starts adb there with the given home, and is built only once the server answers; its
 * destructor ends the process. TempDir can supply that home, and isolate_home turns the test
 * process's own environment to it. listening_pid goes through /proc and so needs Linux.
 */
#include "adb_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "adb/wire/server.hpp"

namespace vorn::adb::wire::testing {

std::uint16_t free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Port 0 was bound, so the kernel chose one; getsockname tells which.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    auto port = ntohs(sa.sin_port);
    if (port < 5555 || port > 5586) return port;
  }
  throw std::runtime_error("no free port");
}

TempDir::TempDir() {
  // Tests point TMPDIR into their own folders: take the base from before any did.
  static const auto base = std::filesystem::temp_directory_path();
  // mkdtemp overwrites the six X in place, so the string holds the real name afterwards.
  std::string pattern = (base / "vorn-wire-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void isolate_home(const std::filesystem::path& dir) {
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("TMPDIR", dir.c_str(), 1);
  ::unsetenv("ADB_SERVER_SOCKET");
  ::unsetenv("ANDROID_ADB_SERVER_ADDRESS");
  ::unsetenv("ANDROID_ADB_SERVER_PORT");
  ::unsetenv("ANDROID_SERIAL");
}

std::optional<int> listening_pid(std::uint16_t port) {
  // Find the socket inode in /proc/net/tcp, then the process holding it.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  std::string inode;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, node;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> node;
    auto colon = local.find(':');
    // State 0A is a listening socket. The port follows the colon in hexadecimal: "0100007F:15B3"
    // gives 5555.
    if (state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port) inode = node;
  }
  if (inode.empty()) return std::nullopt;
  std::string target = "socket:[" + inode + "]";
  for (auto& proc : std::filesystem::directory_iterator("/proc")) {
    auto name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Another user's fd folder cannot be read, and processes may end meanwhile; the error codes
    // make the search pass over them.
    std::error_code ec;
    for (auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", ec)) {
      std::error_code ec2;
      if (std::filesystem::read_symlink(fd.path(), ec2).string() == target) return std::stoi(name);
    }
  }
  return std::nullopt;
}

PrivateAdbServer::PrivateAdbServer(const std::filesystem::path& home) : port_(free_port()) {
  platform::ProcessOptions o;
  // "nodaemon" keeps the server in the spawned process, so that terminate reaches the server
  // itself.
  o.argv = {"adb", "-P", std::to_string(port_), "nodaemon", "server"};
  o.env = {{"HOME", home.string()}, {"TMPDIR", home.string()}};
  o.stdout_mode = platform::OutputMode::Null;
  o.stderr_mode = platform::OutputMode::Null;
  child_ = platform::Child::spawn(o);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Asks again every 20 ms for up to 20 seconds, but gives up at once when the child has died.
  while (!probe_server(address(), std::chrono::milliseconds(200))) {
    if (std::chrono::steady_clock::now() > until || !child_.running()) {
      throw std::runtime_error("the private adb server did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PrivateAdbServer::~PrivateAdbServer() {
  child_.terminate(std::chrono::milliseconds(3000));
}

}  // namespace vorn::adb::wire::testing
