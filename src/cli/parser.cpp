/*
 * Turns the argument words into ArgMatches in two phases. First run() walks the words left to
 * right, recording options and positionals in the Level of the command reached so far and pushing
 * a new Level when a word names a subcommand. Then finish() checks the levels from the root down,
 * fills in environment and default values, and folds them into nested matches. Global arguments
 * live in one map shared by the levels. Problems, as well as help and version requests, leave by
 * throwing ParseError. A command must be finalized before its arguments are looked up.
 */
#include "cli/parser.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cli/help.hpp"
#include "cli/values.hpp"
#include "util/streams.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace vorn::cli {

// The base class is initialized before the members, so it receives the text before text_ takes it
// by move.
ParseError::ParseError(ParseErrorKind kind, std::string text)
    : Error(text), kind_(kind), text_(std::move(text)) {}

// Help shown because arguments were missing counts as an error here, so it goes to stderr and
// exits with 2, unlike help that was asked for.
bool ParseError::use_stderr() const {
  return kind_ != ParseErrorKind::DisplayHelp && kind_ != ParseErrorKind::DisplayVersion;
}

std::string ParseError::shown_text(bool terminal) const {
  return colour_allowed(terminal) ? text_ : strip_ansi(text_);
}

void ParseError::print() const {
  FILE* stream = use_stderr() ? stderr : stdout;
  // The terminal test looks at the stream chosen above, so redirecting stdout alone does not strip
  // colour from errors on stderr.
  std::string out = shown_text(::isatty(::fileno(stream)));
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

namespace {

std::string error_text(const std::string& message, const std::string& usage,
                       const std::string& tip = {}) {
  std::string out = "error: " + message + "\n";
  if (!tip.empty()) out += "\n  tip: " + tip + "\n";
  if (!usage.empty()) out += "\nUsage: " + usage + "\n";
  out += "\nFor more information, try '--help'.\n";
  return out;
}

// Counts the single-character insertions, deletions and substitutions that turn a into b, keeping
// two rows of the table. For "lst" and "list" the result is 1. It compares bytes, so a non-ASCII
// letter can cost more than one edit.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
    }
    // The finished row becomes prev, which is why the result is read from prev after the loop,
    // also when a is empty.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::optional<std::string> closest(std::string_view word, const std::vector<std::string>& pool) {
  std::optional<std::string> best;
  // One more than the largest distance accepted, because the test below is strict. A three-letter
  // word allows 1 edit and a nine-letter word allows 3. On a tie the earlier entry of the pool
  // stays.
  std::size_t best_d = std::max<std::size_t>(1, word.size() / 3) + 1;
  for (const auto& p : pool) {
    auto d = edit_distance(word, p);
    if (d < best_d) {
      best_d = d;
      best = p;
    }
  }
  return best;
}

struct Level {
  Command* cmd;  // finalized when the parser reaches it
  std::string bin_path;
  std::map<std::string, MatchedArg> given;  // non-global arguments given here
  std::size_t positional = 0;               // index among the positional args
  std::size_t taken = 0;                    // values taken by that positional
  bool trailing = false;                    // a trailing positional has started
  bool any_given = false;
};

// Keeps a reference to argv and pointers into the command tree, so both must outlive the parser
// and the tree's nodes must not move while it runs.
class Parser {
 public:
  Parser(Command& root, const std::vector<std::string>& argv) : argv_(argv) {
    finalize_node(root, {});
    std::string bin = root.name;
    if (!argv.empty()) {
      const auto& p = argv.front();
      auto slash = p.find_last_of('/');
      // "/usr/bin/tool" gives "tool". An argv[0] that is empty or ends in a slash leaves nothing,
      // and the root's name is used instead.
      bin = slash == std::string::npos ? p : p.substr(slash + 1);
      if (bin.empty()) bin = root.name;
    }
    levels_.push_back(Level{&root, bin, {}, 0, 0, false, false});
  }

