/*
 * Searches a remote service for 3D models and prints the hits as JSON, plain text or a table.
 * search_assets builds the request body, posts it with parse_search_response as the reader, and
 * hands the reply to search_output. The reader checks the types of the fields it uses but
 * tolerates missing ones; search_output then turns failures into AssetsError and keeps just the
 * assets that have a model link. format_asset_search works on that reduced result alone, so it
 * makes no request of its own.
 */
#include "knowledge/assets.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::knowledge::assets {

using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kAssetsLog = "assets";
constexpr std::string_view kSearchPath = "/vexa_plim_v2_search_sync";

struct Variant {
  const char* display;
  bool carries_text;
};

// Indexed by the numeric value of AssetsError::Kind, so the rows must stand in the enum's order,
// and a new kind needs its row at the same position. A true flag marks a row whose braces are
// filled with the caller's text.
constexpr Variant kVariants[] = {
    {"No API token provided. Set VEXA_PLIM_TOKEN environment variable or pass --vexa-plim-token",
     false},
    {"HTTP request failed: {}", true},
    {"API error: {}", true},
    {"Permission denied: Your account does not have access to this feature", false},
    {"Rate limit exceeded. Please wait before making more requests", false},
    {"Invalid content in search request", false},
};

// For a kind whose row carries no text, the text passed in is dropped. The format string is picked
// at run time, hence fmt::runtime.
std::string display(AssetsError::Kind kind, const std::string& text) {
  const auto& v = kVariants[static_cast<int>(kind)];
  return v.carries_text ? fmt::format(fmt::runtime(v.display), text) : v.display;
}

// Never returns, so callers can use the value as the expected type right after their check.
[[noreturn]] void wrong(const Json& found, std::string_view expected, std::string_view key) {
  throw util::JsonError(fmt::format("invalid type: {}, expected {} for `{}`",
                                    util::describe_json_value(found), expected, key));
}

// The member when present and not null.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Absent and null both give an empty optional, while an empty string counts as present; any other
// type fails the whole reply.
std::optional<std::string> text(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong(*v, "a string", key);
  return v->get<std::string>();
}

const Json* object(const Json& o, const char* key, const char* record) {
  const Json* v = member(o, key);
  if (v && !v->is_object()) wrong(*v, fmt::format("struct {}", record), key);
  return v;
}

// A list of records: every element must be an object.
template <typename Read>
auto records(const Json& o, const char* key, const char* record, Read read)
    -> std::optional<std::vector<decltype(read(o))>> {
  // A missing list stays distinct from an empty one: the first gives nullopt, the second an empty
  // vector.
  const Json* v = member(o, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) wrong(*v, "a sequence", key);
  std::vector<decltype(read(o))> out;
  for (const Json& e : *v) {
    if (!e.is_object()) wrong(e, fmt::format("struct {}", record), key);
    out.push_back(read(e));
  }
  return out;
}

// The nested structs are set whenever their object is present, even if the links inside are
// missing, so users must test both levels. A part without mesh links still takes its place in the
// list, which matters because search_output looks at the first part.
AssetInfo read_asset(const Json& o) {
  AssetInfo a;
  a.asset_id = text(o, "asset_id");
  a.asset_short_name = text(o, "asset_short_name");
  if (const Json* p = object(o, "preview_urls", "PreviewUrls")) {
    a.preview_urls = PreviewUrls{text(*p, "image")};
  }
  a.asset_parts = records(o, "asset_parts", "AssetPart", [](const Json& part) {
    AssetPart out;
    if (const Json* m = object(part, "mesh_urls", "MeshUrls")) {
      out.mesh_urls = MeshUrls{text(*m, "fbx"), text(*m, "glb")};
    }
    return out;
  });
  return a;
}

std::string format_label(const AssetOutput& a) {
  if (!a.glb_url.empty() && !a.fbx_url.empty()) return "GLB, FBX";
  if (!a.glb_url.empty()) return "GLB";
  if (!a.fbx_url.empty()) return "FBX";
  return "None";
}

// Left-aligned in `width` characters; longer text is kept whole.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  // Counts characters, not bytes, so a name with multi-byte letters still fills its column.
  for (std::size_t n = utf8_length(text); n < width; ++n) out += ' ';
  return out;
}

