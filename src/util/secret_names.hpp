// Which values of another program's settings may be secrets, by the names
// they are kept under: one rule for every display that shows such a file,
// in whatever syntax it is written.
#pragma once

#include <string_view>

namespace vorn::util {

// How a value kept under a key is shown where it may be a secret.
enum class SecretShown {
  AsItIs,
  // An object (a table): its members' names as they are, each value "…".
  Members,
  // "…" in its place.
  Hidden,
};

// For the value of a member named `key`, `object` when it is an object (a
// table): a key that names a secret (holding "token", "key", "secret",
// "password" or "authorization", in any case: `bearer_token`, `apiKey`,
// `clientSecret`) hides its value, an object's member by member; a table of
// values that each may be one (a server's `headers`, `env`, `environment`,
// `http_headers`) has its members' values hidden, and any other value under
// those names stays.
SecretShown secret_shown(std::string_view key, bool object);

}  // namespace vorn::util
