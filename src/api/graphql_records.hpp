// Typed readers of the `data` objects of two persisted queries: the viewer's
// account (VornViewerProfile) and a developer tool's application with its
// builds and release channels (VornFetchCoreApplication). Every member is
// optional except the channel list; a value of the wrong kind names its
// dotted path and the expected type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vorn::api {

struct ResponseDecodeError {
  enum class Kind { ExpectedValue, UnableToDecode };
  Kind kind;
  std::string path;
  std::string type_label;  // UnableToDecode only

  // ExpectedValue("path") or UnableToDecode("path", "label").
  std::string debug_text() const;
  bool operator==(const ResponseDecodeError&) const = default;
};

struct ViewerAccountEmail {
  std::optional<std::string> email_address;
};

struct ViewerAccount {
  std::optional<std::string> id;
  std::optional<ViewerAccountEmail> account_email;
  std::optional<std::string> full_name;
};

struct ViewerUser {
  std::optional<ViewerAccount> account;
};

struct Viewer {
  std::optional<ViewerUser> user;
};

struct VornViewerProfileData {
  std::optional<Viewer> viewer;
};

struct CoreApplicationBinary {
  std::optional<std::string> uri;
  std::optional<std::string> version;
  std::optional<std::int32_t> version_code;
  std::optional<std::string> file_name;
  std::optional<std::string> size;
  std::optional<std::string> checksum_hash;
};

struct ReleaseChannelNode {
  std::optional<std::string> channel_name;
  std::optional<CoreApplicationBinary> latest_supported_binary;
};

struct ReleaseChannelEdge {
  std::optional<ReleaseChannelNode> node;
};

struct ReleaseChannels {
  std::vector<ReleaseChannelEdge> edges;
};

struct CoreApplication {
  std::optional<std::string> id;
  std::optional<std::string> display_name;
  std::optional<CoreApplicationBinary> latest_binary;
  std::optional<ReleaseChannels> release_channels;
};

struct VornFetchCoreApplicationData {
  std::optional<CoreApplication> fetch_core_application;
};

// A result or the decode error of the first bad member.
template <typename T>
struct Decoded {
  std::optional<T> value;
  std::optional<ResponseDecodeError> error;
};

// `data` must be a JSON object (callers check that first).
Decoded<VornViewerProfileData> read_viewer_profile_data(const nlohmann::ordered_json& data);
Decoded<VornFetchCoreApplicationData> read_fetch_core_application_data(
    const nlohmann::ordered_json& data);

}  // namespace vorn::api
