// Starts a loopback web peer program (tests/peers/web_services) for one test:
// it prints "PORT <n>" when it listens and ends when its standard input
// closes. The peer's request log is read back as JSON lines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.hpp"
#include "support/temp_dir.hpp"

// Spawns the peer with pipes on its standard input and output, and the constructor returns only
// once the port is known, so the URLs work from then on. The write end of the input pipe is held
// for the object's life, since closing it is how stop asks the peer to end. The request log lives
// in the object's own folder and goes with it.
extern char** environ;

namespace vorn::test {

class WebPeer {
 public:
  explicit WebPeer(const std::string& program, std::vector<std::string> extra = {}) {
    log_ = (dir_.path() / "requests.jsonl").string();
    std::vector<std::string> args = {program, "--log", log_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must be complete first: a later insert
    // could move them.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
    // input open and never see it end. The copies dup2 makes on 0 and 1 stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + program);
    }
    FILE* f = ::fdopen(out[0], "r");
    char line[64] = {0};
    // Blocks until a line or the end of the output: "PORT 8080" sets port_ to 8080, while a peer
    // that exits silently gives no line and fails here.
    if (!f || !std::fgets(line, sizeof line, f) || std::sscanf(line, "PORT %d", &port_) != 1) {
      if (f) std::fclose(f);
      // A constructor that throws runs no destructor, so the child must be ended here.
      stop();
      throw std::runtime_error("the web peer did not start");
    }
    std::fclose(f);
  }
  WebPeer(const WebPeer&) = delete;
  WebPeer& operator=(const WebPeer&) = delete;
  ~WebPeer() { stop(); }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  // The requests served so far, one JSON text each.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void stop() {
    // With a pid of -1, kill would signal every process it may and waitpid would take any child.
    if (pid_ <= 0) return;
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    // Killed only after five seconds' grace, so the waitpid that follows cannot hang on a peer
    // that ignores its closed input.
    if (!ends_within(pid_, std::chrono::seconds(5))) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Members go after the destructor's body, so stop has ended the peer before its folder is
  // removed.
  TempDir dir_;
  std::string log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace vorn::test
