#include "mcp/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mcp/logging.hpp"
#include "mcp/unexpected.hpp"
#include "platform/folder.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace vorn::mcp {

namespace {

constexpr std::string_view kTarget = "vorn_lib::mcp::config";

using Json = nlohmann::json;
using Field = std::optional<std::string> Config::*;

constexpr std::array<std::pair<std::string_view, Field>, 7> kFields{{
    {"adb_path", &Config::adb_path},
    {"vexa_plim_token", &Config::vexa_plim_token},
    {"log_verbosity", &Config::log_verbosity},
    {"client", &Config::client},
    {"client_version", &Config::client_version},
    {"launch_surface_session_id", &Config::launch_surface_session_id},
    {"brevak_user_id", &Config::brevak_user_id},
}};

using util::CountingIterator;

// Reads the record straight from the parser's events: the top level must be
// an object or an array, the fields strings or null; members with other
// names are skipped whatever they hold.
class ConfigSax {
 public:
  explicit ConfigSax(std::string_view text) : text_(text), cursor_(text.data()) {}

  const char** cursor() { return &cursor_; }
  Config& config() { return config_; }
  const std::string& error() const { return error_; }

  bool null() { return scalar(std::nullopt, "null"); }
  bool boolean(bool v) { return scalar(std::nullopt, unexpected_boolean(v)); }
  bool number_integer(Json::number_integer_t v) {
    return scalar(std::nullopt, unexpected_integer(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return scalar(std::nullopt, unexpected_unsigned(v));
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) {
    return scalar(std::nullopt, unexpected_float(v));
  }
  bool string(Json::string_t& v) { return scalar(v, unexpected_string(v)); }
  bool binary(Json::binary_t&) { return fail("invalid type: byte array, expected a string"); }

  bool start_object(std::size_t) { return open("map", Container::Object); }
  bool start_array(std::size_t) { return open("sequence", Container::Array); }
  bool end_object() { return close(); }
  bool end_array() {
    if (depth_ == 1 && top_ == Container::Array && index_ > kFields.size()) {
      return fail(fmt::format("invalid length {}, expected fewer elements in array", index_));
    }
    return close();
  }

  bool key(Json::string_t& k) {
    if (depth_ != 1) return true;
    field_ = nullptr;
    for (const auto& [name, member] : kFields) {
      if (name != k) continue;
      if (!seen_.insert(std::string(name)).second) {
        return fail(fmt::format("duplicate field `{}`", name));
      }
      field_ = member;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error_ = util::json_reader_error(text_, position, e.what());
    return false;
  }

 private:
  enum class Container { None, Object, Array };

  // The field that the value now being read fills, if any.
  Field target() {
    if (depth_ != 1) return nullptr;
    if (top_ == Container::Object) return field_;
    if (index_ >= kFields.size()) return nullptr;
    return kFields[index_].second;
  }

  bool scalar(const std::optional<std::string>& text, const std::string& found) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected struct Config", found));
    if (depth_ != 1) return true;
    Field f = target();
    bool counts = top_ == Container::Array || f;
    if (counts && found != "null" && !text) {
      return fail(fmt::format("invalid type: {}, expected a string", found));
    }
    // The adb path names the program the screenshot and log tools run: one
    // holding a NUL would run the program named by the part before it.
    if (f == &Config::adb_path && text && text->find('\0') != std::string::npos) {
      return fail(fmt::format("invalid value: {}, expected a path without NUL characters", found));
    }
    if (f) config_.*f = text;
    if (top_ == Container::Array) ++index_;
    return true;
  }

  bool open(const char* found, Container kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1 && (top_ == Container::Array || target())) {
      return fail(fmt::format("invalid type: {}, expected a string", found));
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool fail(const std::string& problem) {
    // The position is where the parser stands: just after the offending value.
    error_ = util::json_problem_at(problem, text_, cursor_);
    return false;
  }

  std::string_view text_;
  const char* cursor_;
  Config config_;
  std::string error_;
  std::set<std::string> seen_;
  Container top_ = Container::None;
  int depth_ = 0;
  std::size_t index_ = 0;
  Field field_ = nullptr;
};

}  // namespace

std::optional<std::filesystem::path> hub_dir() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / "kzp";
}

Config parse_mcp_config(std::string_view text) {
  ConfigSax sax(text);
  CountingIterator first(text.data(), sax.cursor());
  CountingIterator last(text.data() + text.size(), nullptr);
  if (!Json::sax_parse(first, last, &sax)) {
    throw ConfigParseError(sax.error().empty() ? "invalid JSON" : sax.error());
  }
  if (auto nul = util::json_nul_after_document(text)) throw ConfigParseError(*nul);
  return sax.config();
}

Config load_mcp_config() {
  auto dir = hub_dir();
  if (!dir) return {};
  const std::filesystem::path path = *dir / "mcp-config.json";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    mcp_log(kTarget, log::Level::Debug, "Config file not found at {}", path.string());
    return {};
  }
  std::string text;
  std::string read_problem;
  bool refused = false;
  std::string failed = fmt::format("failed to read from file {}", platform::quoted_path(path));
  try {
    // It names a program vorn runs (adb_path) and carries a token: one that
    // another user could have written is refused.
    auto read = platform::read_obeyed_file(path, platform::kSmallFileLimit);
    if (!read) {
      mcp_log(kTarget, log::Level::Debug, "Config file not found at {}", path.string());
      return {};
    }
    text = std::move(*read);
  } catch (const platform::FsError& e) {
    // Shown as the failed step on the file, caused by the reason after it.
    // A refusal of something on the way (another user's folder or link)
    // names that, not the file: it is the cause of the file's failed read.
    const std::string what = e.what();
    const std::string quoted = platform::quoted_path(path);
    const auto at = what.find(quoted + ": ");
    refused = dynamic_cast<const platform::Refusal*>(&e) != nullptr;
    if (at != std::string::npos) {
      failed = what.substr(0, at + quoted.size());
      read_problem = what.substr(at + quoted.size() + 2);
    } else if (refused) {
      read_problem = what;
    } else {
      throw;
    }
  }
  if (read_problem.empty() && !util::is_valid_utf8(text)) {
    read_problem = "stream did not contain valid UTF-8";
  }
  if (!read_problem.empty()) {
    try {
      throw Error(read_problem);
    } catch (...) {
      if (refused) std::throw_with_nested(ConfigRefusedError(failed));
      std::throw_with_nested(Error(failed));
    }
  }
  Config config = parse_mcp_config(text);
  mcp_log(kTarget, log::Level::Debug, "Loaded config from {}", path.string());
  return config;
}

}  // namespace vorn::mcp
