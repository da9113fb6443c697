/*
 * Finds the build a release channel offers and installs it. Live reads the version and address
 * from the public appcast feed; other channels need a token, query the Graph API and pick the
 * matching channel from the reply. Both paths end in one resolved release, whose optional token
 * later decides whether the download is sent with authorization. The install then runs in a fixed
 * order: resolve, lock, compare with the manifest, download, clear old copies, install, record.
 * Failures in a lower layer are wrapped in an install error that names the step.
 */
#include "installer/release.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/endpoints.hpp"
#include "api/graphql.hpp"
#include "api/graphql_records.hpp"
#include "api/http.hpp"
#include "auth/account_api.hpp"
#include "auth/keychain.hpp"
#include "auth/profile_cache.hpp"
#include "auth/token.hpp"
#include "installer/download.hpp"
#include "installer/install_progress.hpp"
#include "installer/progress.hpp"
#include "platform/folder.hpp"
#include "platform/env.hpp"
#include "util/build_settings.hpp"
#include "util/debug_text.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kApiLog = "vorn_lib::core::tools::api";
constexpr std::string_view kAppcastLog = "vorn_lib::core::tools::appcast";
// 64 MiB, the limit for the body of a Graph reply and of the appcast feed.
constexpr std::size_t kMaxReplyBytes = std::size_t{64} << 20;

bool is_md5_hex(std::string_view text) {
  // A digest of another length, such as the 64 digits of SHA-256, fails here and is treated as if
  // the service gave none.
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

ReleaseBinary to_release_binary(const api::CoreApplicationBinary& b) {
  // Filled by position, so the order must follow the fields of ReleaseBinary. A missing version
  // becomes empty text, while the address stays optional because select_channel_release reports
  // its absence.
  return {b.version.value_or(""), b.version_code, b.uri, b.file_name, b.checksum_hash};
}

CoreApplicationRelease to_release(const api::CoreApplication& app) {
  CoreApplicationRelease out;
  out.id = app.id.value_or("");
  out.display_name = app.display_name.value_or("");
  if (app.latest_binary) out.latest_binary = to_release_binary(*app.latest_binary);
  if (app.release_channels) {
    for (const auto& edge : app.release_channels->edges) {
      if (!edge.node) continue;
      ChannelRelease channel;
      channel.name = edge.node->channel_name.value_or("");
      // A channel without a build is still listed, which lets select_channel_release tell "no
      // binary published" from "channel not found".
      if (edge.node->latest_supported_binary) channel.binary = to_release_binary(*edge.node->latest_supported_binary);
      out.channels.push_back(std::move(channel));
    }
  }
  return out;
}

std::string channels_debug(const std::optional<std::vector<std::string>>& channels) {
  return channels ? fmt::format("Some({})", util::debug_list(*channels)) : "None";
}

// Turns an exchange that throws into an empty result plus the error's text, so get_profile_token
// can log it and go on to its next choice. `failure` is written only in that case.
std::optional<api::Token> try_exchange(const api::Token& token, std::string& failure) {
  try {
    return auth::exchange_account_for_profile_token(token, true);
  } catch (const std::exception& e) {
    failure = error_chain_text(e);
    return std::nullopt;
  }
}

}  // namespace

std::optional<api::Token> get_profile_token() {
  // A cached profile token serves only the account it was made from: the
  // account this lookup goes on with, the keychain's, else the one resolution
  // gives.
  auto keychain_account = auth::Keychain::get_account_token();
  std::optional<auth::ResolvedToken> resolved;
  // The resolver runs here only when the keychain has no account; what it throws leaves this
  // function.
  if (!keychain_account) resolved = auth::TokenResolver{}.resolve();
  const std::optional<api::Token> account =
      keychain_account ? keychain_account : resolved ? std::optional(resolved->token) : std::nullopt;
  if (account) {
    if (auto cached = auth::cached_profile_token_for(*account)) {
      if (cached->in_keychain) {
        log::debug(kApiLog, "Using cached profile token for Core Applications API");
      } else {
        log::debug(kApiLog, "Using cached profile token from config file");
      }
      return std::move(cached->token);
    }
  }
  std::string failure;
  if (keychain_account) {
    log::debug(kApiLog, "Exchanging account token for profile token");
    // Success ends the lookup. On failure the resolver gets its turn below, since it was skipped
    // above for a keychain account.
    if (auto profile = try_exchange(*keychain_account, failure)) return profile;
    log::warn(kApiLog, "Failed to exchange account token: {}", failure);
    resolved = auth::TokenResolver{}.resolve();
  }
  if (!resolved) {
    log::debug(kApiLog, "No authentication available for Core Applications API");
    return std::nullopt;
  }
  log::debug(kApiLog, "Using token from {} for Core Applications API", auth::token_source_text(resolved->source));
  if (auto profile = try_exchange(resolved->token, failure)) return profile;
  log::debug(kApiLog, "Failed to exchange for profile token, using account token: {}", failure);
  // The account token itself is still returned when it can't be exchanged, so a caller can't
  // assume it holds a profile token.
  return resolved->token;
}