// At most 37 bytes, cut at a character boundary, then "...".
// Cut before it is shown, so that no escape is cut in two.
util::OutsideText name_cell(const util::OutsideText& text) {
  const std::string& name = text.raw();
  if (name.size() <= 37) return text;
  // A 50-byte ASCII name becomes 37 bytes plus three dots, 40 in all, which is the width of the
  // table's name column.
  return std::string(utf8_prefix(name, 37)) + "...";
}

}  // namespace

// The message is built from the parameter, since the base class is initialised before kind_.
AssetsError::AssetsError(Kind kind, std::string text)
    : Error(display(kind, text)), kind_(kind) {}

// The two kinds that carry text get fixed words here, because their rows hold a bare placeholder;
// the others return their row, which has static lifetime.
std::string_view AssetsError::kind_on_record() const noexcept {
  switch (kind_) {
    case Kind::HttpError:
      return "HTTP request failed";
    case Kind::ApiError:
      return "API error";
    default:
      return kVariants[static_cast<int>(kind_)].display;
  }
}

SearchResponse parse_search_response(std::string_view body) {
  Json root = util::parse_json_strict(body);
  if (!root.is_object()) {
    throw util::JsonError(fmt::format("invalid type: {}, expected struct SearchResponse",
                                      util::describe_json_value(root)));
  }
  SearchResponse r;
  if (const Json* s = member(root, "success")) {
    if (!s->is_boolean()) wrong(*s, "a boolean", "success");
    r.success = s->get<bool>();
  }
  r.assets = records(root, "assets", "AssetResultItem", [](const Json& item) {
    AssetResultItem out;
    // An item without an asset is kept as an empty record and skipped later by search_output.
    if (const Json* a = object(item, "asset", "AssetInfo")) out.asset = read_asset(*a);
    return out;
  });
  if (const Json* e = object(root, "error", "ApiErrorInfo")) {
    ApiErrorInfo info;
    info.message = text(*e, "message");
    if (const Json* code = member(*e, "error_subcode")) {
      // The range is checked before narrowing: 4294967296 would otherwise wrap to 0, which
      // search_output treats like a missing subcode. Negative numbers and fractions are refused
      // too.
      if (!code->is_number_unsigned() || code->get<std::uint64_t>() > 0xFFFFFFFFull) {
        wrong(*code, "u32", "error_subcode");
      }
      info.error_subcode = static_cast<std::uint32_t>(code->get<std::uint64_t>());
    }
    r.error = info;
  }
  return r;
}

// Ordered JSON keeps insertion order, so the order of these assignments is the order of the
// printed keys.
void to_json(Json& j, const AssetOutput& a) {
  j = Json::object();
  j["id"] = a.id;
  j["name"] = a.name;
  j["image_url"] = a.image_url;
  j["fbx_url"] = a.fbx_url;
  j["glb_url"] = a.glb_url;
}

void to_json(Json& j, const AssetSearchOutput& o) {
  j = Json::object();
  j["query"] = o.query;
  j["requested_count"] = o.requested_count;
  Json list = Json::array();
  for (const auto& a : o.assets) {
    Json item;
    to_json(item, a);
    list.push_back(std::move(item));
  }
  j["assets"] = std::move(list);
}

std::string search_request_body(std::string_view query, std::uint32_t count) {
  Json body = Json::object();
  body["search_text"] = std::string(query);
  // The count is sent as a JSON string: 5 goes out as "5".
  body["top_k"] = std::to_string(count);
  return util::json_text(body);
}

