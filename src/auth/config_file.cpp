#include "auth/config_file.hpp"

#include <sys/stat.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/profile_cache.hpp"
#include "config/config_dir.hpp"
#include "config/settings.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "util/json.hpp"
#include "util/json_layout.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::auth {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kConfigFileLog = "auth";

std::optional<std::string> member(const Json& root, const char* key) {
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw util::JsonError(fmt::format("invalid type: {}, expected a string or null for `{}`",
                                      util::describe_json_value(*it), key));
  }
  return it->get<std::string>();
}

bool file_present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The file's text; nullopt when it is not there. Anything else that keeps it
// from being read (no permission, past the size limit, not a file) throws
// TokenFileUnreadable: a file that is there may hold tokens.
std::optional<std::string> read_text_if_present(const fs::path& path) {
  try {
    // Its tokens would have vorn act with another user's account: a file
    // another user could have written is refused.
    return platform::read_obeyed_file(path, platform::kSmallFileLimit);
  } catch (const platform::FsError& e) {
    // A folder missing on the way, or a file in its place, holds no file.
    if (e.code() == std::errc::no_such_file_or_directory || e.code() == std::errc::not_a_directory) {
      return std::nullopt;
    }
    throw TokenFileUnreadable(e.what(), e.code());
  }
}

// What a refused file gives a reader: a failure, or nothing.
enum class Refused { Fails, IsNone };

// The file's text; nullopt when it is not there (or, with Refused::IsNone,
// when vorn refuses to obey it). Throws TokenError.
std::optional<VornAuthConfig> read_config_file(const fs::path& path,
                                               Refused refused = Refused::Fails) {
  if (!file_present(path)) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = platform::read_obeyed_file(path, platform::kSmallFileLimit);
  } catch (const platform::Refusal& e) {
    if (refused == Refused::IsNone) {
      // Said once a run, as the settings say it (and with the same words).
      (void)config::Settings::load_for_devices();
      return std::nullopt;
    }
    throw TokenError::config_read(e.what());
  } catch (const platform::FsError& e) {
    throw TokenError::config_read(e.what());
  }
  if (!text) return std::nullopt;
  if (!util::is_valid_utf8(*text)) {
    throw TokenError::config_read(
        fmt::format("failed to read from file {}: stream did not contain valid UTF-8",
                    platform::quoted_path(path)));
  }
  try {
    return parse_auth_config(*text);
  } catch (const util::JsonError& e) {
    throw TokenError::config_parse(e.what());
  }
}

// Where a write of auth.json failed, and the text for it.
struct WriteFailure {
  enum class Step { ConfigDir, Read, Write } step;
  std::string text;
};

// A file that does not parse holds no record to keep, but may hold tokens
// the user can still recover: it is set aside under a name of its own (the
// file its links end at, so that the links lead to the new record) rather
// than saved over. Throws WriteFailure.
void set_aside_damaged(const fs::path& path, const std::string& why) {
  fs::path aside;
  try {
    aside = platform::move_to_damaged_name(path);
  } catch (const platform::FsError& e) {
    throw WriteFailure{WriteFailure::Step::Write,
                       fmt::format("Could not write config file: {} does not load ({}), and "
                                   "could not be set aside: {}",
                                   platform::quoted_path(path), why, e.what())};
  }
  log::warn(kConfigFileLog,
            "{} could not be loaded ({}); it was moved to {} and a new one is started",
            platform::quoted_path(path), why, platform::quoted_path(aside));
}

