// The hidden `xxvscode` relay: the editor extension reports its sessions and
// asks, without interaction, whether the user is signed in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/tree/families.hpp"
#include "util/streams.hpp"

namespace vorn::commands::vscode {

// "vscode_<kind>:session=<id>[,ext=..][,vscode=..][,reason=..]", values as
// given.
std::string session_event_name(std::string_view kind, std::string_view session_id,
                               const std::optional<std::string>& extension_version,
                               const std::optional<std::string>& vscode_version,
                               const std::optional<std::string>& reason);

// Records the session event (the machine id is accepted and kept nowhere).
void session_event(std::string_view kind, std::string_view session_id,
                   const std::optional<std::string>& extension_version,
                   const std::optional<std::string>& vscode_version,
                   const std::optional<std::string>& machine_id,
                   const std::optional<std::string>& reason);

void run(Streams& io, const cli::tree::VscodeCommand& command);

}  // namespace vorn::commands::vscode
