#include "telemetry/command_record.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/unrecorded.hpp"

namespace vorn::telemetry {

namespace {

constexpr std::size_t kMaxValueBytes = 200;
constexpr std::size_t kShortestTypedText = 3;

// Ids whose values are never recorded. The assistant server's account token
// option is as secret as the others.
constexpr std::array<std::string_view, 10> kSensitiveIds = {
    "token",     "passwd",     "secret",       "api_key",       "password",
    "auth_code", "credential", "access_token", "profile_token", "vexa_plim_token"};

constexpr std::array<std::string_view, 4> kSensitiveKeywords = {"password", "passwd", "secret",
                                                                "credential"};

bool is_sensitive_id(std::string_view id) {
  return std::find(kSensitiveIds.begin(), kSensitiveIds.end(), id) != kSensitiveIds.end();
}

bool has_sensitive_keyword(const std::string& value) {
  const std::string lower = unicode_lower(value);
  return std::any_of(kSensitiveKeywords.begin(), kSensitiveKeywords.end(),
                     [&](std::string_view k) { return lower.find(k) != std::string::npos; });
}

// A request member's value with the command line's rules applied at every
// depth: sensitive names and texts redacted, long texts cut.
nlohmann::ordered_json redact_value(const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (has_sensitive_keyword(text)) return "<redacted: sensitive keyword>";
    return truncate_telemetry_value({text}).front();
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : value) out.push_back(redact_value(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [key, item] : value.items())
      out[key] = is_sensitive_id(key) ? nlohmann::ordered_json("<redacted>") : redact_value(item);
    return out;
  }
  return value;
}

std::vector<std::string> chain(const cli::ArgMatches& matches, const cli::ArgMatches** leaf) {
  std::vector<std::string> names;
  const cli::ArgMatches* m = &matches;
  while (const std::string* name = m->subcommand_name()) {
    names.push_back(*name);
    m = m->subcommand_matches();
  }
  if (leaf) *leaf = m;
  return names;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ':';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string invoked_command_path(const cli::ArgMatches& matches) {
  auto names = chain(matches, nullptr);
  return names.empty() ? "unknown" : join(names);
}

std::optional<std::string> telemetry_args_json(const cli::ArgMatches& matches) {
  const cli::ArgMatches* leaf = nullptr;
  auto names = chain(matches, &leaf);
  nlohmann::json record = nlohmann::json::object();
  record["command_path"] = join(names);
  record["subcommands"] = names;
  nlohmann::json args = nlohmann::json::object();
  for (const auto& id : leaf->ids()) {
    if (id.empty() || id[0] == '_' || (id[0] >= 'A' && id[0] <= 'Z')) continue;
    if (is_sensitive_id(id)) {
      args[id] = "<redacted>";
      continue;
    }
    const cli::MatchedArg* m = leaf->get(id);
    if (!m) continue;
    if (std::any_of(m->values.begin(), m->values.end(), has_sensitive_keyword)) {
      args[id] = "<redacted: sensitive keyword>";
      continue;
    }
    // What the user typed is no record's: only how long it was.
    std::vector<std::string> values;
    if (m->kind == cli::ValueKind::Fixed) {
      values = truncate_telemetry_value(m->values);
    } else {
      for (const auto& v : m->values) values.push_back(text_placeholder(v));
    }
    if (values.empty()) {
      args[id] = true;
    } else if (values.size() == 1) {
      args[id] = values.front();
    } else {
      args[id] = values;
    }
  }
  record["args"] = std::move(args);
  try {
    return util::json_text(record, -1, util::InvalidUtf8::Replace);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> redact_request_json(std::string_view json) {
  try {
    auto parsed = nlohmann::ordered_json::parse(json);
    return util::json_text(redact_value(parsed), -1, util::InvalidUtf8::Replace);
  } catch (const nlohmann::json::exception&) {
    // Text that is not JSON could hold anything: it is not recorded.
    return std::nullopt;
  }
}

std::string text_placeholder(std::string_view text) {
  // Characters, not bytes: a name in any script counts as it reads.
  const auto characters = std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  return fmt::format("<text, {} character{}>", characters, characters == 1 ? "" : "s");
}

std::vector<std::string> typed_texts(const cli::ArgMatches& matches) {
  std::vector<std::string> texts;
  for (const cli::ArgMatches* m = &matches; m; m = m->subcommand_matches()) {
    for (const auto& id : m->ids()) {
      const cli::MatchedArg* arg = m->get(id);
      if (!arg || arg->kind != cli::ValueKind::Typed || arg->source == cli::ValueSource::Default)
        continue;
      texts.insert(texts.end(), arg->values.begin(), arg->values.end());
    }
  }
  // A global option stands at every level.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte two hex digits at `at` of `text` spell, if they do.
std::optional<unsigned char> hex_byte(std::string_view text, std::size_t at) {
  if (text.size() < at + 2 || hex_digit(text[at]) < 0 || hex_digit(text[at + 1]) < 0) {
    return std::nullopt;
  }
  return static_cast<unsigned char>(hex_digit(text[at]) * 16 + hex_digit(text[at + 1]));
}

// The byte an encoding at `at` of `message` stands for, and how long the
// encoding is: "%41", "\x41", "\u0041", "\u{41}", "\"" and the other
// one-letter escapes. Nothing where none starts.
std::optional<std::pair<unsigned char, std::size_t>> encoded_byte(std::string_view message,
                                                                  std::size_t at) {
  const std::string_view rest = message.substr(at);
  if (rest.starts_with('%')) {
    if (const auto byte = hex_byte(rest, 1)) return std::pair{*byte, std::size_t{3}};
    return std::nullopt;
  }
  if (rest.size() < 2 || rest[0] != '\\') return std::nullopt;
  constexpr std::pair<char, char> kOneLetter[] = {
      {'"', '"'},   {'\'', '\''}, {'\\', '\\'}, {'/', '/'},   {'`', '`'},  {'n', '\n'},
      {'r', '\r'},  {'t', '\t'},  {'b', '\b'},  {'f', '\f'},  {'0', '\0'},
  };
  for (const auto& [letter, byte] : kOneLetter) {
    if (rest[1] == letter) return std::pair{static_cast<unsigned char>(byte), std::size_t{2}};
  }
  if (rest[1] == 'x') {
    if (const auto byte = hex_byte(rest, 2)) return std::pair{*byte, std::size_t{4}};
    return std::nullopt;
  }
  if (rest[1] != 'u') return std::nullopt;
  // One byte's worth: a character past ASCII is written as its UTF-8 bytes
  // by the writers whose escapes reach a message.
  if (rest.substr(2, 2) == "00") {
    if (const auto byte = hex_byte(rest, 4); byte && *byte < 0x80) return std::pair{*byte, std::size_t{6}};
    return std::nullopt;
  }
  const std::size_t close = rest.find('}');
  if (rest.size() < 4 || rest[2] != '{' || close == std::string_view::npos || close > 5 || close == 3) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = 3; i < close; ++i) {
    if (hex_digit(rest[i]) < 0) return std::nullopt;
    value = value * 16 + hex_digit(rest[i]);
  }
  if (value >= 0x80) return std::nullopt;
  return std::pair{static_cast<unsigned char>(value), close + 1};
}

// How `text` stands at `at` of `message` in any mix of its forms: how many
// bytes of `text` it spells (fewer than all where the message ends or turns
// to something else first), and where the spellings of that many end. One
// pass per byte of `text` over the places reached, so that a text of
// backslashes costs what any other does.
std::pair<std::size_t, std::vector<std::size_t>> spelled(std::string_view message, std::size_t at,
                                                         std::string_view text) {
  std::vector<std::size_t> reached{at};
  std::size_t done = 0;
  while (done < text.size()) {
    const auto want = static_cast<unsigned char>(text[done]);
    std::vector<std::size_t> next;
    for (const std::size_t pos : reached) {
      if (pos >= message.size()) continue;
      if (static_cast<unsigned char>(message[pos]) == want) next.push_back(pos + 1);
      if (want == ' ' && message[pos] == '+') next.push_back(pos + 1);
      if (const auto encoded = encoded_byte(message, pos); encoded && encoded->first == want) {
        next.push_back(pos + encoded->second);
      }
    }
    if (next.empty()) break;
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    reached = std::move(next);
    ++done;
  }
  return {done, std::move(reached)};
}

// An ellipsis at `at`: where a text shown cut short stops.
bool ellipsis_at(std::string_view message, std::size_t at) {
  const std::string_view rest = message.substr(at);
  return rest.starts_with("\u2026") || rest.starts_with("...") || rest.starts_with("<...");
}

// The shortest piece of a typed text that counts as it, cut short.
constexpr std::size_t kShortestCut = 4;

std::string replaced_in_any_form(std::string message, std::string_view text) {
  const std::string placeholder = text_placeholder(text);
  for (std::size_t at = 0; at < message.size();) {
    const auto [done, ends] = spelled(message, at, text);
    std::optional<std::size_t> end;
    if (done == text.size()) {
      end = ends.back();
    } else if (done >= kShortestCut) {
      for (const std::size_t e : ends) {
        if (e == message.size() || ellipsis_at(message, e)) end = e;
      }
    }
    if (!end) {
      ++at;
      continue;
    }
    message.replace(at, *end - at, placeholder);
    at += placeholder.size();
  }
  return message;
}

// Whether `c` may stand in an address's scheme.
bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where an address written in a message ends.
bool ends_address(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' ||
         c == '>';
}

// Where the placeholder of a typed text at `at` ends, if one starts there:
// it stands inside an address as a whole.
std::optional<std::size_t> placeholder_end(std::string_view message, std::size_t at) {
  if (message.compare(at, 7, "<text, ") != 0) return std::nullopt;
  const std::size_t close = message.find('>', at);
  return close == std::string_view::npos ? message.size() : close + 1;
}

// Every address's path, query and fragment as "/…", its user's name and
// password left out: what a request was made of stays on the machine.
std::string without_address_paths(std::string message) {
  for (std::size_t found = message.find("://"); found != std::string::npos;
       found = message.find("://", found + 3)) {
    std::size_t scheme = found;
    while (scheme > 0 && scheme_char(message[scheme - 1])) --scheme;
    if (scheme == found) continue;
    const std::size_t host = found + 3;
    // The host (and port) end at the path, the query or the fragment.
    std::size_t end = host;
    while (end < message.size() && !ends_address(message[end]) && message[end] != '/' &&
           message[end] != '?' && message[end] != '#') {
      if (const auto skipped = placeholder_end(message, end)) {
        end = *skipped;
      } else if (message[end] == '<') {
        break;
      } else {
        ++end;
      }
    }
    const std::size_t at_sign = message.rfind('@', end == host ? host : end - 1);
    if (at_sign != std::string::npos && at_sign >= host && at_sign < end) {
      message.erase(host, at_sign + 1 - host);
      end -= at_sign + 1 - host;
    }
    std::size_t rest = end;
    while (rest < message.size() && !ends_address(message[rest])) {
      rest = placeholder_end(message, rest).value_or(rest + 1);
    }
    const bool root_only = rest == end + 1 && message[end] == '/';
    if (rest > end && !root_only) message.replace(end, rest - end, "/\u2026");
    found = end;
  }
  return message;
}

}  // namespace

std::string without_texts(std::string message, std::vector<std::string> texts) {
  for (auto& own : util::unrecorded_texts()) texts.push_back(std::move(own));
  // The longest first, so that a text inside another is not cut out of it.
  std::sort(texts.begin(), texts.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  for (const auto& text : texts) {
    // A few letters are no one's secret, and would be found in any word.
    if (text.size() < kShortestTypedText) continue;
    message = replaced_in_any_form(std::move(message), text);
  }
  return without_address_paths(std::move(message));
}

std::string error_on_record(const std::exception& error, std::vector<std::string> typed) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) {
    if (const std::string_view kind = own->kind_on_record(); !kind.empty()) return std::string(kind);
  }
  return without_texts(error.what(), std::move(typed));
}

std::vector<std::string> truncate_telemetry_value(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    if (v.size() <= kMaxValueBytes) {
      out.push_back(v);
      continue;
    }
    std::size_t cut = kMaxValueBytes;
    while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
    out.push_back(v.substr(0, cut) + "<...truncated>");
  }
  return out;
}

}  // namespace vorn::telemetry
