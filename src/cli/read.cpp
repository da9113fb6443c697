/*
 * Reads matches by argument id into plain values. The required readers throw the parser's style of
 * usage error when there is nothing to read, while the optional ones hand on the empty result.
 * Subcommands are read level by level: required_subcommand yields the name and matches, and
 * unknown_subcommand ends a dispatch that knows no such name.
 */
#include "cli/read.hpp"

#include <fmt/format.h>

#include "cli/parser.hpp"
#include "cli/values.hpp"

namespace vorn::cli {

namespace {

[[noreturn]] void missing(std::string_view id) {
  throw usage_error(ParseErrorKind::MissingRequiredArgument,
                    fmt::format("the following required argument was not provided: {}", id));
}

}  // namespace

std::string required_text(const ArgMatches& m, std::string_view id) {
  auto v = m.get_one(id);
  if (!v) missing(id);
  return *v;
}

std::optional<std::string> optional_text(const ArgMatches& m, std::string_view id) {
  return m.get_one(id);
}

std::vector<std::string> text_list(const ArgMatches& m, std::string_view id) {
  return m.get_many(id);
}

bool flag(const ArgMatches& m, std::string_view id) {
  return m.get_flag(id);
}

bool required_flag(const ArgMatches& m, std::string_view id) {
  // Tests for an entry, not for "true": a flag recorded as "false" passes and reads as false.
  if (!m.contains(id)) missing(id);
  return flag(m, id);
}

std::uint64_t required_unsigned(const ArgMatches& m, std::string_view id) {
  auto v = optional_unsigned(m, id);
  if (!v) missing(id);
  return *v;
}

std::optional<std::uint64_t> optional_unsigned(const ArgMatches& m, std::string_view id) {
  auto text = m.get_one(id);
  if (!text) return std::nullopt;
  return parse_unsigned(*text);
}

// Moves the subcommand out of m, so a second call on the same matches throws.
std::pair<std::string, ArgMatches> required_subcommand(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) {
    throw usage_error(ParseErrorKind::MissingSubcommand,
                      "a subcommand is required but one was not provided");
  }
  return std::move(*sub);
}

void unknown_subcommand(std::string_view name) {
  throw usage_error(ParseErrorKind::InvalidSubcommand,
                    fmt::format("the subcommand '{}' wasn't recognized", name));
}

}  // namespace vorn::cli
