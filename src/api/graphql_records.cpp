/*
 * Reads the `data` objects of two queries into records while carrying the dotted path of the
 * member being read, so that a wrong value can be reported by its place. The entry points call
 * decode, which starts a Reader at the operation name and runs the matching read function; nested
 * goes one object deeper, extending the path. A missing or null optional member gives an empty
 * optional and reading goes on. The first value of a wrong kind throws Failure, which decode turns
 * into the error half of Decoded.
 */
#include "api/graphql_records.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/debug_text.hpp"

namespace vorn::api {

using Json = nlohmann::ordered_json;

namespace {

// Thrown inside the readers only; the entry points turn it into a value.
struct Failure {
  ResponseDecodeError error;
};

constexpr const char* kText = "Option<String>";

// The place of a value in the reply, such as "vorn_viewer_profile.viewer.user". at() makes a new
// Reader, so going deeper leaves the parent's path unchanged for the next sibling.
struct Reader {
  std::string path;

  Reader at(const char* key) const { return Reader{path + "." + key}; }

  [[noreturn]] void unable(const std::string& label) const {
    throw Failure{{ResponseDecodeError::Kind::UnableToDecode, path, label}};
  }
  [[noreturn]] void expected() const {
    throw Failure{{ResponseDecodeError::Kind::ExpectedValue, path, {}}};
  }
};

// Folds missing and null into one null pointer. Otherwise the pointer leads into `object` and is
// good only while that JSON lives unchanged.
const Json* present(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> text(const Json& object, const Reader& parent, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::nullopt;
  // The member's path is put together on failure only, so a good text value costs no path
  // building.
  if (!v->is_string()) parent.at(key).unable(kText);
  return v->get<std::string>();
}

std::optional<std::int32_t> i32(const Json& object, const Reader& parent, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::nullopt;
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  // The JSON library stores parsed non-negative integers as unsigned. Comparing in 64 bits before
  // narrowing keeps a large number from wrapping: 2147483647 is taken, 2147483648 falls through to
  // the error.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(hi)) {
    return static_cast<std::int32_t>(v->get<std::uint64_t>());
  }
  // is_number_integer is true for unsigned numbers too, so those are shut out here; a large one
  // read as signed could turn negative and pass. This branch takes -5, while a float such as 7.0
  // matches neither branch and is refused.
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() >= lo &&
      v->get<std::int64_t>() <= hi) {
    return static_cast<std::int32_t>(v->get<std::int64_t>());
  }
  parent.at(key).unable("Option<i32>");
}

// The result type follows from what `read` returns, so named functions and lambdas both fit.
// `read` runs only on a JSON object and gets a Reader already moved to `key`.
template <typename Read>
auto nested(const Json& object, const Reader& parent, const char* key, const char* label,
            Read read) -> std::optional<decltype(read(object, parent))> {
  const Json* v = present(object, key);
  if (!v) return std::nullopt;
  Reader here = parent.at(key);
  if (!v->is_object()) here.unable(label);
  return read(*v, here);
}

ViewerAccount read_account(const Json& o, const Reader& r) {
  ViewerAccount a;
  a.id = text(o, r, "id");
  a.account_email =
      nested(o, r, "account_email", "VornViewerProfileViewerUserAccountAccountEmailFragment",
             [](const Json& e, const Reader& er) {
               return ViewerAccountEmail{text(e, er, "email_address")};
             });
  a.full_name = text(o, r, "full_name");
  return a;
}

VornViewerProfileData read_viewer(const Json& data, const Reader& r) {
  VornViewerProfileData out;
  out.viewer = nested(data, r, "viewer", "VornViewerProfileViewerResponse",
                      [](const Json& v, const Reader& vr) {
                        Viewer viewer;
                        viewer.user = nested(v, vr, "user", "VornViewerProfileViewerUserFragment",
                                             [](const Json& u, const Reader& ur) {
                                               return ViewerUser{nested(
                                                   u, ur, "account",
                                                   "VornViewerProfileViewerUserAccountFragment",
                                                   read_account)};
                                             });
                        return viewer;
                      });
  return out;
}

CoreApplicationBinary read_binary(const Json& o, const Reader& r) {
  CoreApplicationBinary b;
  b.uri = text(o, r, "uri");
  b.version = text(o, r, "version");
  b.version_code = i32(o, r, "version_code");
  b.file_name = text(o, r, "file_name");
  b.size = text(o, r, "size");
  b.checksum_hash = text(o, r, "checksum_hash");
  return b;
}

constexpr const char* kPrefix = "VornFetchCoreApplicationFetchCoreApplication";

// Returns a new string, while nested takes a `const char*`; callers hold the result in a local for
// the length of that call.
std::string label(const char* rest) {
  return std::string(kPrefix) + rest;
}

ReleaseChannels read_channels(const Json& o, const Reader& r) {
  Reader edges_at = r.at("edges");
  auto it = o.find("edges");
  // Missing and null differ here: a missing `edges` is ExpectedValue, while a null one is not an
  // array and becomes UnableToDecode.
  if (it == o.end()) edges_at.expected();
  if (!it->is_array()) edges_at.unable("Vec<" + label("ReleaseChannelsEdgesFragment") + ">");
  ReleaseChannels out;
  for (const Json& edge : *it) {
    // The path holds no index, so a bad entry is reported at the path of `edges` itself, whichever
    // entry it is.
    if (edge.is_null()) edges_at.expected();
    if (!edge.is_object()) edges_at.unable(label("ReleaseChannelsEdgesFragment"));
    ReleaseChannelEdge e;
    const std::string node_label = label("ReleaseChannelsEdgesNodeFragment");
    e.node = nested(edge, edges_at, "node", node_label.c_str(), [](const Json& n, const Reader& nr) {
      ReleaseChannelNode node;
      node.channel_name = text(n, nr, "channel_name");
      const std::string binary_label = label("ReleaseChannelsEdgesNodeLatestSupportedBinaryFragment");
      node.latest_supported_binary =
          nested(n, nr, "latest_supported_binary", binary_label.c_str(), read_binary);
      return node;
    });
    out.edges.push_back(std::move(e));
  }
  return out;
}

CoreApplication read_application(const Json& o, const Reader& r) {
  CoreApplication app;
  app.id = text(o, r, "id");
  app.display_name = text(o, r, "display_name");
  const std::string binary_label = label("LatestBinaryFragment");
  app.latest_binary = nested(o, r, "latest_binary", binary_label.c_str(), read_binary);
  const std::string channels_label = label("ReleaseChannelsFragment");
  app.release_channels = nested(o, r, "release_channels", channels_label.c_str(), read_channels);
  return app;
}

template <typename T, typename Read>
Decoded<T> decode(const Json& data, const char* operation, Read read) {
  try {
    // Exactly one half of Decoded is filled: the value here, or the error below. Exceptions other
    // than Failure pass through to the caller.
    return Decoded<T>{read(data, Reader{operation}), std::nullopt};
  } catch (const Failure& f) {
    return Decoded<T>{std::nullopt, f.error};
  }
}

}  // namespace

std::string ResponseDecodeError::debug_text() const {
  // A wrong account id, for example, gives
  // UnableToDecode("vorn_viewer_profile.viewer.user.account.id", "Option<String>").
  if (kind == Kind::ExpectedValue) return fmt::format("ExpectedValue({})", util::debug_quote(path));
  return fmt::format("UnableToDecode({}, {})", util::debug_quote(path),
                     util::debug_quote(type_label));
}

Decoded<VornViewerProfileData> read_viewer_profile_data(const Json& data) {
  return decode<VornViewerProfileData>(data, "vorn_viewer_profile", read_viewer);
}

Decoded<VornFetchCoreApplicationData> read_fetch_core_application_data(const Json& data) {
  return decode<VornFetchCoreApplicationData>(
      data, "vorn_fetch_core_application", [](const Json& d, const Reader& r) {
        VornFetchCoreApplicationData out;
        const std::string app_label = label("Response");
        out.fetch_core_application =
            nested(d, r, "fetch_core_application", app_label.c_str(), read_application);
        return out;
      });
}

}  // namespace vorn::api
