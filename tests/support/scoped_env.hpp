// Sets or removes environment variables for the life of the object and puts
// the previous values back afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

  // A value of std::nullopt removes the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

  // Removes every proxy variable, so that requests go straight to the test's
  // loopback peers.
  void clear_proxies() {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      set(name, std::nullopt);
    }
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variables that preload `library` into a run of vorn. A vorn built
// with AddressSanitizer wants its runtime loaded first; the preloaded library
// holds nothing the sanitizer watches, so that check is turned off, beside
// the sanitizer options the tests run with.
inline std::vector<std::pair<std::string, std::optional<std::string>>> preload_env(
    const std::string& library) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan ? asan : "";
  if (!options.empty()) options += ':';
  options += "verify_asan_link_order=0";
  return {{"LD_PRELOAD", library}, {"ASAN_OPTIONS", options}};
}

}  // namespace vorn::test
