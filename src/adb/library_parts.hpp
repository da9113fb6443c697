// What the three parts of the built-in backend share: its connection policy
// and typed operations (library_backend.cpp), its emulation of adb command
// lines (library_emulation.cpp) and its device listing with direct USB and
// mDNS discovery (library_discovery.cpp). Private to them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "adb/adb_process.hpp"
#include "adb/backend.hpp"
#include "adb/error.hpp"
#include "adb/library_backend.hpp"
#include "adb/wire/device.hpp"
#include "adb/wire/error.hpp"
#include "adb/wire/net.hpp"

namespace vorn::adb::library {

// The AdbError of a stop request: IoError("Operation canceled").
AdbError cancelled();
bool is_cancel(const wire::WireError& e);

// The limits cut to `time` from now, never beyond their own deadline.
wire::Limits within(const wire::Limits& limits, std::chrono::milliseconds time);

// An emulated command's result: its output with exit status 0.
ProcessOutput output(std::string out = {});

// "logcat" and the words, each quoted as adb quotes them.
std::string logcat_command(const std::vector<std::string>& words);

// "192.168.1.20:5555", or an address without its port on the default one.
// Throws AdbError InvalidAddress.
wire::SocketAddressV4 device_address(const std::string& text);

// A property read over a direct connection, its answer whole with status 0;
// nothing when it cannot be read so.
std::optional<std::string> direct_getprop(wire::DeviceHandle& device, std::string_view name);
// direct_getprop, "unknown" when it cannot be read.
std::string usb_getprop(wire::DeviceHandle& device, std::string_view name);

}  // namespace vorn::adb::library

namespace vorn::adb {

// The silence ceiling: a stop source that fires when nothing has come from
// the device for the ceiling's length (or when the caller asks to stop).
class LibraryBackend::SilenceWatch {
 public:
  // The caller's stop request ends the operation too; its on_silence is told
  // of the silence as it grows.
  SilenceWatch(const CallLimits& caller, std::chrono::milliseconds ceiling);
  ~SilenceWatch();
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void kick();
  // True when the silence, not the caller, ended the operation.
  bool fired() const { return fired_; }
  AdbError error() const;

 private:
  std::chrono::milliseconds ceiling_;
  std::stop_source source_;
  std::stop_callback<std::function<void()>> forward_;
  std::atomic<wire::Clock::rep> last_;
  std::atomic<bool> fired_ = false;
  SilenceNotices notices_;
  std::jthread timer_;
};

template <typename Body>
auto LibraryBackend::in_turn(const CallLimits& call, Ceiling ceiling, Body&& body) {
  std::optional<wire::Clock::time_point> deadline = call.deadline;
  if (!deadline && ceiling == Ceiling::Request) deadline = wire::Clock::now() + ceilings_.request;
  {
    std::unique_lock lock(turn_mutex_);
    auto free = [&] { return !turn_taken_; };
    bool got = deadline ? turn_free_.wait_until(lock, call.stop, *deadline, free)
                        : turn_free_.wait(lock, call.stop, free);
    if (!got) {
      if (call.stop.stop_requested()) throw library::cancelled();
      throw AdbError::timed_out("another operation on the device did not end in time");
    }
    turn_taken_ = true;
  }
  std::optional<SilenceWatch> silence;
  if (!deadline && ceiling == Ceiling::Silence) silence.emplace(call, ceilings_.silence);
  struct Release {
    LibraryBackend& self;
    ~Release() {
      {
        std::lock_guard lock(self.turn_mutex_);
        self.turn_taken_ = false;
        self.silence_ = nullptr;
      }
      self.turn_free_.notify_one();
    }
  } release{*this};
  silence_ = silence ? &*silence : nullptr;
  const wire::Limits limits{silence ? silence->token() : call.stop, deadline};
  try {
    return body(limits);
  } catch (const wire::WireError& e) {
    if (silence && silence->fired()) throw silence->error();
    throw map_library_error(e, target_serial());
  } catch (const AdbError&) {
    if (silence && silence->fired()) throw silence->error();
    throw;
  }
}

}  // namespace vorn::adb