  ArgMatches run() {
    // Declared outside the loop because a "--" holds for the rest of the words: they all become
    // positional values, and no further subcommand can be entered.
    bool after_dashes = false;
    // The index is a member because apply() advances it past the words it takes as option values.
    for (i_ = 1; i_ < argv_.size(); ++i_) {
      const std::string& word = argv_[i_];
      if (!util::is_valid_utf8(word)) {
        fail(ParseErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
      }
      // Fetched anew for each word, since entering a subcommand pushes a level and can invalidate
      // earlier references.
      Level& lvl = levels_.back();
      if (after_dashes || lvl.trailing) {
        positional_value(word);
        continue;
      }
      if (word == "--") {
        after_dashes = true;
        continue;
      }
      // A lone "-" matches neither option test and goes to bare_word like ordinary text.
      if (word.size() > 2 && word.starts_with("--")) {
        long_option(word);
      } else if (word.size() > 1 && word[0] == '-') {
        short_options(word);
      } else {
        bare_word(word);
      }
    }
    return finish();
  }

 private:
  [[noreturn]] void fail(ParseErrorKind kind, const std::string& message,
                         const std::string& tip = {}) {
    // While parsing, errors belong to the command reached so far; while
    // checking, to the level being checked.
    const Level& lvl = checking_ ? levels_[*checking_] : levels_.back();
    throw ParseError(kind, error_text(message, render_usage(*lvl.cmd, lvl.bin_path), tip));
  }

  // Value errors carry no usage line, like the parser's other value reports.
  [[noreturn]] void fail_value(ParseErrorKind kind, const std::string& message) {
    throw ParseError(kind, error_text(message, {}));
  }

  // Searches the long names of all arguments before any alias, so an alias on an earlier argument
  // cannot hide a later argument's real name.
  const Arg* find_long(const Command& cmd, std::string_view name) {
    for (const auto& a : cmd.args) {
      if (a.long_name && *a.long_name == name) return &a;
    }
    for (const auto& a : cmd.args) {
      if (std::find(a.aliases.begin(), a.aliases.end(), name) != a.aliases.end() ||
          std::find(a.hidden_aliases.begin(), a.hidden_aliases.end(), name) !=
              a.hidden_aliases.end()) {
        return &a;
      }
    }
    return nullptr;
  }

  const Arg* find_short(const Command& cmd, char c) {
    for (const auto& a : cmd.args) {
      if (a.short_name && *a.short_name == c) return &a;
    }
    return nullptr;
  }

  // Picks where an occurrence is recorded, creating the entry if needed. A global argument has one
  // entry for the whole command line, so giving it once before and once after a subcommand counts
  // as two occurrences of the same argument.
  MatchedArg& slot(const Arg& a) {
    if (a.global) return globals_[a.id];
    return levels_.back().given[a.id];
  }

  // Returns the text to store for one value or throws. A set of possible values settles the matter
  // alone: a match returns at once and a miss throws, so the range and the custom check run just
  // for arguments without such a set.
  std::string checked_value(const Arg& a, const std::string& raw) {
    const ValueParser& p = a.value_parser;
    if (p.non_empty && raw.empty()) {
      fail(ParseErrorKind::InvalidValue,
           fmt::format("a value is required for '{}' but none was supplied", arg_display(a)));
    }
    if (!p.possible_values.empty()) {
      for (const auto& pv : p.possible_values) {
        auto same = [&](const std::string& name) {
          return p.ignore_case ? ascii_lower(name) == ascii_lower(raw) : name == raw;
        };
        if (same(pv.name) || std::any_of(pv.aliases.begin(), pv.aliases.end(), same)) {
          // The declared name is stored, not the user's spelling, so readers need not know about
          // aliases or letter case.
          return pv.name;
        }
      }
      std::vector<std::string> names;
      for (const auto& pv : p.possible_values) {
        if (!pv.hidden) names.push_back(pv.name);
      }
      std::string msg = fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", raw,
                                    arg_display(a), fmt::join(names, ", "));
      auto similar = closest(raw, names);
      // The tip is part of the message here because fail_value passes neither usage nor tip on to
      // error_text.
      fail_value(
          ParseErrorKind::InvalidValue,
          similar ? msg + fmt::format("\n\n  tip: a similar value exists: '{}'", *similar) : msg);
    }
    if (p.int_range) {
      if (auto why = check_integer(raw, *p.int_range)) {
        fail_value(ParseErrorKind::ValueValidation,
                   fmt::format("invalid value '{}' for '{}': {}", raw, arg_display(a), *why));
      }
    }
    if (p.check) {
      if (auto why = p.check(raw)) {
        fail_value(ParseErrorKind::ValueValidation,
                   fmt::format("invalid value '{}' for '{}': {}", raw, arg_display(a), *why));
      }
    }
    return raw;
  }

