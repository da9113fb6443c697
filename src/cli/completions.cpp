/*
 * Turns a command tree into a tab-completion script for bash, zsh, fish, elvish or PowerShell. The
 * tree is first flattened into one Model, whose nodes, value sets and listings refer to each other
 * by their index, and the chosen shell's generator then writes that model as tables in its own
 * syntax. The tables are joined to embedded shell code that holds the logic, so the C++ side only
 * supplies data and fills in placeholders. Table layouts, the "node word" keys and the kind codes
 * are therefore a contract with those embedded texts: a change on one side needs the same change
 * on the other.
 */
#include "cli/completions.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/embedded_text.hpp"
#include "util/shell_quote.hpp"

// The shells' own code of the scripts, kept as files in completion_scripts/.
VORN_EMBED_TEXT(vorn_completion_walker_sh, VORN_COMPLETION_WALKER_SH);
VORN_EMBED_TEXT(vorn_completion_glue_bash, VORN_COMPLETION_GLUE_BASH);
VORN_EMBED_TEXT(vorn_completion_glue_zsh, VORN_COMPLETION_GLUE_ZSH);
VORN_EMBED_TEXT(vorn_completion_walker_fish, VORN_COMPLETION_WALKER_FISH);
VORN_EMBED_TEXT(vorn_completion_glue_fish, VORN_COMPLETION_GLUE_FISH);
VORN_EMBED_TEXT(vorn_completion_walker_elv, VORN_COMPLETION_WALKER_ELV);
VORN_EMBED_TEXT(vorn_completion_walker_ps1, VORN_COMPLETION_WALKER_PS1);

namespace vorn::cli {

// Recurses only into subcommands that are not hidden, so a hidden command takes its whole subtree
// with it. The hidden flag of the command passed in is not looked at, and hidden arguments stay
// because args is copied whole. Fields not assigned here, among them aliases and finalized, keep
// what the constructor gives them; a new Command field that the copy should carry must be added
// here.
Command visible_command_tree(const Command& cmd) {
  Command out(cmd.name);
  out.about = cmd.about;
  out.version = cmd.version;
  out.args = cmd.args;
  for (const auto& sub : cmd.subcommands) {
    if (!sub.hidden) out.subcommands.push_back(visible_command_tree(sub));
  }
  out.subcommand_required = cmd.subcommand_required;
  out.args_conflicts_with_subcommands = cmd.args_conflicts_with_subcommands;
  return out;
}

namespace {

// The tree flattened into what a completion script needs: numbered commands
// (the root is 0, then depth first in tree order), each with the words that
// lead to its subcommands, its options that take values, its positionals and
// the words it offers.

// Stands for "any number of values" in the scripts: every shell compares it
// as an ordinary number.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint32_t>::max();

// What one option or positional accepts. Options use allow_hyphen and positionals use trailing;
// the generators write just one of the two into the third or fourth place of a table row.
struct ValueSpec {
  std::uint64_t min = 0;
  // 0 marks a plain flag, which never gets into Node::value_options; kUnbounded means no upper
  // limit.
  std::uint64_t max = 0;
  bool allow_hyphen = false;  // options: a value may start with "-"
  bool trailing = false;      // positionals: takes every later word
  // "" nothing to offer, "f" file names, "l" and a number the values of a
  // listing, else the number of a value set.
  std::string kind;

  // option_rows merges options by this comparison. Being defaulted, it takes in any new field, so
  // options that differ only there get rows of their own.
  bool operator==(const ValueSpec&) const = default;
};

struct Offer {
  std::string word;
  std::string description;

  // Lets value_set compare whole lists: two sets are the same only if words, descriptions and
  // order all agree.
  bool operator==(const Offer&) const = default;
};

struct Node {
  // Holds aliases and hidden subcommands too, so several words may lead to the same node index.
  std::vector<std::pair<std::string, std::size_t>> children;     // word, node
  // Includes hidden options and hidden aliases, since a typed-out spelling must still be known to
  // take a value.
  std::vector<std::pair<std::string, ValueSpec>> value_options;  // spelling, spec
  // The place in this list is the index used in the table keys, so its order must stay that of the
  // arguments.
  std::vector<ValueSpec> positionals;
  std::vector<Offer> subcommands;
  std::vector<Offer> options;
};

// A listing: the program's words, and the variables it runs with.
struct Listing {
  // Without the program itself, which each generator puts in front.
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> env;

