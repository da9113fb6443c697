// Random (version 4) UUIDs and the reader of the usual UUID text forms.
#pragma once

#include <string>
#include <string_view>

namespace vorn::util {

// A new version-4 UUID from the kernel's random source, lower-case and
// hyphenated (36 characters).
std::string new_uuid_v4();

// True for the four usual text forms: 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, or behind "urn:uuid:". Either case.
bool is_uuid_text(std::string_view text);

}  // namespace vorn::util
