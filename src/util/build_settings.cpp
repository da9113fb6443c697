/*
 * Hands out values fixed by the build; the version becomes one string at the first call, shared by
 * later ones.
 */
#include "util/build_settings.hpp"

#include "service_settings.hpp"

namespace vorn::util {

const std::string& cli_version() {
  static const std::string version = VORN_VERSION_TEXT;
  return version;
}

std::string_view docs_site_default_origin() {
  return build::kDocsSiteOrigin;
}

std::string_view release_feed_default_origin() {
  return build::kReleaseFeedOrigin;
}

}  // namespace vorn::util