std::string core_application_request_body(std::string_view app_id,
                                          const std::optional<std::vector<std::string>>& channels) {
  nlohmann::json variables = {{"id", app_id}};
  // Without a list the key is left out altogether; an empty list would be sent as an empty array.
  if (channels) variables["channel_names"] = *channels;
  auto doc_id = api::graphql_doc_id("VornFetchCoreApplication");
  // nlohmann::json keeps object keys sorted, which puts "client_doc_id" before "variables" and,
  // inside, "channel_names" before "id". query_core_application rejects a missing document id
  // before it calls this.
  nlohmann::json body = {{"client_doc_id", doc_id ? std::string(*doc_id) : std::string()},
                         {"variables", variables}};
  return util::json_text(body);
}

std::optional<CoreApplicationRelease> query_core_application(
    std::string_view app_id, const std::optional<std::vector<std::string>>& channels, const api::Token& token) {
  // Checked before a client is built, so no request goes out without a document id.
  if (!api::graphql_doc_id("VornFetchCoreApplication")) {
    throw InstallError(
        "Missing persistence ID for VornFetchCoreApplication. Rebuild with: scripts/build "
        "(the persisted-query table is compiled into src/api/graphql.cpp)");
  }
  std::optional<api::HttpClient> client;
  try {
    client = api::default_http_client();
  } catch (...) {
    fail_with_cause("Failed to build HTTP client");
  }
  api::HttpRequest request;
  request.method = "POST";
  request.url = api::api_base_url() + "/graphql";
  request.headers = {{"Authorization", "Bearer " + token.text()}, {"Content-Type", "application/json"}};
  request.body = core_application_request_body(app_id, channels);
  log::debug(kApiLog, "Fetching Core Application {} via fetch__CoreApplication (channels: {})", app_id,
             channels_debug(channels));

  // The head decides whether a later failure was one of sending or of
  // reading the reply.
  std::optional<api::ResponseHead> head;
  std::string body;
  // A failed request's page is kept only for its message.
  ErrorBody error_page;
  // Reads `head` without a check, so it may be called only once the head has arrived; the catch
  // block below tests for that first.
  const auto answered = [&] { return head->status >= 200 && head->status <= 299; };
  try {
    client->stream(request, {[&](const api::ResponseHead& h) {
                               head = h;
                               return true;
                             },
                             [&](std::string_view piece) {
                               // Pieces of a failed reply go to error_page instead of `body`, so
                               // an error page is never parsed as an answer.
                               if (!answered()) return error_page.take(piece);
                               body.append(piece);
                               // The size is tested after appending: a body of exactly 67108864
                               // bytes still passes, and the piece that crosses the limit is
                               // already held when this returns false.
                               return body.size() <= kMaxReplyBytes;
                             }});
  } catch (...) {
    // No head means that sending failed, and a 2xx head means that reading broke off. With any
    // other status the exception is dropped on purpose: the status check below reports the more
    // useful error, with as much of the page as was kept.
    if (!head) fail_with_cause("Failed to send fetch__CoreApplication query");
    if (answered()) fail_with_cause("Failed to read response body");
  }
  // A request the service failed says nothing of the application: only an
  // answer without it is "not found".
  if (!answered()) {
    const std::string page = error_page.shown(std::nullopt);
    log::debug(kApiLog, "fetch__CoreApplication returned HTTP {}: {}", api::status_text(head->status), page);
    throw InstallError(fmt::format("fetch__CoreApplication query failed: HTTP {}{}",
                                   api::status_text(head->status), page.empty() ? "" : ": " + page));
  }
  log::debug(kApiLog, "fetch__CoreApplication response: {}", body);
  nlohmann::ordered_json reply;
  try {
    reply = util::parse_json_strict(body);
  } catch (...) {
    fail_with_cause("Failed to parse response");
  }
  const auto unreadable = [](const nlohmann::ordered_json& value, std::string_view expected) {
    return InstallError(fmt::format("Failed to parse fetch__CoreApplication response: invalid type: {}, expected {}",
                                    util::describe_json_value(value), expected));
  };
  // Valid JSON can still be a list or a bare value; this is settled before the members are looked
  // up.
  if (!reply.is_object()) throw unreadable(reply, "struct GraphQLResponse");
  auto errors = reply.find("errors");
  if (errors != reply.end() && errors->is_array() && !errors->empty()) {
    log::debug(kApiLog, "fetch__CoreApplication errors: {}", fmt::join(api::graphql_error_messages(reply), "; "));
  }
  // Errors in place of data are the query's failure; beside data, only notes.
  if (auto failure = api::generic_graphql_failure(reply)) {
    throw InstallError(fmt::format("fetch__CoreApplication query failed: {}", *failure));
  }
  auto data = reply.find("data");
  // Must come before the object test, because null is not an object and would be reported as
  // unreadable instead of as "no such application".
  if (data == reply.end() || data->is_null()) return std::nullopt;
  if (!data->is_object()) throw unreadable(*data, "struct VornFetchCoreApplicationData");
  auto decoded = api::read_fetch_core_application_data(*data);
  if (decoded.error) {
    throw InstallError(fmt::format("Failed to parse fetch__CoreApplication response: {}", decoded.error->debug_text()));
  }
  // `data` was readable but holds no application, which resolve_release turns into its "not found"
  // error.
  if (!decoded.value || !decoded.value->fetch_core_application) return std::nullopt;
  return to_release(*decoded.value->fetch_core_application);
}