  // Splits one word at the delimiter, if the argument has one, and checks each piece separately.
  // With a comma, "a,,b" gives "a", "" and "b"; the empty piece is kept unless the value parser
  // refuses it.
  void add_values(const Arg& a, MatchedArg& m, const std::string& raw) {
    if (a.value_delimiter) {
      std::string_view rest = raw;
      while (true) {
        auto cut = rest.find(*a.value_delimiter);
        // Without a further delimiter cut is npos, and substr then yields the whole remainder, so
        // the last piece is stored before the loop ends.
        m.values.push_back(checked_value(a, std::string(rest.substr(0, cut))));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
    } else {
      m.values.push_back(checked_value(a, raw));
    }
  }

  bool looks_like_option(const std::string& w) const { return w.size() > 1 && w[0] == '-'; }

  // Applies one occurrence of option `a`; `inline_value` came with "=" or
  // glued to a short name.
  void apply(const Arg& a, const std::string& spelled, std::optional<std::string> inline_value) {
    Level& lvl = levels_.back();
    lvl.any_given = true;
    switch (a.action) {
      case ArgAction::Help: {
        // The spelling decides how much help is rendered: a name written with two dashes asks for
        // the long form, a short name for the brief one.
        bool long_form = spelled.starts_with("--");
        throw ParseError(ParseErrorKind::DisplayHelp,
                         render_help(*lvl.cmd, lvl.bin_path, long_form));
      }
      case ArgAction::Version:
        // Prints the program's name from the root level, but the version of the command reached so
        // far.
        throw ParseError(
            ParseErrorKind::DisplayVersion,
            fmt::format("{} {}\n", levels_.front().bin_path, lvl.cmd->version.value_or("")));
      case ArgAction::SetTrue:
      case ArgAction::SetFalse:
      case ArgAction::Count: {
        if (inline_value) {
          fail(ParseErrorKind::TooManyValues,
               fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                           *inline_value, spelled));
        }
        MatchedArg& m = slot(a);
        // Only counting flags may repeat; a second SetTrue or SetFalse occurrence is a conflict.
        if (a.action != ArgAction::Count && m.occurrences > 0) {
          fail(ParseErrorKind::ArgumentConflict,
               fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)));
        }
        m.source = ValueSource::CommandLine;
        ++m.occurrences;
        if (a.action == ArgAction::Count) {
          // The count is rewritten on each occurrence as a single text, capped at 255 so that it
          // fits the byte get_count returns.
          m.values = {std::to_string(std::min<std::size_t>(m.occurrences, 255))};
        } else {
          m.values = {a.action == ArgAction::SetTrue ? "true" : "false"};
        }
        return;
      }
      case ArgAction::Set:
      case ArgAction::Append:
        break;
    }
    MatchedArg& m = slot(a);
    if (a.action == ArgAction::Set && m.occurrences > 0) {
      fail(ParseErrorKind::ArgumentConflict,
           fmt::format("the argument '{}' cannot be used multiple times", arg_display(a)));
    }
    m.source = ValueSource::CommandLine;
    ++m.occurrences;
    ValueRange range = a.value_range();
    // An attached value, even an empty one as in "--name=", completes the occurrence, so the
    // following words are left for run() to interpret.
    if (inline_value) {
      add_values(a, m, *inline_value);
      return;
    }
    std::size_t taken = 0;
    std::size_t max = range.max.value_or(SIZE_MAX);
    // Takes following words greedily up to the maximum, or without limit if there is none. A "--"
    // ends the values even when hyphen values are allowed; without that permission a word such as
    // "-5" ends them too.
    while (taken < max && i_ + 1 < argv_.size()) {
      const std::string& next = argv_[i_ + 1];
      if (next == "--" || (looks_like_option(next) && !a.allow_hyphen_values)) break;
      // The words taken here are skipped by run(), so its encoding check never sees them.
      if (!util::is_valid_utf8(next)) {
        fail(ParseErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
      }
      ++i_;
      add_values(a, m, next);
      ++taken;
    }
    // Too few values is an error; with a minimum of 0 the option may stand alone and is recorded
    // with no values.
    if (taken < range.min) {
      std::string msg =
          fmt::format("a value is required for '{}' but none was supplied", arg_display(a));
      std::vector<std::string> names;
      for (const auto& pv : a.value_parser.possible_values) {
        if (!pv.hidden) names.push_back(pv.name);
      }
      if (!names.empty() && !a.hide_possible_values) {
        msg += fmt::format("\n  [possible values: {}]", fmt::join(names, ", "));
      }
      fail(ParseErrorKind::InvalidValue, msg);
    }
  }

  void long_option(const std::string& word) {
    std::string body = word.substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first "=", so "--set=a=b" gives the name "set" and the value "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      inline_value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const Level& lvl = levels_.back();
    const Arg* a = find_long(*lvl.cmd, body);
    if (!a) unknown_argument(word);
    apply(*a, "--" + body, inline_value);
  }

  // Reads a cluster of short names. If v is a flag and n takes a value, "-vn5" applies v and then
  // n with "5". One "=" after the name is dropped, so "-n=5" means the same as "-n5", while "-n"
  // at the end of the cluster takes its values from the following words.
  void short_options(const std::string& word) {
    const Level& lvl = levels_.back();
    for (std::size_t k = 1; k < word.size(); ++k) {
      const Arg* a = find_short(*lvl.cmd, word[k]);
      if (!a) {
        unknown_argument(k == 1 ? word.substr(0, 2) : std::string("-") + word[k]);
      }
      std::string spelled = std::string("-") + word[k];
      if (a->takes_value()) {
        std::optional<std::string> rest;
        if (k + 1 < word.size()) {
          rest = word.substr(k + 1);
          if (rest->starts_with("=")) rest = rest->substr(1);
        }
        apply(*a, spelled, rest);
        // The rest of the word was the value, so its characters must not be read as further short
        // names.
        return;
      }
      apply(*a, spelled, std::nullopt);
    }
  }

  // Chooses one tip: the fixed one for "-s", else a similar visible long name, else the "--"
  // escape if the command has positionals to receive the word.
  [[noreturn]] void unknown_argument(const std::string& spelled) {
    const Level& lvl = levels_.back();
    std::vector<std::string> longs;
    for (const auto& a : lvl.cmd->args) {
      if (a.long_name && !a.hidden) longs.push_back("--" + *a.long_name);
    }
    std::string tip;
    if (spelled == "-s") {
      // adb's way to name the headset; here it is -d.
      tip = "to choose the headset, use '-d SERIAL' (adb's -s)";
      if (!positionals(*lvl.cmd).empty()) {
        tip += fmt::format("; to pass '{}' as a value, use '-- {}'", spelled, spelled);
      }
    } else if (spelled.starts_with("--")) {
      if (auto similar = closest(spelled, longs)) {
        tip = fmt::format("a similar argument exists: '{}'", *similar);
      }
    }
    if (tip.empty() && !positionals(*lvl.cmd).empty()) {
      tip = fmt::format("to pass '{}' as a value, use '-- {}'", spelled, spelled);
    }
    fail(ParseErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", spelled),
         tip);
  }

  // Lists positionals in declaration order, which is the order Level::positional counts in.
  std::vector<const Arg*> positionals(const Command& cmd) const {
    std::vector<const Arg*> out;
    for (const auto& a : cmd.args) {
      if (a.is_positional()) out.push_back(&a);
    }
    return out;
  }

  // Decides whether a plain word enters a subcommand or is a positional value. Once this level has
  // taken a positional value, subcommand names are no longer recognized. An unknown word is
  // reported as a bad subcommand only if the command has no positionals that could take it.
  void bare_word(const std::string& word) {
    Level& lvl = levels_.back();
    bool positional_started = lvl.positional > 0 || lvl.taken > 0;
    bool takes_subcommand = !lvl.cmd->subcommands.empty() || lvl.cmd->subcommand_required;
    if (takes_subcommand && !positional_started) {
      if (Command* sub = lvl.cmd->find_subcommand(word)) {
        // Both conditions are needed: a command merely named help, without that setting, is
        // entered like any other.
        if (sub->name == "help" && sub->disable_help_flag) help_subcommand();
        // The child is finalized with its parent's globals before it becomes the current level, so
        // the next word can already be matched against them.
        finalize_node(*sub, globals_of(*lvl.cmd));
        lvl.any_given = true;
        // The push may move the levels and leave lvl dangling, hence the return straight after it.
        levels_.push_back(Level{sub, lvl.bin_path + " " + sub->name, {}, 0, 0, false, false});
        return;
      }
      if (positionals(*lvl.cmd).empty()) {
        std::vector<std::string> names;
        for (const auto& s : lvl.cmd->subcommands) {
          if (!s.hidden) names.push_back(s.name);
        }
        auto similar = closest(word, names);
        fail(ParseErrorKind::InvalidSubcommand, fmt::format("unrecognized subcommand '{}'", word),
             similar ? fmt::format("a similar subcommand exists: '{}'", *similar) : std::string());
      }
    }
    positional_value(word);
  }

  void positional_value(const std::string& word) {
    Level& lvl = levels_.back();
    auto list = positionals(*lvl.cmd);
    // Steps past positionals that are full. With two that take one value each, the second word
    // finds the first full and moves on to index 1 with taken back at 0. One without a maximum is
    // never full, so it keeps all later values.
    while (lvl.positional < list.size()) {
      const Arg& a = *list[lvl.positional];
      auto range = a.value_range();
      if (!range.max || lvl.taken < *range.max) break;
      ++lvl.positional;
      lvl.taken = 0;
    }
    if (lvl.positional >= list.size()) {
      fail(ParseErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", word));
    }
    const Arg& a = *list[lvl.positional];
    lvl.any_given = true;
    MatchedArg& m = slot(a);
    // A run of values for the same positional is one occurrence, so only its first word is
    // counted.
    if (lvl.taken == 0) ++m.occurrences;
    m.source = ValueSource::CommandLine;
    add_values(a, m, word);
    ++lvl.taken;
    // From the next word on, run() sends everything here, so even words that look like options
    // become values.
    if (a.trailing_var_arg) lvl.trailing = true;
  }

  // Follows the words after "help" down the tree and throws the long help of the last command
  // named, or of the current command if none follow. Each step is finalized first, so that
  // inherited globals are in place for rendering.
  [[noreturn]] void help_subcommand() {
    Command* target = levels_.back().cmd;
    std::string path = levels_.back().bin_path;
    for (std::size_t k = i_ + 1; k < argv_.size(); ++k) {
      Command* sub = target->find_subcommand(argv_[k]);
      if (!sub) {
        fail(ParseErrorKind::InvalidSubcommand,
             fmt::format("unrecognized subcommand '{}'", argv_[k]));
      }
      finalize_node(*sub, globals_of(*target));
      target = sub;
      path += " " + sub->name;
    }
    throw ParseError(ParseErrorKind::DisplayHelp, render_help(*target, path, true));
  }

  // Checks each level and builds its matches; the first failure ends the parse. The order decides
  // which error a user sees: help for an empty command, conflicts, a missing subcommand, missing
  // required arguments, then requirements between arguments.
  ArgMatches finish() {
    std::vector<ArgMatches> built;
    built.reserve(levels_.size());
    for (std::size_t k = 0; k < levels_.size(); ++k) {
      // Makes fail() show the usage of this level rather than the deepest one.
      checking_ = k;
      const Level& lvl = levels_[k];
      bool is_leaf = k + 1 == levels_.size();
      bool has_sub = !is_leaf;
      const Command& cmd = *lvl.cmd;

      if (cmd.arg_required_else_help && !lvl.any_given && !has_sub) {
        throw ParseError(ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand,
                         render_help(cmd, lvl.bin_path, false));
      }

      // Finds what the user typed, at this level or as a global. Environment and default values
      // are not included, so they cannot cause a conflict.
      auto explicitly = [&](const std::string& id) -> const MatchedArg* {
        if (auto it = lvl.given.find(id); it != lvl.given.end()) return &it->second;
        if (auto it = globals_.find(id); it != globals_.end()) return &it->second;
        return nullptr;
      };
      // Each argument's own list is checked, so declaring a conflict on one of the two is enough.
      for (const auto& a : cmd.args) {
        if (!explicitly(a.id)) continue;
        for (const auto& other_id : a.conflicts_with) {
          const Arg* other = cmd.find_arg(other_id);
          if (other && explicitly(other_id)) {
            fail(ParseErrorKind::ArgumentConflict,
                 fmt::format("the argument '{}' cannot be used with '{}'", arg_display(a),
                             arg_display(*other)));
          }
        }
      }

      if (cmd.subcommand_required && !has_sub) {
        std::vector<std::string> names;
        for (const auto& s : cmd.subcommands) {
          if (!s.hidden) names.push_back(s.name);
        }
        fail(ParseErrorKind::MissingSubcommand,
             fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                         lvl.bin_path, fmt::join(names, ", ")));
      }

      ArgMatches m;
      std::vector<std::string> missing;
      // The first source that applies wins: the command line, then the environment, then the
      // default. A required argument is reported before its default is considered, so a default
      // does not satisfy it.
      for (const auto& a : cmd.args) {
        if (a.action == ArgAction::Help || a.action == ArgAction::Version) continue;
        if (const MatchedArg* given = explicitly(a.id)) {
          // Copied rather than moved, because other levels may read the same global entry.
          m.set(a.id, *given);
          continue;
        }
        if (a.env) {
          // A variable that is not valid UTF-8 is treated as unset. A valid one goes through the
          // same splitting and checks as typed text, whereas defaults are stored as declared.
          if (const char* v = std::getenv(a.env->c_str()); v && util::is_valid_utf8(v)) {
            MatchedArg from_env;
            from_env.source = ValueSource::EnvVariable;
            add_values(a, from_env, v);
            m.set(a.id, std::move(from_env));
            continue;
          }
        }
        if (a.required) {
          missing.push_back(arg_display(a));
          continue;
        }
        if (!a.default_values.empty()) {
          MatchedArg def;
          def.source = ValueSource::Default;
          def.values = a.default_values;
          m.set(a.id, std::move(def));
        }
      }
      // Done after the entries exist, so that values from all three sources get their kind.
      for (const auto& a : cmd.args) {
        if (m.contains(a.id) && a.takes_fixed_values()) m.entry(a.id).kind = ValueKind::Fixed;
      }
      // Reported after the loop so that one message lists all the missing arguments.
      if (!missing.empty()) {
        fail(ParseErrorKind::MissingRequiredArgument,
             fmt::format("the following required arguments were not provided:\n  {}",
                         fmt::join(missing, "\n  ")));
      }
      for (const auto& a : cmd.args) {
        // Requirements are triggered only by arguments typed on the command line, though a value
        // from the environment can satisfy one.
        if (!m.contains(a.id) || m.value_source(a.id) != ValueSource::CommandLine) continue;
        for (const auto& req : a.requires_args) {
          // A default (a flag's implicit "false" included) does not satisfy a
          // requirement: the other argument must be given.
          if (!m.contains(req) || m.value_source(req) == ValueSource::Default) {
            const Arg* other = cmd.find_arg(req);
            fail(ParseErrorKind::MissingRequiredArgument,
                 fmt::format("the following required arguments were not provided:\n  {}",
                             other ? arg_display(*other) : req));
          }
        }
      }
      built.push_back(std::move(m));
    }
    // Folds from the deepest level up, so each level already holds its own subcommand when it is
    // moved into its parent. With three levels, 2 goes into 1, then 1 into 0. The name stored is
    // the command's own, even if find_subcommand accepted another spelling.
    for (std::size_t k = built.size(); k-- > 1;) {
      built[k - 1].set_subcommand(levels_[k].cmd->name, std::move(built[k]));
    }
    return std::move(built.front());
  }

  const std::vector<std::string>& argv_;
  std::vector<Level> levels_;
  std::map<std::string, MatchedArg> globals_;
  std::size_t i_ = 1;
  std::optional<std::size_t> checking_;
};

}  // namespace

// Takes the tree by value because finalizing changes it; that copy and argv both outlive the
// temporary parser.
ArgMatches parse(Command root, const std::vector<std::string>& argv) {
  return Parser(root, argv).run();
}

ParseError usage_error(ParseErrorKind kind, const std::string& message) {
  return ParseError(kind, error_text(message, {}));
}

// An empty path gives the root itself, and the first name without a match ends the walk with null.
const Command* find_command(const Command& root, const std::vector<std::string>& path) {
  const Command* cmd = &root;
  for (const auto& name : path) {
    cmd = cmd->find_subcommand(name);
    if (!cmd) return nullptr;
  }
  return cmd;
}

}  // namespace vorn::cli
