/*
 * Runs planter.py as another user in a child process and turns what it prints into lists of paths.
 * The planting constructor and remover() both lead to the private constructor, which builds the
 * command line, spawns it and waits for "ready". The child then works alone until stop() closes
 * its input, reads its output to the end, reaps it and sorts the lines. A negative pid_ means
 * there is no child to stop, so the destructor may follow a call of stop().
 */
#include "support/planter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/device_harness.hpp"

extern char** environ;

namespace vorn::test {

namespace fs = std::filesystem;

namespace {

// Reads what the planter says until `until` is in it, it ends, or 10 s pass.
bool read_until(int fd, std::string& said, std::string_view until) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An empty `until` never ends the loop, so the end of the output does, and counts as success;
  // with a text to wait for, output that ends first is a failure.
  while (until.empty() || said.find(until) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return until.empty();
    said.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// The high number keeps the descriptor clear of 0 to 4, which the child's dup2 steps fill: a
// script opened as 3 would be lost when the folder is put there. A failed open comes through as
// -1.
int at_least_ten(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

namespace {

// The planter's words for planting (see the constructor).
std::vector<std::string> planting_words(const std::string& match,
                                        const std::vector<std::string>& swap_inside, int swaps,
                                        bool when_mode_given) {
  std::vector<std::string> words;
  if (!match.empty()) words.insert(words.end(), {"--match", match});
  // Names {"a", "b"} become the one word "a,b"; without names, `swaps` and `when_mode_given` have
  // no effect.
  if (!swap_inside.empty()) {
    std::string names;
    for (const auto& name : swap_inside) names += (names.empty() ? "" : ",") + name;
    words.insert(words.end(), {"--swap", names, "--swaps", std::to_string(swaps)});
    if (when_mode_given) words.push_back("--when-mode-given");
  }
  return words;
}

}  // namespace

Planter::Planter(const fs::path& folder, const fs::path& target, const std::string& match,
                 uid_t uid, const std::vector<std::string>& swap_inside, int swaps,
                 bool when_mode_given, const std::vector<gid_t>& groups)
    : Planter(folder, target, planting_words(match, swap_inside, swaps, when_mode_given), uid,
              true, groups) {}

// The command line has a place for a target, so the folder fills it. Unpinned, processor_ stays
// empty and on_its_processor() changes nothing.
Planter Planter::remover(const fs::path& folder, uid_t uid) {
  return Planter(folder, folder, {"--remove-new-folders"}, uid, false);
}

Planter::Planter(const fs::path& folder, const fs::path& target,
                 const std::vector<std::string>& words, uid_t uid, bool pinned,
                 const std::vector<gid_t>& groups)
    : folder_(folder) {
  // The folder and the script are opened here and handed over as descriptors
  // 3 and 4, so the other user needs no way into the folders above them.
  const int watched = at_least_ten(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int script =
      at_least_ten(::open(VORN_SOURCE_DIR "/tests/support/planter.py", O_RDONLY | O_CLOEXEC));
  int in[2], out[2];
  // Close-on-exec matters for in[1]: a child holding the writing end of its own input would never
  // see that input end.
  if (watched < 0 || script < 0 || ::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw HarnessError(std::string("planter: ") + std::strerror(errno));
  }
  // The other user cannot run an interpreter kept in root's home.
  const std::string python =
      ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : VORN_TEST_PYTHON;
  const std::string id = std::to_string(uid);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (pinned && ::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        processor_ = std::to_string(cpu);
        break;
      }
    }
  }
  // Its groups as credentials give them, whatever the group database lists.
  std::string held = groups.empty() ? "--clear-groups" : "--groups=";
  for (std::size_t i = 0; i < groups.size(); ++i) held += (i ? "," : "") + std::to_string(groups[i]);
  std::vector<std::string> argv = {"setpriv",         "--reuid=" + id, "--regid=" + id,
                                   held,              python,          "/proc/self/fd/4",
                                   "/proc/self/fd/3", target.string()};
  // A trial run tells whether real-time priority is allowed. taskset and chrt go before setpriv,
  // so they act before the user changes; if refused, processor_ is emptied and a run is not pinned
  // either.
  if (!processor_.empty() && std::system("chrt -f 50 true >/dev/null 2>&1") == 0) {
    argv.insert(argv.begin(), {"taskset", "-c", processor_, "chrt", "-f", "50"});
  } else {
    processor_.clear();
  }
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends may themselves be numbered 3 or 4, so they are copied to 0 and 1 before those
  // numbers are overwritten.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, watched, 3);
  posix_spawn_file_actions_adddup2(&actions, script, 4);
  const int spawned =
      ::posix_spawnp(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(watched);
  ::close(script);
  input_ = in[1];
  output_ = out[0];
  std::string said;
  // The destructor does not run when this constructor throws, so stop() is called by hand.
  if (spawned != 0 || !read_until(output_, said, "ready\n")) {
    stop();
    throw HarnessError("planter: it did not start watching " + folder.string() + ": " + said);
  }
}

Planter::~Planter() {
  stop();
}

// With processor_ "2", {"prog", "x"} becomes {"taskset", "-c", "2", "prog", "x"}. No chrt is
// added: at ordinary priority the run gives way to the planter.
std::vector<std::string> Planter::on_its_processor(std::vector<std::string> argv) const {
  if (!processor_.empty()) argv.insert(argv.begin(), {"taskset", "-c", processor_});
  return argv;
}

std::vector<fs::path> Planter::stop() {
  if (pid_ < 0) return planted_;
  ::close(input_);
  std::string said;
  // Reading comes before waitpid, since a child blocked on a full pipe would not exit.
  read_until(output_, said, {});
  ::close(output_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // The script is given the folder as /proc/self/fd/3, so that prefix is cut and folder_ put in
  // its place: "planted /proc/self/fd/3/a/b" under /tmp/x gives /tmp/x/a/b.
  constexpr std::string_view kPlanted = "planted /proc/self/fd/3/";
  constexpr std::string_view kSwapped = "swapped /proc/self/fd/3/";
  constexpr std::string_view kRemoved = "removed /proc/self/fd/3/";
  for (std::size_t at = 0; at < said.size();) {
    std::size_t end = said.find('\n', at);
    if (end == std::string::npos) end = said.size();
    const std::string_view line(said.data() + at, end - at);
    if (line.starts_with(kPlanted)) planted_.push_back(folder_ / line.substr(kPlanted.size()));
    if (line.starts_with(kSwapped)) swapped_.push_back(folder_ / line.substr(kSwapped.size()));
    if (line.starts_with(kRemoved)) removed_.push_back(folder_ / line.substr(kRemoved.size()));
    at = end + 1;
  }
  return planted_;
}

}  // namespace vorn::test
