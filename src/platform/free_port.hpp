// The free-port chooser: a port free for TCP and UDP on 127.0.0.1, random
// ones from 15000 to 24999 first, then ones the system assigns.
#pragma once

#include <cstdint>
#include <optional>

namespace vorn::platform {

std::optional<std::uint16_t> pick_free_port();

}  // namespace vorn::platform
