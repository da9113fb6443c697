// 3D asset search: the request body, the service's reply and its strict
// reading, the choice of the models that make the result, the result records
// and their three printed forms, and the search itself over the platform API
// client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"
#include "util/outside_text.hpp"
#include "util/output.hpp"

namespace vorn::api {
class ApiClient;
}

namespace vorn::knowledge::assets {

class AssetsError : public Error {
 public:
  enum class Kind { NoToken, HttpError, ApiError, PermissionDenied, RateLimitExceeded, InvalidContent };

  // `text` for HttpError and ApiError.
  explicit AssetsError(Kind kind, std::string text = {});
  Kind kind() const { return kind_; }
  // The texts it carries (a request's address, the service's words) are
  // left out of a record: its kind alone.
  std::string_view kind_on_record() const noexcept override;

 private:
  Kind kind_;
};

// The reply, every member optional.
struct MeshUrls {
  std::optional<std::string> fbx;
  std::optional<std::string> glb;
};
struct AssetPart {
  std::optional<MeshUrls> mesh_urls;
};
struct PreviewUrls {
  std::optional<std::string> image;
};
struct AssetInfo {
  std::optional<std::string> asset_id;
  std::optional<std::string> asset_short_name;
  std::optional<PreviewUrls> preview_urls;
  std::optional<std::vector<AssetPart>> asset_parts;
};
struct AssetResultItem {
  std::optional<AssetInfo> asset;
};
struct ApiErrorInfo {
  std::optional<std::string> message;
  std::optional<std::uint32_t> error_subcode;
};
struct SearchResponse {
  std::optional<bool> success;
  std::optional<std::vector<AssetResultItem>> assets;
  std::optional<ApiErrorInfo> error;
};

// Throws util::JsonError: a repeated key, a value of the wrong kind, a null
// list element or an error_subcode outside 0..4294967295.
SearchResponse parse_search_response(std::string_view body);

// One asset of the service's answer: its texts are the service's.
struct AssetOutput {
  util::OutsideText id;
  util::OutsideText name;
  util::OutsideText image_url;
  util::OutsideText fbx_url;
  util::OutsideText glb_url;
};

struct AssetSearchOutput {
  std::string query;
  std::uint32_t requested_count = 0;
  std::vector<AssetOutput> assets;
};

void to_json(nlohmann::ordered_json& j, const AssetOutput& a);
void to_json(nlohmann::ordered_json& j, const AssetSearchOutput& o);

// {"search_text":…,"top_k":"5"}, compact; the count goes as a string.
std::string search_request_body(std::string_view query, std::uint32_t count);

// The search's outcome for a reply: the models that pass (in reply order), or
// the AssetsError of an unsuccessful reply.
AssetSearchOutput search_output(const SearchResponse& reply, std::string_view query,
                                std::uint32_t count);

// The printed result, line feeds included.
std::string format_asset_search(const AssetSearchOutput& output, OutputFormat format);

// One request to "/vexa_plim_v2_search_sync". Throws AssetsError.
AssetSearchOutput search_assets(const api::ApiClient& client, std::string_view query,
                                std::uint32_t count);

}  // namespace vorn::knowledge::assets
