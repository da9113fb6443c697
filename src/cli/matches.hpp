// The result of a parse: per command level, the values of its arguments as
// texts, and the chosen subcommand with its own matches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::cli {

enum class ValueSource { Default, EnvVariable, CommandLine };

// What an argument's values are, as the command tree declares it: words of a
// fixed set (a flag's, a count's, an enumeration's, a number's), or text of
// the user's (a path, a command line, a name, a token), which a record of
// the run keeps only the length of.
enum class ValueKind { Typed, Fixed };

struct MatchedArg {
  std::vector<std::string> values;
  ValueSource source = ValueSource::Default;
  std::size_t occurrences = 0;  // times given on the command line
  ValueKind kind = ValueKind::Typed;
};

class ArgMatches {
 public:
  ArgMatches() = default;
  ArgMatches(const ArgMatches& other);
  ArgMatches& operator=(const ArgMatches& other);
  ArgMatches(ArgMatches&&) noexcept = default;
  ArgMatches& operator=(ArgMatches&&) noexcept = default;

  // Argument ids with an entry, in ascending byte order.
  std::vector<std::string> ids() const;
  const MatchedArg* get(std::string_view id) const;
  bool contains(std::string_view id) const { return get(id) != nullptr; }
  std::optional<std::string> get_one(std::string_view id) const;
  std::vector<std::string> get_many(std::string_view id) const;
  bool get_flag(std::string_view id) const;
  std::uint8_t get_count(std::string_view id) const;
  std::optional<ValueSource> value_source(std::string_view id) const;

  const std::string* subcommand_name() const;
  const ArgMatches* subcommand_matches() const;
  // Takes the chosen subcommand out of these matches.
  std::optional<std::pair<std::string, ArgMatches>> take_subcommand();

  // Building, for the parser.
  MatchedArg& entry(const std::string& id) { return args_[id]; }
  void set(const std::string& id, MatchedArg m) { args_[id] = std::move(m); }
  void set_subcommand(std::string name, ArgMatches matches);

 private:
  std::map<std::string, MatchedArg, std::less<>> args_;
  std::optional<std::string> sub_name_;
  std::unique_ptr<ArgMatches> sub_;
};

}  // namespace vorn::cli
