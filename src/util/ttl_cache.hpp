// A concurrent in-memory cache with a bound on its number of entries and a
// time to live counted from each store. Reading never extends an entry's
// life; an expired entry is never returned. When full, expired entries go
// first, then the entry stored earliest. The clock can be replaced in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn::util {

template <typename Key, typename Value>
class TtlCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  TtlCache(std::size_t capacity, Clock::duration ttl, Now now = {})
      : capacity_(capacity),
        ttl_(ttl),
        now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

  std::optional<Value> get(const Key& key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || expired(it->second, now_())) return std::nullopt;
    return it->second.value;
  }

  void put(Key key, Value value) {
    std::lock_guard lock(mutex_);
    const auto now = now_();
    entries_.erase(key);
    if (capacity_ == 0) return;
    while (entries_.size() >= capacity_) evict(now);
    entries_.emplace(std::move(key), Entry{std::move(value), now, next_++});
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    Value value;
    Clock::time_point stored;
    std::uint64_t order;
  };

  bool expired(const Entry& e, Clock::time_point now) const { return now - e.stored >= ttl_; }

  void evict(Clock::time_point now) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (expired(it->second, now)) {
        victim = it;
        break;
      }
      if (victim == entries_.end() || it->second.order < victim->second.order) victim = it;
    }
    entries_.erase(victim);
  }

  std::size_t capacity_;
  Clock::duration ttl_;
  Now now_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::uint64_t next_ = 0;
};

}  // namespace vorn::util