ResolvedRelease select_channel_release(const CoreApplicationRelease& app, ReleaseChannel channel,
                                       const std::string& display_name, const std::string& app_id) {
  const std::string_view wanted = release_channel_text(channel);
  const ChannelRelease* match = nullptr;
  for (const auto& c : app.channels) {
    // Comparing lengths first spares the lowercasing for names that can't match. The first match
    // wins if a name occurs twice.
    if (c.name.size() == wanted.size() && ascii_lower(c.name) == ascii_lower(wanted)) {
      match = &c;
      break;
    }
  }
  if (!match) {
    throw InstallError(fmt::format(
        "Channel `{}` not found for {} (app {}). The channel may not exist or your account may not have access.",
        wanted, display_name, app_id));
  }
  if (!match->binary) {
    throw InstallError(fmt::format("No binary published on `{}` channel for {} (app {}).", wanted, display_name, app_id));
  }
  if (!match->binary->uri) {
    throw InstallError(fmt::format("Binary on `{}` channel has no download URI for {}.", wanted, display_name));
  }
  // The token stays empty here; resolve_release adds the one the query was made with.
  ResolvedRelease out{match->binary->version, *match->binary->uri, std::nullopt, std::nullopt};
  // A digest that is not MD5 is left out rather than refused. Lowercasing gives one form whichever
  // case the service used.
  if (match->binary->checksum_hash && is_md5_hex(*match->binary->checksum_hash)) {
    out.checksum = ascii_lower(*match->binary->checksum_hash);
  }
  return out;
}

std::string appcast_url(std::string_view app_id) {
  std::string base;
  // A variable that is set but empty counts as unset, so `base` is never empty when back() is
  // called below.
  if (auto custom = platform::env_text(kAppcastUrlVariable); custom && !custom->empty()) {
    base = *custom;
  } else {
    base = std::string(util::release_feed_default_origin()) + "/sparkle-updates/";
  }
  // The slash is added only when missing: a base ending in "/feed" or in "/feed/" gives
  // ".../feed/42/" for app id 42.
  if (base.back() != '/') base += '/';
  return fmt::format("{}{}/", base, app_id);
}

