// A step that must run before a signal ends vorn and that a signal handler
// cannot run: taking down a Bluetooth link this run opened is a D-Bus call,
// and a headset left connected to this computer is hidden from the phone
// app. While a StepBeforeExit lives, the first signal that would end vorn
// through the signal path (an exit signal, a closed standard output) does
// not end it at once: the handler records it and wakes a thread of this
// object's, which runs the step and then ends vorn by that very signal, as
// the signal path ends it (children killed, temporaries removed, terminal
// settings back, the same exit status). The step has `limit` to run; a hung
// step does not keep vorn alive past it. A second signal meanwhile ends vorn
// at once, without the step.
//
// Until the end comes the rest of the program goes on, so work that must not
// go on once vorn is exiting (a request to the headset) calls
// wait_if_exiting() first. One StepBeforeExit lives at a time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorn::platform {

class StepBeforeExit {
 public:
  StepBeforeExit(std::function<void()> step, std::chrono::milliseconds limit);
  // Once a signal came, waits for the end it brings and never returns.
  ~StepBeforeExit();
  StepBeforeExit(const StepBeforeExit&) = delete;
  StepBeforeExit& operator=(const StepBeforeExit&) = delete;

  // Waits for the end when a signal came and the step runs; returns at once
  // otherwise.
  static void wait_if_exiting();

 private:
  std::thread watcher_;
};

// For the signal handler, given a signal that ends vorn from outside (not a
// crash of its own, which never waits): true when a StepBeforeExit lives
// and `signal_number` is the first such signal it sees, which it then takes
// over. Async-signal-safe.
bool defer_to_step_before_exit(int signal_number) noexcept;

}  // namespace vorn::platform