// Loads the record for an update, lets `change` set its tokens, and replaces
// the file, all under the file's lock so that a run saving a token at the
// same time keeps its own. Members the change leaves alone keep their place
// and text. Only a missing file starts an empty record: one that is there
// and cannot be read may be another sign-in's, and fails the update. Throws
// WriteFailure.
void update_auth_file(const std::function<void(VornAuthConfig&)>& change) {
  fs::path dir;
  try {
    dir = config::config_dir();
  } catch (const config::ConfigDirError& e) {
    throw WriteFailure{WriteFailure::Step::ConfigDir,
                       fmt::format("Could not determine config path: {}", e.what())};
  }
  const fs::path path = dir / "auth.json";
  if (path.has_parent_path()) {
    try {
      platform::create_directories(path.parent_path(), 0700);
    } catch (const platform::FsError& e) {
      throw WriteFailure{WriteFailure::Step::Write,
                         fmt::format("Could not create config dir: {}", e.what())};
    }
  }
  std::optional<platform::FileChangeLock> lock;
  try {
    lock.emplace(path);
  } catch (const platform::FsError& e) {
    throw WriteFailure{WriteFailure::Step::Write,
                       fmt::format("Could not write config file: {}", e.what())};
  }
  VornAuthConfig record;
  std::optional<std::string> replaced;
  try {
    replaced = read_text_if_present(path);
  } catch (const TokenFileUnreadable& e) {
    throw WriteFailure{WriteFailure::Step::Read, e.what()};
  }
  if (replaced) {
    try {
      record = parse_auth_config(*replaced);
    } catch (const util::JsonError& e) {
      // A broken file gives way to a fresh record rather than blocking the save.
      set_aside_damaged(path, e.what());
      replaced.reset();
    }
  }
  change(record);
  std::string bytes;
  try {
    bytes = auth_config_json(record);
  } catch (const nlohmann::json::exception& e) {
    throw WriteFailure{WriteFailure::Step::Write,
                       fmt::format("Could not serialize config: {}",
                                   util::json_reader_message(e.what()))};
  }
  try {
    config::write_atomic(path, replaced ? util::keep_json_layout(*replaced, bytes) : bytes);
  } catch (const platform::FsError& e) {
    throw WriteFailure{WriteFailure::Step::Write,
                       fmt::format("Could not write config file: {}", e.what())};
  }
}

// The token members of a JSON object text removed, the rest where and as it
// was; nothing when the object holds neither token member. Text that holds
// no JSON object is passed over by a sign-in (the token readers refuse it
// too) and throws TokenFileUnreadable for logout, which cannot tell whether
// a token is left in it.
std::optional<std::string> without_token_members(const fs::path& path, const std::string& text,
                                                 TokenCleanup cleanup) {
  Json root;
  std::string problem;
  try {
    root = util::parse_json_strict(text);
    if (!root.is_object()) problem = fmt::format("{} does not hold a JSON object", platform::quoted_path(path));
  } catch (const util::JsonError& e) {
    problem = fmt::format("{} does not hold a JSON object: {}", platform::quoted_path(path), e.what());
  }
  if (!problem.empty()) {
    if (cleanup == TokenCleanup::SignIn) return std::nullopt;
    throw TokenFileUnreadable(problem, std::make_error_code(std::errc::invalid_argument));
  }
  if (!root.contains("user_token") && !root.contains("profile_token")) return std::nullopt;
  root.erase("user_token");
  root.erase("profile_token");
  root.erase(std::string(kProfileAccountMember));
  return util::keep_json_layout(text, util::json_text(root, 2));
}

}  // namespace

VornAuthConfig parse_auth_config(std::string_view text) {
  Json root = util::parse_json_strict(text);
  if (!root.is_object()) {
    throw util::JsonError(fmt::format("invalid type: {}, expected struct VornAuthConfig",
                                      util::describe_json_value(root)));
  }
  VornAuthConfig c;
  c.user_token = member(root, "user_token");
  c.profile_token = member(root, "profile_token");
  c.user_id = member(root, "user_id");
  c.user_email = member(root, "user_email");
  c.profile_token_account = member(root, kProfileAccountMember.data());
  return c;
}

std::string auth_config_json(const VornAuthConfig& config) {
  auto value = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json root = Json::object();
  root["user_token"] = value(config.user_token);
  root["profile_token"] = value(config.profile_token);
  root["user_id"] = value(config.user_id);
  root["user_email"] = value(config.user_email);
  if (config.profile_token_account) {
    root[std::string(kProfileAccountMember)] = *config.profile_token_account;
  }
  return util::json_text(root, 2);
}

