// Tools that the maker publishes through its release service: which build a
// release channel offers (the platform Graph API for Staged and Alpha, with
// the account's token; the public appcast feed for Live, without one), and
// the install of that build.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "installer/catalog.hpp"
#include "installer/install.hpp"

namespace vorn::installer {

// Replaces the appcast feed's base (scheme, host and the path
// "/sparkle-updates/"); the app id and "/" are appended to it.
inline constexpr const char* kAppcastUrlVariable = "VORN_APPCAST_URL";

struct ReleaseBinary {
  std::string version;  // empty when the service gave none
  std::optional<std::int32_t> version_code;
  std::optional<std::string> uri;
  std::optional<std::string> file_name;
  std::optional<std::string> checksum_hash;
};

struct ChannelRelease {
  std::string name;
  std::optional<ReleaseBinary> binary;
};

struct CoreApplicationRelease {
  std::string id;
  std::string display_name;
  std::optional<ReleaseBinary> latest_binary;
  std::vector<ChannelRelease> channels;  // edges without a node are left out
};

struct ResolvedRelease {
  std::string version;
  std::string url;
  std::optional<api::Token> token;
  // The service's MD5 of the build, when it gave 32 hexadecimal digits.
  std::optional<std::string> checksum;
};

// The token for the query: the cached profile token (keychain, auth.json)
// when it was made for the account this lookup uses, an exchanged keychain
// account token, then any account token the resolver finds (exchanged when
// possible). Nothing when there is none; throws the
// resolver's error.
std::optional<api::Token> get_profile_token();

// The compact request body, keys sorted.
std::string core_application_request_body(std::string_view app_id,
                                          const std::optional<std::vector<std::string>>& channels);

// Nothing only for a 2xx answer whose `data` or `fetch_core_application` is
// missing or null: the service saying there is no such application. Throws
// InstallError (causes nested) for everything else that is no application:
// a reply of another status ("fetch__CoreApplication query failed: HTTP 500
// Internal Server Error: <page>"), `errors` without `data`, a reply that is
// not the answer's shape.
std::optional<CoreApplicationRelease> query_core_application(
    std::string_view app_id, const std::optional<std::vector<std::string>>& channels,
    const api::Token& token);

// The first channel named like `channel` (ASCII case ignored) and its build.
// Throws InstallError when there is none, or no build, or no address.
ResolvedRelease select_channel_release(const CoreApplicationRelease& app, ReleaseChannel channel,
                                       const std::string& display_name, const std::string& app_id);

struct AppcastLimits {
  std::chrono::milliseconds connect{10000};
  // The whole request: a feed server that stops answering must not hold the
  // install forever.
  std::chrono::milliseconds total{60000};
};

std::string appcast_url(std::string_view app_id);
// (version, download URL). Throws InstallError (causes nested).
std::pair<std::string, std::string> fetch_appcast(std::string_view app_id, const AppcastLimits& limits = {});
std::pair<std::string, std::string> parse_appcast(std::string_view text);
// The value after the first `name="`, up to the next double quote, with the
// XML entities decoded (decode_xml_entities).
std::optional<std::string> find_attribute_value(std::string_view text, std::string_view name);
// The five predefined XML entities (&amp; &lt; &gt; &quot; &apos;) decoded in
// one pass, so "&amp;lt;" reads "&lt;"; any other "&" stays as written.
std::string decode_xml_entities(std::string_view text);

// Resolves, downloads and installs the channel's current build; records it
// in the manifest under `key`. Throws InstallError or the step's error.
void install_from_core_application(const KnownTool& tool, const std::string& key, ToolPlatform platform,
                                   ReleaseChannel channel, const std::optional<api::Token>& token,
                                   const InstallFlags& flags);

}  // namespace vorn::installer
