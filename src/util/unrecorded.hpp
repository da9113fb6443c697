// Values from outside that name the user's own things (the serials and
// network addresses of their headsets, learnt from the adb server, the
// settings or the environment): no record of the program's use may carry
// them, in any form. Whoever learns one notes it here, and the records'
// scrubber (telemetry/command_record.hpp) takes every one noted out of what
// it keeps, also out of a text that went through other hands first (a
// child's answer, a wrapped error). The latest kUnrecordedKept are kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::util {

inline constexpr std::size_t kUnrecordedKept = 64;

void note_unrecorded(std::string_view text);
// Those noted, each once.
std::vector<std::string> unrecorded_texts();

}  // namespace vorn::util