std::optional<api::Token> file_token(const std::optional<std::string>& text,
                                     const fs::path& path, std::string_view member) {
  if (!text) return std::nullopt;
  return api::Token::found(*text, fmt::format("in {} ({})", platform::quoted_path(path), member));
}

std::optional<api::Token> read_token_from_config_path(const fs::path& path) {
  auto config = read_config_file(path);
  return file_token(config ? config->user_token : std::nullopt, path, "user_token");
}

std::optional<api::Token> read_profile_token_from_config() {
  fs::path dir;
  try {
    dir = config::config_dir();
  } catch (const config::ConfigDirError&) {
    return std::nullopt;
  }
  auto config = read_config_file(dir / "auth.json");
  return file_token(config ? config->profile_token : std::nullopt, dir / "auth.json",
                    "profile_token");
}

std::optional<api::Token> read_account_token_from_config_file() {
  fs::path dir;
  try {
    dir = config::config_dir();
  } catch (const config::ConfigDirError&) {
    return std::nullopt;
  }
  if (auto token = read_token_from_config_path(dir / "auth.json")) return token;
  // The settings' old token member: a config.json vorn refuses to obey holds
  // none, as it holds no settings for any command but those that act on it.
  const fs::path settings = dir / "config.json";
  auto config = read_config_file(settings, Refused::IsNone);
  return file_token(config ? config->user_token : std::nullopt, settings, "user_token");
}

std::optional<VornAuthConfig> read_auth_config() {
  fs::path dir;
  try {
    dir = config::config_dir();
  } catch (const config::ConfigDirError&) {
    return std::nullopt;
  }
  return read_config_file(dir / "auth.json");
}

void save_auth_config(const api::Token& profile_token, const api::Token& account_token) {
  try {
    update_auth_file([&](VornAuthConfig& c) {
      c.profile_token = profile_token.text();
      c.profile_token_account = account_token_digest(account_token.text());
    });
  } catch (const WriteFailure& f) {
    throw f.step == WriteFailure::Step::Write ? TokenError::config_write(f.text)
                                              : TokenError::config_read(f.text);
  }
}

void store_account_token_in_config(const api::Token& account_token,
                                   const std::optional<api::Token>& profile_token) {
  try {
    update_auth_file([&](VornAuthConfig& c) {
      c.user_token = account_token.text();
      c.profile_token =
          profile_token ? std::optional(profile_token->text()) : std::nullopt;
      c.profile_token_account = profile_token
                                    ? std::optional(account_token_digest(account_token.text()))
                                    : std::nullopt;
    });
  } catch (const WriteFailure& f) {
    throw OAuthError(OAuthError::Kind::Failed, f.step == WriteFailure::Step::Read
                                                   ? "Could not read config file: " + f.text
                                                   : f.text);
  }
}

bool strip_token_members(const fs::path& path, TokenCleanup cleanup) {
  // A first look without the lock, so that a file holding no token is left
  // alone even in a folder where no lock can be made.
  std::optional<std::string> text = read_text_if_present(path);
  if (!text || !without_token_members(path, *text, cleanup)) return false;
  platform::FileChangeLock lock(path);
  text = read_text_if_present(path);
  if (!text) return false;
  auto stripped = without_token_members(path, *text, cleanup);
  if (!stripped) return false;
  config::write_atomic(path, *stripped);
  return true;
}

std::optional<std::vector<TokenKind>> tokens_held(const fs::path& path) {
  std::vector<TokenKind> held;
  Json root;
  try {
    auto text = read_text_if_present(path);
    if (!text) return held;
    root = util::parse_json_strict(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!root.is_object()) return std::nullopt;
  auto holds_text = [&](const char* key) {
    auto it = root.find(key);
    return it != root.end() && it->is_string();
  };
  if (holds_text("user_token")) held.push_back(TokenKind::Account);
  if (holds_text("profile_token")) held.push_back(TokenKind::Profile);
  return held;
}

}  // namespace vorn::auth
