// Which values of another program's settings may be secrets, by the names
// they are kept under and by the words they are written in: one rule for
// every display that shows such a file, in whatever syntax it is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::util {

// How a value kept under a key is shown where it may be a secret.
enum class SecretShown {
  AsItIs,
  // An object (a table): its members' names as they are, each value "…".
  Members,
  // "…" in its place.
  Hidden,
};

// Whether a key names a secret: one of its words (split at every character
// that is no letter or digit, between letters and digits, and where the case
// goes up: `X-Api-Key`, `apiKey`, `APIKey`, `GITHUB_TOKEN`) is "token",
// "key", "secret", "password" or "authorization" in any case, or one of those
// after "api", "auth", "access", "refresh", "bearer", "client", "private" or
// "session" in one word (`apikey`, `accesstoken`), or the key is one of
// those words in the plural alone (`tokens`). `hotkeys`, `monkey`,
// `max_tokens` and `base_keymap` name none.
bool names_secret(std::string_view key);

// For the value of a member named `key`, `object` when it is an object (a
// table): a key that names a secret (names_secret) hides its value, an
// object's member by member; a table of values that each may be one (a
// server's `headers`, `env`, `environment`, `http_headers`) has its members'
// values hidden, and any other value under those names stays.
SecretShown secret_shown(std::string_view key, bool object);

// Whether a member at the top of a file holds servers under names the user
// chose (`mcpServers`, `mcp_servers`, `servers`, `context_servers`, `mcp`):
// those names are never secrets by their words (a server `hotkeys`, `tokens`).
bool holds_servers(std::string_view key);

// Whether the word of a command line after `word` is an option's value that
// may be a secret: `word` is an option whose name names one
// (`--vexa-plim-token`, `-api-key`).
bool opens_secret(std::string_view word);

// A word of a command line, or any other text, as it may be shown: the value
// of `--name=VALUE`, `NAME=VALUE` or `Name: value` whose name names a secret
// as "…" (`--token=…`, `Authorization: …`), an address's user and password
// and its query and fragment each as "…" (`https://…@host/path?…`), and
// anything else as it is.
std::string shown_word(std::string_view word);

// The words of a command line as they may be shown: each as shown_word shows
// it, and a word after one that opens_secret as "…".
std::vector<std::string> shown_words(const std::vector<std::string>& words);

}  // namespace vorn::util
