/*
 * Judges from the spelling of a name whether its value has to be shown as "…", and rewrites
 * command-line words accordingly. A name is cut into words, which are compared with a short list
 * of secret words; the checks on options, assignments and settings members rest on that one test.
 * A word that assigns no secret goes on to have its address, if it holds one, stripped of
 * credentials. Nothing is kept between calls.
 */
#include "util/secret_names.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vorn::util {

namespace {

constexpr std::string_view kHidden = "\u2026";
// Both lists must stay in lower case, because same_ignoring_case lowers only the text it compares
// with them.
constexpr std::array<std::string_view, 5> kSecretWords{"token", "key", "secret", "password",
                                                       "authorization"};
// The words a key written in one word puts before a secret word: `apikey`.
constexpr std::array<std::string_view, 8> kSecretKinds{
    "api", "auth", "access", "refresh", "bearer", "client", "private", "session"};

// Bytes from 0x80 up are refused, so the bytes of a character beyond ASCII separate words in
// key_words.
bool is_alnum(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && std::isalnum(u);
}
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool same_ignoring_case(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The words of a key, as names_secret splits it.
std::vector<std::string_view> key_words(std::string_view key) {
  // The words are views into `key` and must not outlive it.
  std::vector<std::string_view> words;
  std::size_t start = 0;
  const auto end_word = [&](std::size_t at) {
    // An empty stretch is dropped, so separators in a row or at either end give no empty words.
    if (at > start) words.push_back(key.substr(start, at - start));
    start = at;
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!is_alnum(c)) {
      end_word(i);
      start = i + 1;
      continue;
    }
    // The first character of a word has no neighbour to compare with; this also keeps key[i - 1]
    // in range at i = 0.
    if (i == start) continue;
    const char before = key[i - 1];
    const bool up = is_upper(c) && (is_lower(before) || is_digit(before));
    // The last capital of a run that starts a word: `APIKey`.
    const bool run_ends = is_upper(before) && is_upper(c) && i + 1 < key.size() &&
                          is_lower(key[i + 1]);
    // `APIKey` is cut at 3, where `K` follows a capital and precedes `e`, giving `API` and `Key`;
    // `key2` is cut at the digit.
    if (up || run_ends || is_digit(c) != is_digit(before)) end_word(i);
  }
  end_word(key.size());
  return words;
}

bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

bool is_scheme_char(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; }

// The address in `word` (`scheme://…` up to the end of the word) with its
// user and password, its query and its fragment each as "…".
std::string without_credentials(std::string_view word) {
  const std::size_t marker = word.find("://");
  if (marker == std::string_view::npos) return std::string(word);
  std::size_t scheme = marker;
  while (scheme > 0 && is_scheme_char(word[scheme - 1])) --scheme;
  // With no scheme character right before the marker, the word is not taken for an address.
  if (scheme == marker) return std::string(word);
  std::string out(word.substr(0, marker + 3));
  std::string_view rest = word.substr(marker + 3);
  // The search for `@` stops where the authority ends, so one in the path or query is not taken
  // for the end of a password.
  const std::size_t authority = std::min(rest.find_first_of("/?#"), rest.size());
  // The last `@` counts, since a password may hold one itself: `u:p@q@host` keeps only `host`.
  if (const std::size_t at = rest.substr(0, authority).rfind('@'); at != std::string_view::npos) {
    out.append(kHidden).append("@");
    rest.remove_prefix(at + 1);
  }
  const std::size_t query = std::min(rest.find_first_of("?#"), rest.size());
  out.append(rest.substr(0, query));
  if (query < rest.size()) {
    // A `#` that comes first is found at `query` itself, and a `?` behind it belongs to the
    // fragment. `h/x?a=1#f` has query 3 and fragment 7 and becomes `h/x?…#…`.
    const std::size_t fragment = rest.find('#', query);
    if (rest[query] == '?') out.append("?").append(kHidden);
    if (fragment != std::string_view::npos) out.append("#").append(kHidden);
  }
  return out;
}

}  // namespace

bool names_secret(std::string_view key) {
  const std::vector<std::string_view> words = key_words(key);
  const auto secret_word = [](std::string_view word) {
    return std::any_of(kSecretWords.begin(), kSecretWords.end(), [&](std::string_view secret) {
      if (same_ignoring_case(word, secret)) return true;
      // Ensures that something stands before the secret word and that the subtraction below cannot
      // wrap. `accesstoken` leaves the kind `access`.
      if (word.size() <= secret.size()) return false;
      const std::string_view kind = word.substr(0, word.size() - secret.size());
      return same_ignoring_case(word.substr(kind.size()), secret) &&
             std::any_of(kSecretKinds.begin(), kSecretKinds.end(),
                         [&](std::string_view k) { return same_ignoring_case(kind, k); });
    });
  };
  if (std::any_of(words.begin(), words.end(), secret_word)) return true;
  // `tokens` alone holds them; `max_tokens` counts them.
  return words.size() == 1 && words[0].size() > 1 && (words[0].back() | 0x20) == 's' &&
         secret_word(words[0].substr(0, words[0].size() - 1));
}

SecretShown secret_shown(std::string_view key, bool object) {
  constexpr std::array<std::string_view, 4> kSecretTables{"headers", "env", "environment",
                                                          "http_headers"};
  // The name is tested before the tables, so a plain value under a secret name is hidden whole,
  // while an object keeps its members' names.
  if (names_secret(key)) return object ? SecretShown::Members : SecretShown::Hidden;
  if (object && std::find(kSecretTables.begin(), kSecretTables.end(), key) != kSecretTables.end()) {
    return SecretShown::Members;
  }
  return SecretShown::AsItIs;
}

bool holds_servers(std::string_view key) {
  constexpr std::array<std::string_view, 5> kServerTables{"mcpServers", "mcp_servers", "servers",
                                                          "context_servers", "mcp"};
  return std::find(kServerTables.begin(), kServerTables.end(), key) != kServerTables.end();
}

bool opens_secret(std::string_view word) {
  if (word.empty() || word[0] != '-') return false;
  // A word of dashes alone, such as `--`, finds no other character; the minimum turns that into an
  // empty name.
  const std::string_view name = word.substr(std::min(word.find_first_not_of('-'), word.size()));
  // `--token=abc` fails here because `=` is no name character: its value is in the same word, and
  // the next word is left alone.
  return !name.empty() && std::all_of(name.begin(), name.end(), is_name_char) &&
         names_secret(name);
}

std::string shown_word(std::string_view word) {
  const std::size_t separator = word.find_first_of("=:");
  if (separator != std::string_view::npos) {
    std::string_view name = word.substr(0, separator);
    name.remove_prefix(std::min(name.find_first_not_of('-'), name.size()));
    if (!name.empty() && std::all_of(name.begin(), name.end(), is_name_char) &&
        names_secret(name)) {
      std::size_t value = separator + 1;
      while (value < word.size() && word[value] == ' ') ++value;
      // Everything after the separator and its spaces goes, up to the end: `Authorization: Bearer
      // x` becomes `Authorization: …`.
      return std::string(word.substr(0, value)).append(kHidden);
    }
  }
  return without_credentials(word);
}

std::vector<std::string> shown_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  bool secret_next = false;
  for (const auto& word : words) {
    out.push_back(secret_next ? std::string(kHidden) : shown_word(word));
    // A word hidden as a value opens nothing itself: in `--token --key x` the second word is
    // hidden and `x` is judged on its own.
    secret_next = !secret_next && opens_secret(word);
  }
  return out;
}

}  // namespace vorn::util