  bool operator==(const Listing&) const = default;
};

// The place of an element in these vectors is its number in the script, so nothing may be
// reordered or removed once numbers have been handed out.
struct Model {
  std::vector<Node> nodes;
  std::vector<std::vector<Offer>> value_sets;
  std::vector<Listing> listings;
};

// One line of help text: descriptions are shown on one row, and fish splits
// its candidates at tabs.
std::string one_line(const std::optional<std::string>& text) {
  if (!text) return {};
  std::string out;
  for (char c : *text) {
    bool space = c == '\n' || c == '\r' || c == '\t';
    if (space) {
      // A run of breaks and tabs becomes one space and leading ones vanish, but real spaces are
      // kept as they are: "a\n\tb" gives "a b", while "a\n b" gives "a" and "b" with two spaces
      // between.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      // The cast in the test keeps the bytes of UTF-8 text: where char is signed they are negative
      // and would otherwise be dropped along with the control characters.
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Walks the tree once and collects nodes, value sets and listings as it goes. A builder is good
// for one build, because the finished model is moved out of it.
class ModelBuilder {
 public:
  Model build(const Command& root) {
    add(root, false);
    return std::move(model_);
  }

 private:
  // Everything below a hidden command counts as hidden: a typed-out hidden
  // command still completes its own arguments, but offers no subcommands.
  std::size_t add(const Command& cmd, bool hidden_above) {
    bool hidden = hidden_above || cmd.hidden;
    // The slot is taken before the children are added, which gives parents lower numbers than
    // their descendants. A root with subcommands a (which has x) and b is numbered root 0, a 1, x
    // 2, b 3.
    std::size_t id = model_.nodes.size();
    model_.nodes.emplace_back();
    // Filled as a local and stored at the end: the recursion below grows model_.nodes, and a
    // reference into that vector could be left dangling.
    Node node;
    for (const auto& a : cmd.args) {
      ValueSpec spec = value_spec(a);
      if (a.is_positional()) {
        // Hidden positionals are added as well; skipping one would shift the index of those after
        // it.
        node.positionals.push_back(spec);
        continue;
      }
      // Two lists are kept: shown is what may be offered, spellings adds the hidden aliases and is
      // what the walker must recognise.
      std::vector<std::string> shown;
      if (a.long_name) shown.push_back("--" + *a.long_name);
      for (const auto& alias : a.aliases) shown.push_back("--" + alias);
      if (a.short_name) shown.push_back(std::string("-") + *a.short_name);
      std::vector<std::string> spellings = shown;
      for (const auto& alias : a.hidden_aliases) spellings.push_back("--" + alias);
      if (spec.max > 0) {
        for (const auto& s : spellings) node.value_options.emplace_back(s, spec);
      }
      // A hidden option loses only its offers; its entries in value_options above remain.
      if (!a.hidden) {
        for (const auto& s : shown) node.options.push_back({s, one_line(a.help)});
      }
    }
    for (const auto& sub : cmd.subcommands) {
      std::size_t child = add(sub, hidden);
      node.children.emplace_back(sub.name, child);
      for (const auto& alias : sub.aliases) node.children.emplace_back(alias, child);
      // Only the main name is offered, not the aliases. The local hidden flag also covers the
      // commands above, so nothing below a hidden command is offered.
      if (!hidden && !sub.hidden) node.subcommands.push_back({sub.name, one_line(sub.about)});
    }
    model_.nodes[id] = std::move(node);
    return id;
  }

  // Picks one source of values, in a fixed order: possible values first, then a listing by the
  // program, then file names. If none applies, kind stays empty and nothing is offered.
  ValueSpec value_spec(const Arg& a) {
    ValueSpec spec;
    ValueRange range = a.value_range();
    spec.min = range.min;
    // A missing maximum and one above the limit both end as kUnbounded: 5000000000 becomes
    // 4294967295.
    spec.max = range.max ? std::min<std::uint64_t>(*range.max, kUnbounded) : kUnbounded;
    spec.allow_hyphen = a.allow_hyphen_values;
    spec.trailing = a.trailing_var_arg;
    // a hidden positional is walked but offers nothing
    if (spec.max == 0 || (a.is_positional() && a.hidden)) return spec;
    std::vector<Offer> values;
    // If the possible values are hidden as a whole or one by one, the list stays empty and the
    // choice falls through to a listing or file names.
    if (!a.hide_possible_values) {
      for (const auto& pv : a.value_parser.possible_values) {
        if (!pv.hidden) values.push_back({pv.name, one_line(pv.help)});
      }
    }
    if (!values.empty()) {
      spec.kind = std::to_string(value_set(std::move(values)));
    } else if (!a.completed_from.empty()) {
      // The letter keeps listing numbers apart from value set numbers: "l0" is the first listing,
      // "0" the first value set.
      spec.kind = "l" + std::to_string(listing({a.completed_from, a.completed_with}));
    } else if (a.value_parser.type == ValueType::Path || a.completes_files) {
      spec.kind = "f";
    }
    return spec;
  }

  // Returns the number of an equal listing if there is one, else appends it. Arguments listed by
  // the same words and variables thus share one table entry.
  std::size_t listing(Listing wanted) {
    auto& all = model_.listings;
    auto it = std::find(all.begin(), all.end(), wanted);
    if (it != all.end()) return static_cast<std::size_t>(it - all.begin());
    all.push_back(std::move(wanted));
    return all.size() - 1;
  }

  // Works like listing: arguments with identical offers share one set, which keeps the script
  // short.
  std::size_t value_set(std::vector<Offer> values) {
    auto& sets = model_.value_sets;
    auto it = std::find(sets.begin(), sets.end(), values);
    if (it != sets.end()) return static_cast<std::size_t>(it - sets.begin());
    sets.push_back(std::move(values));
    return sets.size() - 1;
  }

  Model model_;
};

// Options that take values grouped by their spec, in order of first
// appearance, each with its "node spelling" keys: one table row for each ValueSpec.
std::vector<std::pair<ValueSpec, std::vector<std::string>>> option_rows(const Model& m) {
  // The search is linear, which keeps the rows in order of first appearance. If --color has the
  // same spec in nodes 0 and 2, both end in one row with the keys "0 --color" and "2 --color".
  std::vector<std::pair<ValueSpec, std::vector<std::string>>> rows;
  for (std::size_t n = 0; n < m.nodes.size(); ++n) {
    for (const auto& [spelling, spec] : m.nodes[n].value_options) {
      auto it =
          std::find_if(rows.begin(), rows.end(), [&s = spec](const auto& r) { return r.first == s; });
      if (it == rows.end()) {
        rows.emplace_back(spec, std::vector<std::string>{});
        // emplace_back may have moved the rows, so the iterator must be taken afresh before it is
        // used.
        it = rows.end() - 1;
      }
      it->second.push_back(fmt::format("{} {}", n, spelling));
    }
  }
  return rows;
}

// Shell function names are built from the program name.
std::string identifier(std::string_view program) {
  // Works byte by byte on ASCII ranges, whatever the locale: "my-tool.2" becomes "my_tool_2", and
  // a two-byte UTF-8 letter becomes two underscores. A leading digit is kept, which is fine
  // because callers put an underscore in front.
  std::string out;
  for (char c : program) {
    bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += word ? c : '_';
  }
  return out;
}

// The search goes on after the inserted text, so a replacement that contains the placeholder is
// not expanded again. The text searched for must not be empty, since it would match at every
// position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

std::string flag(bool v) {
  return v ? "1" : "0";
}

// ---------------------------------------------------------------------------
// bash and zsh share the walker and the tables; only the offers (zsh keeps
// descriptions) and the glue to the shell's completion system differ. Words
// and case patterns are single-quoted (util::shell_quote): nothing inside is
// special to either shell.

const std::string_view kShWalker =
    embedded_text(vorn_completion_walker_sh, vorn_completion_walker_sh_end);

// Writes a shell function that looks up its first argument in a case statement. Keys are quoted
// here, but bodies go in as shell code, so callers must quote any data inside them. With
// fail_otherwise an unknown key returns 1, which tells the caller that there is no entry; without
// it an unknown key just does nothing.
std::string sh_case_function(
    std::string_view name, std::string_view comment,
    const std::vector<std::pair<std::vector<std::string>, std::string>>& arms,
    bool fail_otherwise) {
  std::string out = fmt::format("\n# {}\n{}() {{\n  case $1 in\n", comment, name);
  for (const auto& [keys, body] : arms) {
    // long pattern lists go on continued lines, a few patterns each
    std::string patterns;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Patterns 0 to 5 share the first line, and the seventh, index 6, starts a continued one.
      if (i > 0) patterns += i % 6 == 0 ? "|\\\n    " : "|";
      patterns += util::shell_quote(keys[i]);
    }
    out += fmt::format("    {}) {} ;;\n", patterns, body);
  }
  // Has to come last, because a case statement runs the first arm that matches.
  if (fail_otherwise) out += "    *) return 1 ;;\n";
  return out + "  esac\n}\n";
}

// Builds one call of the offer function with all words as arguments. The prefix is inserted as
// shell code, either '' or "$2", so that it can be expanded when the script runs.
std::string sh_offers(std::string_view p, const std::vector<Offer>& offers, bool descriptions,
                      std::string_view prefix) {
  std::string out = fmt::format("{}_offer {}", p, prefix);
  for (const auto& o : offers) {
    out += " " + util::shell_quote(o.word);
    // Passed even when empty, so that words and descriptions stay in pairs.
    if (descriptions) out += " " + util::shell_quote(o.description);
  }
  return out;
}

// Each table becomes a function. The child, option and positional functions hand back their result
// by setting variables named after the prefix p, while the others call the offer function.
std::string sh_tables(const Model& m, std::string_view p, bool descriptions,
                      std::string_view program) {
  using Arms = std::vector<std::pair<std::vector<std::string>, std::string>>;
  std::string out;

  Arms children;
  for (std::size_t n = 0; n < m.nodes.size(); ++n) {
    for (const auto& [word, child] : m.nodes[n].children) {
      // For node 0, word add and child 3, the arm matches '0 add' and sets the node variable to 3.
      children.push_back({{fmt::format("{} {}", n, word)}, fmt::format("{}_node={}", p, child)});
    }
  }
  out += sh_case_function(fmt::format("{}_child", p),
                          "The command a subcommand word leads to, by \"command word\".", children,
                          true);

  Arms options;
  // Grouped rows give one arm with many patterns, instead of repeating the same assignments for
  // each spelling.
  for (const auto& [spec, keys] : option_rows(m)) {
    options.push_back(
        {keys, fmt::format("{0}_vmin={1} {0}_vmax={2} {0}_vhy={3} {0}_vkind={4}", p, spec.min,
                           spec.max, flag(spec.allow_hyphen), util::shell_quote(spec.kind))});
  }
  out += sh_case_function(fmt::format("{}_option", p),
                          "What an option takes, by \"command spelling\"; flags are not listed.",
                          options, true);

  Arms positionals;
  for (std::size_t n = 0; n < m.nodes.size(); ++n) {
    const auto& list = m.nodes[n].positionals;
    for (std::size_t k = 0; k < list.size(); ++k) {
      const auto& spec = list[k];
      positionals.push_back(
          {{fmt::format("{} {}", n, k)},
           fmt::format("{0}_vmin={1} {0}_vmax={2} {0}_vtrail={3} {0}_vkind={4}", p, spec.min,
                       spec.max, flag(spec.trailing), util::shell_quote(spec.kind))});
    }
  }
  out += sh_case_function(fmt::format("{}_positional", p),
                          "What a positional takes, by \"command index\".", positionals, true);

  // Commands with nothing to offer get no arm; the lookup then does nothing, which is why these
  // functions do not fail on an unknown key.
  Arms subcommands, option_offers;
  for (std::size_t n = 0; n < m.nodes.size(); ++n) {
    const auto& node = m.nodes[n];
    if (!node.subcommands.empty()) {
      subcommands.push_back(
          {{std::to_string(n)}, sh_offers(p, node.subcommands, descriptions, "''")});
    }
    if (!node.options.empty()) {
      option_offers.push_back(
          {{std::to_string(n)}, sh_offers(p, node.options, descriptions, "''")});
    }
  }
  out += sh_case_function(fmt::format("{}_subcommands", p), "The subcommands a command offers.",
                          subcommands, false);
  out += sh_case_function(fmt::format("{}_options", p), "The options a command offers.",
                          option_offers, false);

  Arms values;
  for (std::size_t k = 0; k < m.value_sets.size(); ++k) {
    values.push_back({{std::to_string(k)}, sh_offers(p, m.value_sets[k], descriptions, "\"$2\"")});
  }
  out +=
      sh_case_function(fmt::format("{}_values", p),
                       "The possible values of a value set; $2 goes before each.", values, false);

  Arms listed;
  for (std::size_t k = 0; k < m.listings.size(); ++k) {
    std::string run;
    // The variables are written as assignments in front of the command. The name stays unquoted,
    // because the shell would not see a quoted one as an assignment, so it must be a valid
    // variable name.
    for (const auto& [name, value] : m.listings[k].env) run += name + "=" + util::shell_quote(value) + " ";
    // The command builtin bypasses a shell function or alias with the program's name.
    run += "command " + util::shell_quote(program);
    for (const auto& word : m.listings[k].words) run += " " + util::shell_quote(word);
    // The program's output is expected as value, tab, note, and lines without a note are skipped.
    // The loop reads from a process substitution rather than a pipe, so it runs in the current
    // shell and what the offer function stores is not lost in a subshell. Errors are dropped and
    // input is empty, so the program can neither disturb the prompt nor wait for the terminal.
    listed.push_back(
        {{std::to_string(k)},
         fmt::format("local value note; while IFS=$'\\t' read -r value note; do [[ -n $note ]] && {}_offer \"$2\" "
                     "\"$value\"{}; done < <({} 2>/dev/null </dev/null)",
                     p, descriptions ? " \"$note\"" : "", run)});
  }
  out += sh_case_function(fmt::format("{}_listed", p),
                          "The values the program lists, by listing; $2 goes before each.", listed,
                          false);
  return out;
}

// Local options go in first, so an @P@ inside them would be filled as well. zsh passes a line that
// resets its options within the function, so the user's settings do not change how the code runs;
// bash passes nothing.
std::string sh_walker(std::string_view p, std::string_view local_options) {
  std::string text(kShWalker);
  replace_all(text, "@LOCAL_OPTIONS@", local_options);
  replace_all(text, "@P@", p);
  return text;
}

const std::string_view kBashGlue =
    embedded_text(vorn_completion_glue_bash, vorn_completion_glue_bash_end);

const std::string_view kZshGlue =
    embedded_text(vorn_completion_glue_zsh, vorn_completion_glue_zsh_end);

// The program name is inserted last, so a name that happens to contain @P@ is left as it is.
std::string sh_glue(std::string_view glue, std::string_view p, std::string_view program) {
  std::string text(glue);
  replace_all(text, "@P@", p);
  replace_all(text, "@PROGRAM@", util::shell_quote(program));
  return text;
}

// Descriptions are switched off, so the offers in the tables are plain words.
std::string bash_script(const Model& m, std::string_view program) {
  std::string p = "_" + identifier(program);
  return fmt::format("# bash completion for {}, generated from its command tree.\n", program) +
         sh_walker(p, "") + sh_tables(m, p, false, program) + sh_glue(kBashGlue, p, program);
}

std::string zsh_script(const Model& m, std::string_view program) {
  std::string p = "_" + identifier(program);
  // zsh's completion system looks for the #compdef tag on the first line of a file, so nothing may
  // be written before it.
  return fmt::format("#compdef {}\n# zsh completion for {}, generated from its command tree.\n",
                     program, program) +
         sh_walker(p, "  emulate -L zsh\n") + sh_tables(m, p, true, program) +
         sh_glue(kZshGlue, p, program);
}

// ---------------------------------------------------------------------------
// fish

// Inside fish's single quotes only the backslash and the quote are special.
std::string fish_quote(std::string_view s) {
  // For example, it's becomes 'it\'s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

const std::string_view kFishWalker =
    embedded_text(vorn_completion_walker_fish, vorn_completion_walker_fish_end);

const std::string_view kFishGlue =
    embedded_text(vorn_completion_glue_fish, vorn_completion_glue_fish_end);

// The kind is the last of four fields separated by spaces; an empty one would leave nothing to
// read there, so "0 1 0 -" is written instead.
std::string fish_kind(const std::string& kind) {
  return kind.empty() ? "-" : kind;
}

// Each item is quoted, so a key such as "0 add" stays one list element. Without items the variable
// is still set, to an empty list.
std::string fish_list(std::string_view name, const std::vector<std::string>& items) {
  std::string out = fmt::format("set -g {}", name);
  for (const auto& item : items) out += " " + fish_quote(item);
  return out + "\n";
}

// Takes pointers to the offers to avoid copying them, so the model must outlive the arms. The keys
// are written unquoted and must be plain numbers.
std::string fish_offer_function(
    std::string_view name, std::string_view comment, std::string_view p,
    const std::vector<std::pair<std::string, const std::vector<Offer>*>>& arms,
    std::string_view prefix) {
  std::string out = fmt::format("\n# {}\nfunction {}\n    switch $argv[1]\n", comment, name);
  for (const auto& [key, offers] : arms) {
    out += fmt::format("        case {}\n            {}_offer {}", key, p, prefix);
    for (const auto& o : *offers) out += " " + fish_quote(o.word) + " " + fish_quote(o.description);
    out += "\n";
  }
  return out + "    end\nend\n";
}

std::string fish_script(const Model& m, std::string_view program) {
  std::string p = "__" + identifier(program);
  std::string out =
      fmt::format("# fish completion for {}, generated from its command tree.\n", program);

  // fish has no maps, so each table is a pair of lists in which a key and its value have the same
  // position. Both lists of a pair must be pushed to together.
  std::vector<std::string> child_keys, child_nodes, option_keys, option_specs, positional_keys,
      positional_specs;
  for (std::size_t n = 0; n < m.nodes.size(); ++n) {
    const Node& node = m.nodes[n];
    for (const auto& [word, child] : node.children) {
      child_keys.push_back(fmt::format("{} {}", n, word));
      child_nodes.push_back(std::to_string(child));
    }
    // Not grouped by option_rows as in the sh tables: each spelling needs an entry of its own in
    // both lists.
    for (const auto& [spelling, spec] : node.value_options) {
      option_keys.push_back(fmt::format("{} {}", n, spelling));
      option_specs.push_back(fmt::format("{} {} {} {}", spec.min, spec.max, flag(spec.allow_hyphen),
                                         fish_kind(spec.kind)));
    }
    for (std::size_t k = 0; k < node.positionals.size(); ++k) {
      const auto& spec = node.positionals[k];
      positional_keys.push_back(fmt::format("{} {}", n, k));
      positional_specs.push_back(fmt::format("{} {} {} {}", spec.min, spec.max, flag(spec.trailing),
                                             fish_kind(spec.kind)));
    }
  }
  out += "\n# Subcommand words by \"command word\", and the commands they lead to.\n";
  out += fish_list(p + "_child_keys", child_keys) + fish_list(p + "_child_nodes", child_nodes);
  out += "# Options that take values by \"command spelling\", and what they take:\n";
  out += "# \"min max hyphen-values kind\" (kind: - nothing, f files, else a value set).\n";
  out += fish_list(p + "_option_keys", option_keys) + fish_list(p + "_option_specs", option_specs);
  out += "# Positionals by \"command index\": \"min max trailing kind\".\n";
  out += fish_list(p + "_positional_keys", positional_keys) +
         fish_list(p + "_positional_specs", positional_specs);

  std::vector<std::pair<std::string, const std::vector<Offer>*>> subcommands, options, values;
  for (std::size_t n = 0; n < m.nodes.size(); ++n) {
    if (!m.nodes[n].subcommands.empty())
      subcommands.push_back({std::to_string(n), &m.nodes[n].subcommands});
    if (!m.nodes[n].options.empty()) options.push_back({std::to_string(n), &m.nodes[n].options});
  }
  for (std::size_t k = 0; k < m.value_sets.size(); ++k)
    values.push_back({std::to_string(k), &m.value_sets[k]});
  out += fish_offer_function(p + "_subcommands", "The subcommands a command offers.", p,
                             subcommands, "''");
  out += fish_offer_function(p + "_options", "The options a command offers.", p, options, "''");
  out += fish_offer_function(p + "_values",
                             "The possible values of a value set, after prefix $argv[2].", p,
                             values, "$argv[2]");

  out += "\n# The values the program lists, by listing, after prefix $argv[2].\nfunction " + p +
         "_listed\n    switch $argv[1]\n";
  for (std::size_t k = 0; k < m.listings.size(); ++k) {
    // Running through env lets each variable be passed as one quoted NAME=value word, and makes
    // sure the program itself runs and not a fish function of the same name.
    std::string run = "env";
    for (const auto& [name, value] : m.listings[k].env) run += " " + fish_quote(name + "=" + value);
    run += " " + fish_quote(program);
    for (const auto& word : m.listings[k].words) run += " " + fish_quote(word);
    // Splits at the first tab only, so later tabs stay in the note, and skips lines without a tab.
    // What is printed is prefix and value, a tab and the note, which is how fish takes a candidate
    // with its description.
    out += fmt::format(
        "        case {}\n"
        "            for line in ({} 2>/dev/null </dev/null)\n"
        "                set -l parts (string split -m 1 \\t -- $line)\n"
        "                set -q parts[2]; and printf '%s%s\\t%s\\n' $argv[2] $parts[1] $parts[2]\n"
        "            end\n",
        k, run);
  }
  out += "    end\nend\n";

  // Placeholders are filled in the embedded code alone; the tables are kept out of it, so a word
  // that looks like a placeholder is not altered.
  std::string code = std::string(kFishWalker) + std::string(kFishGlue);
  replace_all(code, "@P@", p);
  replace_all(code, "@PROGRAM@", fish_quote(program));
  return out + code;
}

// ---------------------------------------------------------------------------
// elvish

// Inside elvish's single quotes only the quote is special, written twice.
std::string elvish_quote(std::string_view s) {
  // For example, it's becomes 'it''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string elvish_bool(bool v) {
  return v ? "$true" : "$false";
}

// Gives a list of [word description] pairs, ready to be used as a map value.
std::string elvish_offers(const std::vector<Offer>& offers) {
  std::vector<std::string> items;
  for (const auto& o : offers) {
    items.push_back(fmt::format("[{} {}]", elvish_quote(o.word), elvish_quote(o.description)));
  }
  return fmt::format("[{}]", fmt::join(items, " "));
}

// A map literal, one entry per line.
std::string elvish_map(std::string_view name, std::string_view comment,
                       const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = fmt::format("  # {}\n  var {} = ", comment, name);
  // In elvish [&] is the empty map, while [] would be an empty list.
  if (entries.empty()) return out + "[&]\n";
  out += "[";
  for (const auto& [key, value] : entries) {
    out += fmt::format("\n    &{}={}", elvish_quote(key), value);
  }
  return out + "\n  ]\n";
}

const std::string_view kElvishWalker =
    embedded_text(vorn_completion_walker_elv, vorn_completion_walker_elv_end);

std::string elvish_spec(const ValueSpec& spec, bool trailing_flag) {
  return fmt::format("[{} {} {} {}]", spec.min, spec.max,
                     elvish_bool(trailing_flag ? spec.trailing : spec.allow_hyphen),
                     elvish_quote(spec.kind));
}

std::string elvish_script(const Model& m, std::string_view program) {
  std::vector<std::pair<std::string, std::string>> children, options, positionals, subcommands,
      option_offers, values;
  for (std::size_t n = 0; n < m.nodes.size(); ++n) {
    const Node& node = m.nodes[n];
    for (const auto& [word, child] : node.children) {
      children.emplace_back(fmt::format("{} {}", n, word), elvish_quote(std::to_string(child)));
    }
    for (const auto& [spelling, spec] : node.value_options) {
      options.emplace_back(fmt::format("{} {}", n, spelling), elvish_spec(spec, false));
    }
    for (std::size_t k = 0; k < node.positionals.size(); ++k) {
      positionals.emplace_back(fmt::format("{} {}", n, k), elvish_spec(node.positionals[k], true));
    }
    if (!node.subcommands.empty()) {
      subcommands.emplace_back(std::to_string(n), elvish_offers(node.subcommands));
    }
    if (!node.options.empty()) {
      option_offers.emplace_back(std::to_string(n), elvish_offers(node.options));
    }
  }
  for (std::size_t k = 0; k < m.value_sets.size(); ++k) {
    values.emplace_back(std::to_string(k), elvish_offers(m.value_sets[k]));
  }
  std::string out = fmt::format(
      "# elvish completion for {}, generated from its command tree.\nuse str\n\n", program);
  // Opens a parenthesis and a block that the generated tables do not close; the walker text
  // appended at the end has to close them, and runs in the same scope as the variables declared
  // here.
  out += fmt::format("set edit:completion:arg-completer[{}] = ({{\n", elvish_quote(program));
  out += elvish_map("children", "The command a subcommand word leads to, by \"command word\".",
                    children);
  out += elvish_map("options",
                    "What an option takes, by \"command spelling\": [min max hyphen-values kind] "
                    "(kind: '' nothing, f files, else a value set); flags are not listed.",
                    options);
  out += elvish_map("positionals",
                    "What a positional takes, by \"command index\": [min max trailing kind].",
                    positionals);
  out += elvish_map("subcommands", "The subcommands a command offers.", subcommands);
  out += elvish_map("option-offers", "The options a command offers.", option_offers);
  out += elvish_map("value-sets", "The possible values of each value set.", values);
  std::vector<std::pair<std::string, std::string>> listings;
  for (std::size_t k = 0; k < m.listings.size(); ++k) {
    // The program is the first word, so the list is a complete command line; the variables are
    // kept in a second list, which may be empty.
    std::vector<std::string> words = {elvish_quote(program)}, env;
    for (const auto& word : m.listings[k].words) words.push_back(elvish_quote(word));
    for (const auto& [name, value] : m.listings[k].env) env.push_back(elvish_quote(name + "=" + value));
    listings.emplace_back(std::to_string(k),
                          fmt::format("[[{}] [{}]]", fmt::join(words, " "), fmt::join(env, " ")));
  }
  out += elvish_map("listings",
                    "What the program is run with to list values, by listing: [words variables].",
                    listings);
  return out + std::string(kElvishWalker);
}

// ---------------------------------------------------------------------------
// PowerShell

// The code points of UTF-8 text; a byte that starts no valid sequence stands
// for itself as U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length of the sequence; 0 means that the byte cannot start one, as
    // with a continuation byte.
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    // A sequence cut off by the end of the text is invalid, and this check also keeps the loop
    // below from reading past the end.
    bool valid = n != 0 && i + n <= s.size();
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; valid && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      valid = (b & 0xC0) == 0x80;
      // Each further byte adds six bits. For C3 A9 the value starts as 0x03, and (0x03 << 6) |
      // 0x29 gives 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    out.push_back(valid ? cp : U'\uFFFD');
    // After an invalid start just one byte is skipped, so a valid character right behind it is
    // still found.
    i += valid ? n : 1;
  }
  return out;
}

// A PowerShell string expression made of ASCII only: Windows PowerShell reads
// a script without byte-order mark in the ANSI code page, and several
// typographic quotes end a single-quoted string there. Other characters are
// added as [char] values.
std::string ps_quote(std::string_view s) {
  // Collects runs of printable ASCII as quoted strings and other characters as separate parts,
  // then joins them with plus signs: "a" followed by U+00E9 becomes ('a' + [char]0x00E9).
  std::vector<std::string> parts;
  std::string run;
  bool in_run = false;
  for (char32_t cp : code_points(s)) {
    if (cp >= 0x20 && cp < 0x7f) {
      if (!in_run) run = "'";
      in_run = true;
      if (cp == U'\'') run += '\'';
      run += static_cast<char>(cp);
      continue;
    }
    if (in_run) parts.push_back(run + "'");
    in_run = false;
    // PowerShell's plus goes by the type of its left operand, so the sum must start with a string;
    // otherwise two [char] values in a row would not be joined as text.
    if (parts.empty()) parts.push_back("''");
    // A [char] holds one UTF-16 unit, so code points above 0xFFFF need ConvertFromUtf32, which
    // returns the surrogate pair as a string.
    parts.push_back(cp <= 0xFFFF ? fmt::format("[char]0x{:04X}", static_cast<std::uint32_t>(cp))
                                 : fmt::format("[char]::ConvertFromUtf32(0x{:X})",
                                               static_cast<std::uint32_t>(cp)));
  }
  if (in_run) parts.push_back(run + "'");
  if (parts.empty()) return "''";
  if (parts.size() == 1) return parts.front();
  // The parentheses are needed because the comma binds tighter than plus in PowerShell, and these
  // expressions are used as cells of comma-separated rows.
  return fmt::format("({})", fmt::join(parts, " + "));
}

// PowerShell unrolls the array on each line inside @( ), so the result is one flat list, not a
// list of rows. Its reader can tell rows apart only by their width, so all rows of a table must
// have the same number of cells.
std::string ps_table(std::string_view name, std::string_view comment,
                     const std::vector<std::vector<std::string>>& rows) {
  std::string out = fmt::format("\n    # {}\n    ${} = @(", comment, name);
  for (const auto& row : rows) out += fmt::format("\n        {}", fmt::join(row, ", "));
  return out + (rows.empty() ? ")\n" : "\n    )\n");
}

// One row for each offer, with the key repeated. No offers means no rows, so empty lists need no
// check at the call.
std::vector<std::vector<std::string>> ps_offer_rows(std::size_t key,
                                                    const std::vector<Offer>& offers) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& o : offers) {
    rows.push_back({ps_quote(std::to_string(key)), ps_quote(o.word), ps_quote(o.description)});
  }
  return rows;
}

const std::string_view kPowerShellWalker =
    embedded_text(vorn_completion_walker_ps1, vorn_completion_walker_ps1_end);

// Always five cells: key, min, max, flag, kind. As in elvish_spec, trailing_flag selects which of
// the two flags is written.
std::vector<std::string> ps_spec(std::string key, const ValueSpec& spec, bool trailing_flag) {
  return {ps_quote(key), std::to_string(spec.min), std::to_string(spec.max),
          flag(trailing_flag ? spec.trailing : spec.allow_hyphen), ps_quote(spec.kind)};
}

std::string powershell_script(const Model& m, std::string_view program) {
  std::vector<std::vector<std::string>> children, options, positionals, subcommands, option_offers,
      values;
  for (std::size_t n = 0; n < m.nodes.size(); ++n) {
    const Node& node = m.nodes[n];
    for (const auto& [word, child] : node.children) {
      children.push_back(
          {ps_quote(fmt::format("{} {}", n, word)), ps_quote(std::to_string(child))});
    }
    for (const auto& [spelling, spec] : node.value_options) {
      options.push_back(ps_spec(fmt::format("{} {}", n, spelling), spec, false));
    }
    for (std::size_t k = 0; k < node.positionals.size(); ++k) {
      positionals.push_back(ps_spec(fmt::format("{} {}", n, k), node.positionals[k], true));
    }
    for (auto& row : ps_offer_rows(n, node.subcommands)) subcommands.push_back(std::move(row));
    for (auto& row : ps_offer_rows(n, node.options)) option_offers.push_back(std::move(row));
  }
  for (std::size_t k = 0; k < m.value_sets.size(); ++k) {
    for (auto& row : ps_offer_rows(k, m.value_sets[k])) values.push_back(std::move(row));
  }
  // The script block opened here is left open by the tables, so the appended walker text must end
  // with its closing brace. The doubled brace is fmt's way of writing a single one.
  std::string out = fmt::format(
      "# PowerShell completion for {}, generated from its command tree.\n"
      "Register-ArgumentCompleter -Native -CommandName {} -ScriptBlock {{\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n",
      program, ps_quote(program));
  out += ps_table("children", "Subcommand words by 'command word', and the command each leads to.",
                  children);
  out += ps_table("options",
                  "Options that take values by 'command spelling': min, max, hyphen values, kind "
                  "('' nothing, 'f' files, else a value set). Flags are not listed.",
                  options);
  out += ps_table("positionals", "Positionals by 'command index': min, max, trailing, kind.",
                  positionals);
  out += ps_table("subcommands", "The subcommands a command offers: command, word, description.",
                  subcommands);
  out += ps_table("optionOffers", "The options a command offers: command, word, description.",
                  option_offers);
  out += ps_table("valueSets", "The possible values of each value set: set, word, description.",
                  values);
  std::vector<std::vector<std::string>> listings;
  for (std::size_t k = 0; k < m.listings.size(); ++k) {
    std::vector<std::string> words = {ps_quote(program)}, env;
    for (const auto& word : m.listings[k].words) words.push_back(ps_quote(word));
    for (const auto& [name, value] : m.listings[k].env) env.push_back(ps_quote(name + "=" + value));
    // Wrapping in @( ) keeps both cells arrays even with a single word or no variables, and so
    // keeps the row at three cells.
    listings.push_back({ps_quote(std::to_string(k)), fmt::format("@({})", fmt::join(words, ", ")),
                        fmt::format("@({})", fmt::join(env, ", "))});
  }
  out += ps_table("listings",
                  "What the program is run with to list values: listing, words, variables.",
                  listings);
  return out + std::string(kPowerShellWalker);
}

}  // namespace

// The entry point: builds the model and hands it to the generator for the shell. The program name
// is used for the registration, for the commands that list values and, in the sh and fish scripts,
// for the function names.
std::string completion_script(CompletionShell shell, const Command& tree,
                              std::string_view program) {
  // The builder reads a finalized tree, so one that is not yet finalized goes through finalize
  // first.
  Model model = ModelBuilder().build(tree.finalized ? tree : finalize(tree));
  switch (shell) {
    case CompletionShell::Bash:
      return bash_script(model, program);
    case CompletionShell::Zsh:
      return zsh_script(model, program);
    case CompletionShell::Fish:
      return fish_script(model, program);
    case CompletionShell::PowerShell:
      return powershell_script(model, program);
    case CompletionShell::Elvish:
      return elvish_script(model, program);
  }
  // Reached only if shell holds none of the values above; the caller then gets an empty script.
  return {};
}

}  // namespace vorn::cli
