// Reading parsed matches back into typed fields. A field that must have a
// value and has none is a usage error naming the argument id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/matches.hpp"

namespace vorn::cli {

std::string required_text(const ArgMatches& m, std::string_view id);
std::optional<std::string> optional_text(const ArgMatches& m, std::string_view id);
std::vector<std::string> text_list(const ArgMatches& m, std::string_view id);
bool flag(const ArgMatches& m, std::string_view id);
// A flag read into a non-optional field: its missing entry is a usage error
// like any other missing value.
bool required_flag(const ArgMatches& m, std::string_view id);
std::uint64_t required_unsigned(const ArgMatches& m, std::string_view id);
std::optional<std::uint64_t> optional_unsigned(const ArgMatches& m, std::string_view id);

// The chosen subcommand's name and matches, or the missing-subcommand usage
// error.
std::pair<std::string, ArgMatches> required_subcommand(ArgMatches& m);

// The invalid-subcommand usage error for a name no reader knows.
[[noreturn]] void unknown_subcommand(std::string_view name);

}  // namespace vorn::cli