std::pair<std::string, std::string> fetch_appcast(std::string_view app_id, const AppcastLimits& limits) {
  const std::string url = appcast_url(app_id);
  log::debug(kAppcastLog, "Fetching appcast feed from {}", url);
  std::optional<api::HttpClient> client;
  try {
    api::HttpClientConfig config;
    // The client takes whole seconds, so the limit is rounded up: 10000 ms gives 10, 1500 ms gives
    // 2, and 1 ms gives 1 instead of 0.
    config.connect_timeout_secs =
        static_cast<std::uint64_t>(std::ceil(std::chrono::duration<double>(limits.connect).count()));
    client = api::build_http_client(config);
  } catch (...) {
    fail_with_cause("Failed to create HTTP client");
  }
  api::HttpRequest request;
  request.url = url;
  request.timeout = limits.total;
  request.max_body = kMaxReplyBytes;
  api::CheckedReply reply;
  try {
    reply = api::fetch_checked(*client, request);
  } catch (...) {
    fail_with_cause("Failed to fetch appcast feed");
  }
  // The status is judged before body_error, so a refused request whose body also broke off is
  // reported by its status.
  if (!reply.success()) {
    throw InstallError(
        fmt::format("Appcast feed returned status {} for app {}", api::status_text(reply.head.status), app_id));
  }
  if (reply.body_error) {
    try {
      // Thrown again so that it is the exception being handled when fail_with_cause runs, as in
      // the other catch blocks.
      throw *reply.body_error;
    } catch (...) {
      fail_with_cause("Failed to read appcast response");
    }
  }
  return parse_appcast(reply.body);
}

std::string decode_xml_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  // An entity shrinks to one character, so the result never outgrows the input and one reservation
  // is enough.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool decoded = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        // Near the end of the text substr returns fewer characters, so a cut-off "&am" matches
        // nothing and is copied as written.
        if (text.substr(i, entity.size()) != entity) continue;
        out += c;
        i += entity.size();
        decoded = true;
        break;
      }
    }
    if (!decoded) out += text[i++];
  }
  return out;
}

std::optional<std::string> find_attribute_value(std::string_view text, std::string_view name) {
  // A plain text search rather than XML parsing: the value must be in double quotes with no space
  // around the equals sign.
  const std::string pattern = std::string(name) + "=\"";
  const auto at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + pattern.size();
  // The end is found in the raw text and entities are decoded afterwards, so a &quot; inside the
  // value doesn't end it. A value with no closing quote counts as absent.
  const auto end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return decode_xml_entities(text.substr(start, end - start));
}

std::pair<std::string, std::string> parse_appcast(std::string_view text) {
  // Version and address are looked up separately, each from the start of the text, so in a feed
  // with several entries the first occurrence of each is taken.
  auto version = find_attribute_value(text, "sparkle:version");
  if (!version) throw InstallError("Appcast XML missing sparkle:version attribute");
  auto url = find_attribute_value(text, "url");
  if (!url) throw InstallError("Appcast XML missing url attribute in enclosure");
  return {*version, *url};
}

namespace {

ResolvedRelease resolve_release(const KnownTool& tool, const std::string& app_id, ReleaseChannel channel,
                                const std::optional<api::Token>& given_token) {
  // Live ignores a given token and returns neither token nor checksum, so its download goes out
  // without authorization.
  if (channel == ReleaseChannel::Live) {
    auto [version, url] = fetch_appcast(app_id);
    return {version, url, std::nullopt, std::nullopt};
  }
  // A token passed in is used as it is; the lookup and exchange in get_profile_token happen only
  // without one.
  std::optional<api::Token> token = given_token ? given_token : get_profile_token();
  if (!token) {
    throw InstallError(fmt::format("Authentication required for {} channel. Run `vorn auth login` first.",
                                   release_channel_text(channel)));
  }
  auto app = query_core_application(app_id, std::vector<std::string>{std::string(release_channel_text(channel))},
                                    *token);
  if (!app) throw InstallError(fmt::format("Core Application {} not found for {}", app_id, tool.display_name));
  ResolvedRelease release = select_channel_release(*app, channel, tool.display_name, app_id);
  // Kept with the release because the download must present the same token as the query.
  release.token = token;
  return release;
}

}  // namespace

