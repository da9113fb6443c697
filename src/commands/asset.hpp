// `vorn asset search`: the profile token (or the platform's default client
// token when there is none), the search, and the result on standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/token.hpp"
#include "util/output.hpp"
#include "util/streams.hpp"

namespace vorn::commands {

// The account's profile token: resolution, then the cached exchange. Throws
// the failure as an error chain; a stored token that holds other bytes than
// printable ASCII as api::TokenRefused, which the search does not pass over.
api::Token resolve_profile_token();

void run_asset_command(Streams& io, std::string_view query, std::uint32_t count,
                       OutputFormat format);

}  // namespace vorn::commands