AssetSearchOutput search_output(const SearchResponse& reply, std::string_view query,
                                std::uint32_t count) {
  if (reply.success != true) {
    if (!reply.error) throw AssetsError(AssetsError::Kind::ApiError, "Request failed");
    // A missing subcode becomes 0, matches no case and ends in the general ApiError with the
    // service's message.
    switch (reply.error->error_subcode.value_or(0)) {
      case 4778001:
        throw AssetsError(AssetsError::Kind::PermissionDenied);
      case 4778002:
        throw AssetsError(AssetsError::Kind::InvalidContent);
      case 4778003:
        throw AssetsError(AssetsError::Kind::RateLimitExceeded);
      default:
        break;
    }
    throw AssetsError(AssetsError::Kind::ApiError, reply.error->message.value_or("Unknown error"));
  }
  AssetSearchOutput out{std::string(query), count, {}};
  // A successful reply without a list is an empty result, not an error.
  if (!reply.assets) return out;
  for (const auto& item : *reply.assets) {
    if (!item.asset) continue;
    const AssetInfo& info = *item.asset;
    AssetOutput a;
    a.id = info.asset_id.value_or("unknown");
    // Needs the id set first, as the fallback name is built from it; with both missing the name is
    // "Asset-unknown".
    a.name = info.asset_short_name.value_or("Asset-" + a.id.raw());
    if (info.preview_urls) a.image_url = info.preview_urls->image.value_or("");
    // Only the first part counts, whatever later parts hold.
    if (!info.asset_parts || info.asset_parts->empty()) continue;
    const auto& mesh = info.asset_parts->front().mesh_urls;
    if (!mesh) continue;
    a.fbx_url = mesh->fbx.value_or("");
    a.glb_url = mesh->glb.value_or("");
    // Assets without a model link are dropped, so fewer may come back than asked for: with count 5
    // and two such assets among five, three remain while requested_count stays 5. A missing
    // preview image drops nothing.
    if (a.fbx_url.empty() && a.glb_url.empty()) continue;
    out.assets.push_back(std::move(a));
  }
  return out;
}

std::string format_asset_search(const AssetSearchOutput& output, OutputFormat format) {
  // Handled before the empty check, so a search without hits still prints a JSON object with an
  // empty list.
  if (format == OutputFormat::Json) {
    Json j;
    to_json(j, output);
    return to_pretty_json(j) + "\n";
  }
  if (output.assets.empty()) return fmt::format("No assets found matching \"{}\"\n", output.query);
  std::string out;
  if (format == OutputFormat::Plain) {
    out = fmt::format("Found {} assets for \"{}\":\n\n", output.assets.size(), output.query);
    std::size_t n = 0;
    for (const auto& a : output.assets) {
      out += fmt::format("{}. {} ({})\n", ++n, a.name, a.id);
      if (!a.glb_url.empty()) out += fmt::format("   GLB: {}\n", a.glb_url);
      if (!a.fbx_url.empty()) out += fmt::format("   FBX: {}\n", a.fbx_url);
      if (!a.image_url.empty()) out += fmt::format("   Preview: {}\n", a.image_url);
      out += "\n";
    }
    return out;
  }
  out = fmt::format("Found {} asset(s) for \"{}\":\n\n", output.assets.size(), output.query);
  out += pad("ID", 20) + " " + pad("Name", 40) + " Format\n";
  out += std::string(20, '-') + " " + std::string(40, '-') + " " + std::string(10, '-') + "\n";
  for (const auto& a : output.assets) {
    // A longer id is not cut: one of 24 characters pushes the rest of its row 4 columns right.
    out += pad(a.id.shown(), 20) + " " + pad(name_cell(a.name).shown(), 40) + " " +
           format_label(a) + "\n";
  }
  return out;
}

AssetSearchOutput search_assets(const api::ApiClient& client, std::string_view query,
                                std::uint32_t count) {
  log::info(kAssetsLog, "Searching for 3D models with prompt: \"{}\" (count={})", query, count);
  const std::string body = search_request_body(query, count);
  // The guard avoids building the command text unless trace logging is on.
  if (log::enabled(kAssetsLog, log::Level::Trace)) {
    // The token itself never reaches a log: the line shows its placeholder.
    log::trace(kAssetsLog,
               "\n=== DEBUG: curl-compatible command ===\ncurl -X POST '{}' \\\n"
               "  -H 'Content-Type: application/json' \\\n  -H 'Authorization: {}' \\\n"
               "  -d '{}'\n=== END DEBUG ===",
               api::api_base_url() + std::string(kSearchPath),
               api::redact_authorization("OAuth " + client.token().text()), body);
  }
  SearchResponse reply;
  try {
    reply = client.post_json(kSearchPath, body, parse_search_response);
  } catch (const api::ApiError& e) {
    // Client failures are rethrown as AssetsError with their message kept, so callers see them as
    // the same kind as an error reported in the reply.
    throw AssetsError(AssetsError::Kind::ApiError, e.what());
  }
  AssetSearchOutput out = search_output(reply, query, count);
  log::info(kAssetsLog, "Found {} assets matching \"{}\"", out.assets.size(), query);
  return out;
}

}  // namespace vorn::knowledge::assets
