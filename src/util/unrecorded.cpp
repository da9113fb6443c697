/*
 * Keeps one process-wide, mutex-guarded list of distinct texts, bounded in length, and hands out
 * copies of it.
 */
#include "util/unrecorded.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace vorn::util {

namespace {

std::mutex g_mutex;
std::deque<std::string> g_texts;  // guarded by g_mutex, the latest last

}  // namespace

void note_unrecorded(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(g_mutex);
  // A text noted again moves to the back, so the front, dropped at the limit, was noted longest
  // ago.
  const auto found = std::find(g_texts.begin(), g_texts.end(), text);
  if (found != g_texts.end()) g_texts.erase(found);
  g_texts.emplace_back(text);
  if (g_texts.size() > kUnrecordedKept) g_texts.pop_front();
}

std::vector<std::string> unrecorded_texts() {
  std::lock_guard lock(g_mutex);
  return {g_texts.begin(), g_texts.end()};
}

}  // namespace vorn::util
