#include "platform/step_before_exit.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace vorn::platform {

namespace {

// -1 while no StepBeforeExit lives, 0 while one waits for a signal, then
// the signal that came.
std::atomic<int> g_signal{-1};
static_assert(std::atomic<int>::is_always_lock_free);
// The handler wakes the watcher through this pipe.
int g_wake[2] = {-1, -1};

void wake() noexcept {
  const char byte = 1;
  while (::write(g_wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

// The signal that is ending vorn is on its way: nothing to do but wait.
[[noreturn]] void wait_for_end() noexcept {
  for (;;) ::pause();
}

// Runs `step` on a thread of its own, waiting for it at most `limit`: a step
// stuck in a call that never returns is left behind when vorn ends.
void run_within(const std::function<void()>& step, std::chrono::milliseconds limit) {
  struct Done {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  try {
    std::thread([step, done] {
      try {
        step();
      } catch (...) {
        // vorn ends by the signal whatever the step gave.
      }
      std::lock_guard guard(done->lock);
      done->done = true;
      done->changed.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return;
  }
  std::unique_lock guard(done->lock);
  done->changed.wait_for(guard, limit, [&] { return done->done; });
}

// The watcher's thread, with every signal blocked: sleeps until a signal
// came or the owner is done.
void watch(std::function<void()> step, std::chrono::milliseconds limit, int wake_fd) {
  char byte = 0;
  while (::read(wake_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  const int signal_number = g_signal.load();
  if (signal_number <= 0) return;
  run_within(step, limit);
  // The signal again, now that no step takes it over: the handler ends vorn
  // on a thread that does not block it.
  g_signal.store(-1);
  ::kill(::getpid(), signal_number);
  wait_for_end();
}

}  // namespace

StepBeforeExit::StepBeforeExit(std::function<void()> step, std::chrono::milliseconds limit) {
  if (g_signal.load() != -1) throw std::logic_error("a StepBeforeExit already lives");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make the signal pipe");
  }
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &saved);
  try {
    watcher_ = std::thread(watch, std::move(step), limit, fds[0]);
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  g_wake[0] = fds[0];
  g_wake[1] = fds[1];
  g_signal.store(0);
}

StepBeforeExit::~StepBeforeExit() {
  int waiting = 0;
  if (!g_signal.compare_exchange_strong(waiting, -1)) wait_for_end();
  wake();
  watcher_.join();
  ::close(g_wake[0]);
  ::close(g_wake[1]);
  g_wake[0] = g_wake[1] = -1;
}

void StepBeforeExit::wait_if_exiting() {
  if (g_signal.load() > 0) wait_for_end();
}

bool defer_to_step_before_exit(int signal_number) noexcept {
  int waiting = 0;
  if (!g_signal.compare_exchange_strong(waiting, signal_number)) return false;
  wake();
  return true;
}

}  // namespace vorn::platform
