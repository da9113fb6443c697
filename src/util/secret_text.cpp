#include "util/secret_text.hpp"

#include <string.h>

namespace vorn::util {

void wipe(std::string& s) noexcept {
  // Growing to the capacity reallocates nothing and makes the spare bytes
  // part of the text, so they are overwritten too.
  s.resize(s.capacity());
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

void append_secret(std::string& s, std::string_view more) {
  if (s.size() + more.size() > s.capacity()) {
    std::string larger;
    larger.reserve(2 * (s.size() + more.size()));
    larger.append(s);
    wipe(s);
    s.swap(larger);
  }
  s.append(more);
}

}  // namespace vorn::util