void install_from_core_application(const KnownTool& tool, const std::string& key, ToolPlatform platform,
                                   ReleaseChannel channel, const std::optional<api::Token>& token,
                                   const InstallFlags& flags) {
  const auto* source = std::get_if<CoreApplication>(&tool.source);
  // For a tool with another kind of source this is an empty iterator that must not be compared;
  // the test below checks `source` first for that reason.
  const auto id = source ? source->app_ids.find(platform) : std::map<ToolPlatform, std::string>::const_iterator{};
  if (!source || id == source->app_ids.end()) {
    throw InstallError(fmt::format("No Core Application ID for {} on {}", tool.display_name, platform_text(platform)));
  }
  const std::string app_id = id->second;
  const std::string_view channel_text = release_channel_text(channel);
  print_install_text(fmt::format("\nResolving {} version (channel: {})...\n", tool.display_name, channel_text));
  // Resolved before the lock is taken and any install state is written, so a failed lookup leaves
  // the manifest and the state of this key as they were.
  const ResolvedRelease release = resolve_release(tool, app_id, channel, token);
  print_install_text(fmt::format("Latest version: {} ({}, channel: {})\n", release.version, tool.display_name, channel_text));

  const fs::path downloads = tools_dir() / "downloads";
  // Held until the function returns or throws, so reading the manifest, downloading and recording
  // form one stretch for this key.
  InstallLock lock(downloads, key);
  ToolManifest manifest = prune_stale_install_entries();
  // Returns before any state is written when the existing install is to be kept.
  if (check_existing_install(tool, key, manifest, release.version, flags.force)) return;
  std::optional<std::string> file_name;
  std::optional<std::string> checksum;
  // Reached with an entry of the same version when the check above still chose to install. The
  // file name and checksum of another version would not fit this download, hence the comparison.
  if (const InstalledTool* e = manifest.get(key); e && e->version == release.version) {
    file_name = e->file_name;
    checksum = e->checksum;
  }
  // The service's own digest of the build, when it gives one, is what the
  // fresh download must match.
  if (release.checksum) checksum = release.checksum;
  // The state moves from Downloading to Extracting, and write_install_complete closes it after the
  // manifest entry is written.
  update_install_state(key, InstallState::Downloading, release.version);
  auto progress = install_progress_reporter(key, release.version);
  DownloadResult result;
  if (release.token) {
    DownloadOptions options;
    options.file_name = file_name;
    options.checksum = checksum;
    options.authorization = "Bearer " + release.token->text();
    options.on_progress = progress;
    options.url = release.url;
    options.dest_dir = downloads;
    options.connections = flags.connections;
    options.force_parallel = flags.connections_explicit;
    result = download_with_cache(options);
  } else {
    result = download_artifact(file_name, checksum, progress, release.url, downloads, flags.connections,
                               flags.connections_explicit);
  }
  // Needs the downloaded file's path, so it can't move ahead of the download. The kind then
  // decides whether the old folder may stay until the new one is ready.
  const PackageKind kind = package_kind_for(tool, std::nullopt, result.path, platform);
  update_install_state(key, InstallState::Extracting, release.version);
  auto [dir, is_system] = choose_install_dir(tool, flags.elevate, platform);
  // A staged install replaces its own folder only once it is complete.
  const bool staged = installs_through_staging(kind);
  // Old copies go only after the download succeeded, so a failed download leaves the previous
  // install in place.
  if (is_system) {
    for (const auto& p : system_locations(tool, platform)) {
      // With system locations A and B and A as the target, a staged install removes only B here,
      // while one without staging removes both.
      if (!staged || p != dir) remove_previous_install(p);
    }
  } else if (!staged) {
    remove_previous_install(dir);
  }
  // Passes on the open descriptor when the download result holds one, otherwise -1 and the path
  // alone.
  const PackageFile downloaded(result.path, result.file ? result.file->get() : -1);
  install_with_progress(downloaded, dir, tool.display_name, kind, flags.elevate);
  // The manifest may get a different path than `dir` for a system install; the closing message
  // still names `dir`.
  const fs::path recorded = is_system ? system_install_path_or(tool, dir, platform) : dir;
  // Recorded only after the install step returned, so a failure before this point adds no entry
  // for the new version.
  record_install(InstalledTool::create(key, tool.display_name, release.version, std::nullopt, recorded,
                                       std::nullopt, result.md5));
  write_install_complete(key);
  // The downloaded file is dropped last; if an earlier step throws, this line isn't reached and
  // the file is not discarded here.
  platform::discard_entry(result.path);
  print_install_text(fmt::format("\nSuccessfully installed {} v{} to {}\n", tool.display_name, release.version,
                           dir.string()));
}

}  // namespace vorn::installer
