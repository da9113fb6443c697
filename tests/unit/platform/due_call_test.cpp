// A call made once its time has come, on the timer's thread under the
// owner's lock, and nothing after it was cleared, moved or stopped.
#include "platform/due_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vorn::platform::DueCall;
using Clock = DueCall::Clock;

TEST(DueCall, CallsOnceTheTimeHasCome) {
  std::mutex mutex;
  int calls = 0;
  std::optional<Clock::duration> after;
  const auto start = Clock::now();
  DueCall timer(mutex, [&] {
    ++calls;
    after = Clock::now() - start;
  });
  {
    std::unique_lock lock(mutex);
    timer.set(start + 100ms);
    EXPECT_TRUE(timer.is_set());
  }
  std::this_thread::sleep_for(300ms);
  std::unique_lock lock(mutex);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(after);
  EXPECT_GE(*after, 100ms);
  EXPECT_FALSE(timer.is_set());
}

// A time cleared, or moved later, is not called at the first time; a stop
// ends the thread before anything is due.
TEST(DueCall, ClearedMovedOrStoppedIsNotCalled) {
  std::mutex mutex;
  int calls = 0;
  DueCall timer(mutex, [&] { ++calls; });
  {
    std::unique_lock lock(mutex);
    timer.set(Clock::now() + 50ms);
    timer.clear();
  }
  std::this_thread::sleep_for(150ms);
  {
    std::unique_lock lock(mutex);
    EXPECT_EQ(calls, 0);
    timer.set(Clock::now() + 50ms);
    timer.set(Clock::now() + 400ms);
  }
  std::this_thread::sleep_for(150ms);
  {
    std::unique_lock lock(mutex);
    EXPECT_EQ(calls, 0);
  }
  timer.stop();
  std::this_thread::sleep_for(400ms);
  std::unique_lock lock(mutex);
  EXPECT_EQ(calls, 0);
}

TEST(DueCall, WhatTheCallThrowsIsThrownOnTheOwnersThread) {
  std::mutex mutex;
  DueCall timer(mutex, [] { throw std::runtime_error("sink closed"); });
  {
    std::unique_lock lock(mutex);
    timer.set(Clock::now());
  }
  std::this_thread::sleep_for(200ms);
  std::unique_lock lock(mutex);
  try {
    timer.rethrow();
    ADD_FAILURE() << "the call's failure was not thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "sink closed");
  }
  // Once.
  EXPECT_NO_THROW(timer.rethrow());
}

}  // namespace
