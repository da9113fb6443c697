// A TOML text as Python's own reader (tomllib, strict TOML 1.0) reads it:
// the check that a written config.toml is TOML that Codex can read, by a
// reader other than the one vorn uses. Dates and times come back as text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vorn::test {

// The document as JSON; throws std::runtime_error with the reader's reason
// when the text is no TOML.
nlohmann::json read_toml_document(const std::string& text);

}  // namespace vorn::test
