// The test program's operator new and delete: plain malloc and free, with
// the searches of a FreedMemoryWatch in between while one is active.
#include "unit/commands/freed_memory.hpp"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace vorn::test {

namespace {

std::atomic<FreedMemoryWatch*> freed_memory_watch{nullptr};
// Stored before the watch, whose release store publishes it: a thread that sees the watch also
// sees this id.
std::atomic<std::thread::id> freed_memory_thread{};
// Counts the living Asides of this thread, so they can nest.
thread_local int freed_memory_aside = 0;

void* watched_allocate(std::size_t size) noexcept {
  // malloc(0) may return null, which operator new would take for a failure.
  void* block = std::malloc(size == 0 ? 1 : size);
  // The whole usable size is cleared, not just the size asked for, because the search on release
  // reads that much.
  if (block && freed_memory_watch.load(std::memory_order_acquire)) {
    ::memset(block, 0, ::malloc_usable_size(block));
  }
  return block;
}

void watched_release(void* block) noexcept {
  if (!block) return;
  FreedMemoryWatch* watch = freed_memory_watch.load(std::memory_order_acquire);
  if (watch && freed_memory_aside == 0 && freed_memory_thread.load() == std::this_thread::get_id()) {
    // Has to come before free, after which the block may not be read.
    watch->search(block, ::malloc_usable_size(block));
  }
  std::free(block);
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::vector<std::string> texts)
    : texts_(std::move(texts)), found_(texts_.size(), 0) {
  freed_memory_thread.store(std::this_thread::get_id());
  freed_memory_watch.store(this, std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() {
  // Clears the pointer only if it still holds this watch: found() may have done so already. It
  // comes before texts_ is destroyed, whose own blocks would otherwise be searched.
  FreedMemoryWatch* self = this;
  freed_memory_watch.compare_exchange_strong(self, nullptr);
}

std::vector<std::string> FreedMemoryWatch::found() {
  // Ended first, because the copies made below are freed later and would count as finds.
  FreedMemoryWatch* self = this;
  freed_memory_watch.compare_exchange_strong(self, nullptr);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (found_[i]) out.push_back(texts_[i]);
  }
  return out;
}

// Runs inside operator delete, so it allocates and frees nothing; found_ has its size from the
// constructor.
void FreedMemoryWatch::search(const void* block, std::size_t size) noexcept {
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    if (::memmem(block, size, texts_[i].data(), texts_[i].size())) found_[i] = 1;
  }
}

FreedMemoryWatch::Aside::Aside() { ++freed_memory_aside; }
FreedMemoryWatch::Aside::~Aside() { --freed_memory_aside; }

}  // namespace vorn::test

// Memory comes from malloc in each form here and goes back through free, so the forms must be
// replaced together.
void* operator new(std::size_t size) {
  if (void* block = vorn::test::watched_allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* block = vorn::test::watched_allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return vorn::test::watched_allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return vorn::test::watched_allocate(size);
}
void operator delete(void* block) noexcept { vorn::test::watched_release(block); }
void operator delete[](void* block) noexcept { vorn::test::watched_release(block); }
void operator delete(void* block, std::size_t) noexcept { vorn::test::watched_release(block); }
void operator delete[](void* block, std::size_t) noexcept { vorn::test::watched_release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { vorn::test::watched_release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  vorn::test::watched_release(block);
}
