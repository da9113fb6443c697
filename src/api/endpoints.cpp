/*
 * Decides which base URL each service is reached at, builds the app tokens and holds the shared
 * HTTP client. The named accessors go through resolve_endpoint, which takes a variable for that
 * one endpoint first, then the VORN_OD rewrite, then the built-in default. The rewrite uses the
 * table's default hosts to recognise which form a URL needs.
 */
#include "api/endpoints.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "service_settings.hpp"
#include "util/built_once.hpp"

namespace vorn::api {

namespace {

// Too many entries fail to compile, but too few leave empty ones at the end without an error.
constexpr std::array<Endpoint, kEndpointCount> kTable = {{
    {VEXA_AUTH_URL, build::kAuthUrl},
    {VEXA_API_BASE_URL, build::kApiBaseUrl},
    {PALTO_API_BASE_URL, build::kPaltoApiBaseUrl},
    {VEXA_QDX_GRAPHAPI_BASE, build::kQdxGraphApiBase},
}};

std::string_view host_of(std::string_view base) {
  std::size_t start = base.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::size_t end = base.find_first_of("/:?#", start);
  return base.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern matches everywhere, and the loop below would never end.
  if (from.empty()) return text;
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The development deployment's form of a base URL: the label and "od" come in
// as the second and third labels of the three service hosts, and as the first
// two of any other (the sign-in host).
std::string rewrite_for_od(std::string_view base, std::string_view label) {
  for (std::string_view name : {VEXA_QDX_GRAPHAPI_BASE, VEXA_API_BASE_URL, PALTO_API_BASE_URL}) {
    std::string_view host{};
    for (const Endpoint& e : kTable) {
      if (e.name == name) host = host_of(e.default_base);
    }
    // An empty host would be found in any base, so it is skipped.
    if (host.empty() || base.find(host) == std::string_view::npos) continue;
    std::size_t dot = host.find('.');
    // With label "x", host "a.b.c" becomes "a.x.od.b.c", and the dotless "h" becomes "h.x.od".
    std::string replaced =
        dot == std::string_view::npos
            ? fmt::format("{}.{}.od", host, label)
            : fmt::format("{}.{}.od.{}", host.substr(0, dot), label, host.substr(dot + 1));
    return replace_all(std::string(base), host, replaced);
  }
  return replace_all(std::string(base), "https://", fmt::format("https://{}.od.", label));
}

}  // namespace

const Endpoint* endpoint_table() {
  return kTable.data();
}

std::string resolve_endpoint(std::string_view name, std::string_view default_base) {
  std::string variable = fmt::format("VORN_ENDPOINT_{}", name);
  if (auto value = platform::env_text(variable.c_str())) return *value;
  if (auto od = platform::env_text("VORN_OD")) return rewrite_for_od(default_base, *od);
  return std::string(default_base);
}

// These accessors pass the default constant themselves rather than read kTable, so an endpoint's
// name and default must be kept the same in both places.
std::string auth_base_url() {
  return resolve_endpoint(VEXA_AUTH_URL, build::kAuthUrl);
}
std::string api_base_url() {
  return resolve_endpoint(VEXA_API_BASE_URL, build::kApiBaseUrl);
}
std::string palto_api_base_url() {
  return resolve_endpoint(PALTO_API_BASE_URL, build::kPaltoApiBaseUrl);
}
std::string qdx_graph_api_base() {
  return resolve_endpoint(VEXA_QDX_GRAPHAPI_BASE, build::kQdxGraphApiBase);
}

std::string qdx_app_access_token() {
  return fmt::format("{}|{}|{}", build::kQdxTokenPrefix, build::kQdxAppId, build::kQdxClientToken);
}

std::string default_client_token() {
  // The closing bar leaves the third part empty, where the token above carries its client token.
  return fmt::format("{}|{}|", build::kPlatformTokenPrefix, build::kPlatformAppId);
}

std::string pelinor_platform_app_id() {
  return build::kPlatformAppId;
}
std::string qdx_app_id() {
  return build::kQdxAppId;
}

HttpClient shared_http_client() {
  static const util::BuiltOnce<HttpClient> client;
  return client.get([] {
    try {
      return default_http_client();
    } catch (const std::exception&) {
      // Only a failure of the standard build is caught; an exception from the plain client passes
      // out of this function.
      return plain_http_client();
    }
  });
}

}  // namespace vorn::api
