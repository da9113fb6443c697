/*
 * Stores the matched arguments of one command level and owns the next level through a pointer, so
 * nested subcommands form a chain. Lookups go through get(), which gives null for an id without an
 * entry; the readers built on it turn that into an empty result, false or zero. The parser links
 * the chain with set_subcommand, and take_subcommand detaches the next level again.
 */
#include "cli/matches.hpp"

#include <charconv>

namespace vorn::cli {

ArgMatches::ArgMatches(const ArgMatches& other)
    : args_(other.args_),
      sub_name_(other.sub_name_),
      sub_(other.sub_ ? std::make_unique<ArgMatches>(*other.sub_) : nullptr) {}

ArgMatches& ArgMatches::operator=(const ArgMatches& other) {
  if (this != &other) {
    // Copying first leaves this object untouched if the copy throws, and lets a level be assigned
    // from its own subcommand, which the move then frees.
    ArgMatches copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::vector<std::string> ArgMatches::ids() const {
  std::vector<std::string> out;
  out.reserve(args_.size());
  for (const auto& [id, _] : args_) out.push_back(id);
  return out;
}

const MatchedArg* ArgMatches::get(std::string_view id) const {
  auto it = args_.find(id);
  return it == args_.end() ? nullptr : &it->second;
}

std::optional<std::string> ArgMatches::get_one(std::string_view id) const {
  const auto* m = get(id);
  if (!m || m->values.empty()) return std::nullopt;
  return m->values.front();
}

std::vector<std::string> ArgMatches::get_many(std::string_view id) const {
  const auto* m = get(id);
  return m ? m->values : std::vector<std::string>{};
}

bool ArgMatches::get_flag(std::string_view id) const {
  auto v = get_one(id);
  return v && *v == "true";
}

std::uint8_t ArgMatches::get_count(std::string_view id) const {
  auto v = get_one(id);
  unsigned n = 0;
  // Text that is not a number leaves n at 0. The cast keeps the low eight bits; the parser caps
  // its counts at 255.
  if (v) std::from_chars(v->data(), v->data() + v->size(), n);
  return static_cast<std::uint8_t>(n);
}

std::optional<ValueSource> ArgMatches::value_source(std::string_view id) const {
  const auto* m = get(id);
  if (!m) return std::nullopt;
  return m->source;
}

const std::string* ArgMatches::subcommand_name() const {
  return sub_name_ ? &*sub_name_ : nullptr;
}

const ArgMatches* ArgMatches::subcommand_matches() const {
  return sub_.get();
}

std::optional<std::pair<std::string, ArgMatches>> ArgMatches::take_subcommand() {
  if (!sub_name_ || !sub_) return std::nullopt;
  std::pair<std::string, ArgMatches> out{std::move(*sub_name_), std::move(*sub_)};
  // A moved-from optional still holds a value, so it is reset explicitly to make a second call
  // return nullopt.
  sub_name_.reset();
  sub_.reset();
  return out;
}

void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
  sub_name_ = std::move(name);
  sub_ = std::make_unique<ArgMatches>(std::move(matches));
}

}  // namespace vorn::cli
