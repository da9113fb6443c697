// Shared pieces of the download engine's tests: random file contents, their
// MD5, quick timings, the folder's leftovers and the engine's warnings.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "installer/download.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"
#include "support/warning_log.hpp"

namespace vorn::test {

// The message of the error `f` throws, or "<no error>".
inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

inline std::string md5_hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

inline installer::DownloadTimings quick_timings() {
  using namespace std::chrono_literals;
  installer::DownloadTimings t;
  t.connect_timeout = 2000ms;
  t.read_timeout = 300ms;
  t.stall_timeout = 300ms;
  t.stall_check_interval = 50ms;
  t.report_interval = 5000ms;
  t.retry_pause = 10ms;
  t.retry_pause_ceiling = 100ms;
  return t;
}

// A download of `url` into `dir` with quick timings.
inline installer::DownloadOptions download_options(const std::string& url, const std::filesystem::path& dir) {
  installer::DownloadOptions o;
  o.url = url;
  o.dest_dir = dir;
  o.timings = quick_timings();
  return o;
}

// Whether `text` is `pattern` with {dir} the folder and {free} a size text
// (the free space, which other programs' files change as the test runs).
inline bool matches_with_free_space(const std::string& text, std::string pattern,
                                    const std::filesystem::path& dir) {
  if (auto at = pattern.find("{dir}"); at != std::string::npos) pattern.replace(at, 5, dir.string());
  const auto at = pattern.find("{free}");
  if (at == std::string::npos) return text == pattern;
  const std::string before = pattern.substr(0, at);
  const std::string after = pattern.substr(at + 6);
  if (text.size() < before.size() + after.size() || text.rfind(before, 0) != 0 ||
      text.compare(text.size() - after.size(), after.size(), after) != 0) {
    return false;
  }
  const std::string figure = text.substr(before.size(), text.size() - before.size() - after.size());
  return std::regex_match(figure, std::regex(R"([0-9]+(\.[0-9]+)? (GiB|MiB|KiB|B))"));
}

// The names in a folder, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vorn::test
