#include "util/secret_names.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vorn::util {

namespace {

bool holds_ignoring_case(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         }) != text.end();
}

}  // namespace

SecretShown secret_shown(std::string_view key, bool object) {
  constexpr std::array<std::string_view, 5> kSecretWords{"token", "key", "secret", "password",
                                                         "authorization"};
  constexpr std::array<std::string_view, 4> kSecretTables{"headers", "env", "environment",
                                                          "http_headers"};
  if (std::any_of(kSecretWords.begin(), kSecretWords.end(),
                  [&](std::string_view word) { return holds_ignoring_case(key, word); })) {
    return object ? SecretShown::Members : SecretShown::Hidden;
  }
  if (object && std::find(kSecretTables.begin(), kSecretTables.end(), key) != kSecretTables.end()) {
    return SecretShown::Members;
  }
  return SecretShown::AsItIs;
}

}  // namespace vorn::util
