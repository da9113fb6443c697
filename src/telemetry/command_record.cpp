#include "telemetry/command_record.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/json.hpp"
#include "util/text.hpp"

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

std::string without_texts(std::string message, std::vector<std::string> texts) {
  // The longest first, so that a text inside another is not cut out of it.
  std::sort(texts.begin(), texts.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& text : texts) {
    // A few letters are no one's secret, and would be found in any word.
    if (text.size() < kShortestTypedText) continue;
    const std::string placeholder = text_placeholder(text);
    for (auto at = message.find(text); at != std::string::npos;
         at = message.find(text, at + placeholder.size())) {
      message.replace(at, text.size(), placeholder);
    }
  }
  return message;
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
