#include "telemetry/command_record.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace vorn::telemetry {

namespace {

constexpr std::size_t kMaxValueBytes = 200;

// Ids whose values are never recorded. The assistant server's account token
// option is as secret as the others.
constexpr std::array<std::string_view, 10> kSensitiveIds = {
    "token",     "passwd",     "secret",       "api_key",       "password",
    "auth_code", "credential", "access_token", "profile_token", "vexa_plim_token"};

constexpr std::array<std::string_view, 4> kSensitiveKeywords = {"password", "passwd", "secret",
                                                                "credential"};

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
    if (std::find(kSensitiveIds.begin(), kSensitiveIds.end(), id) != kSensitiveIds.end()) {
      args[id] = "<redacted>";
      continue;
    }
    const cli::MatchedArg* m = leaf->get(id);
    if (!m) continue;
    bool sensitive = std::any_of(m->values.begin(), m->values.end(), [](const std::string& v) {
      std::string lower = unicode_lower(v);
      return std::any_of(kSensitiveKeywords.begin(), kSensitiveKeywords.end(),
                         [&](std::string_view k) { return lower.find(k) != std::string::npos; });
    });
    if (sensitive) {
      args[id] = "<redacted: sensitive keyword>";
      continue;
    }
    auto values = truncate_telemetry_value(m->values);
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
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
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
