#include "cli/completions.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/shell_quote.hpp"

namespace vorn::cli {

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

struct ValueSpec {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
  bool allow_hyphen = false;  // options: a value may start with "-"
  bool trailing = false;      // positionals: takes every later word
  // "" nothing to offer, "f" file names, else the number of a value set.
  std::string kind;

  bool operator==(const ValueSpec&) const = default;
};

struct Offer {
  std::string word;
  std::string description;

  bool operator==(const Offer&) const = default;
};

struct Node {
  std::vector<std::pair<std::string, std::size_t>> children;     // word, node
  std::vector<std::pair<std::string, ValueSpec>> value_options;  // spelling, spec
  std::vector<ValueSpec> positionals;
  std::vector<Offer> subcommands;
  std::vector<Offer> options;
};

struct Model {
  std::vector<Node> nodes;
  std::vector<std::vector<Offer>> value_sets;
};

// One line of help text: descriptions are shown on one row, and fish splits
// its candidates at tabs.
std::string one_line(const std::optional<std::string>& text) {
  if (!text) return {};
  std::string out;
  for (char c : *text) {
    bool space = c == '\n' || c == '\r' || c == '\t';
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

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
    std::size_t id = model_.nodes.size();
    model_.nodes.emplace_back();
    Node node;
    for (const auto& a : cmd.args) {
      ValueSpec spec = value_spec(a);
      if (a.is_positional()) {
        node.positionals.push_back(spec);
        continue;
      }
      std::vector<std::string> shown;
      if (a.long_name) shown.push_back("--" + *a.long_name);
      for (const auto& alias : a.aliases) shown.push_back("--" + alias);
      if (a.short_name) shown.push_back(std::string("-") + *a.short_name);
      std::vector<std::string> spellings = shown;
      for (const auto& alias : a.hidden_aliases) spellings.push_back("--" + alias);
      if (spec.max > 0) {
        for (const auto& s : spellings) node.value_options.emplace_back(s, spec);
      }
      if (!a.hidden) {
        for (const auto& s : shown) node.options.push_back({s, one_line(a.help)});
      }
    }
    for (const auto& sub : cmd.subcommands) {
      std::size_t child = add(sub, hidden);
      node.children.emplace_back(sub.name, child);
      for (const auto& alias : sub.aliases) node.children.emplace_back(alias, child);
      if (!hidden && !sub.hidden) node.subcommands.push_back({sub.name, one_line(sub.about)});
    }
    model_.nodes[id] = std::move(node);
    return id;
  }

  ValueSpec value_spec(const Arg& a) {
    ValueSpec spec;
    ValueRange range = a.value_range();
    spec.min = range.min;
    spec.max = range.max ? std::min<std::uint64_t>(*range.max, kUnbounded) : kUnbounded;
    spec.allow_hyphen = a.allow_hyphen_values;
    spec.trailing = a.trailing_var_arg;
    // a hidden positional is walked but offers nothing
    if (spec.max == 0 || (a.is_positional() && a.hidden)) return spec;
    std::vector<Offer> values;
    if (!a.hide_possible_values) {
      for (const auto& pv : a.value_parser.possible_values) {
        if (!pv.hidden) values.push_back({pv.name, one_line(pv.help)});
      }
    }
    if (!values.empty()) {
      spec.kind = std::to_string(value_set(std::move(values)));
    } else if (a.value_parser.type == ValueType::Path) {
      spec.kind = "f";
    }
    return spec;
  }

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
  std::vector<std::pair<ValueSpec, std::vector<std::string>>> rows;
  for (std::size_t n = 0; n < m.nodes.size(); ++n) {
    for (const auto& [spelling, spec] : m.nodes[n].value_options) {
      auto it =
          std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.first == spec; });
      if (it == rows.end()) {
        rows.emplace_back(spec, std::vector<std::string>{});
        it = rows.end() - 1;
      }
      it->second.push_back(fmt::format("{} {}", n, spelling));
    }
  }
  return rows;
}

// Shell function names are built from the program name.
std::string identifier(std::string_view program) {
  std::string out;
  for (char c : program) {
    bool word =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += word ? c : '_';
  }
  return out;
}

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

constexpr std::string_view kShWalker = R"SH(
# Fills @P@_cands (and @P@_descs) with what fits the word being completed
# ($1), given the words between the program name and it ($2...), which are
# walked the way the parser reads them.
@P@_candidates() {
@LOCAL_OPTIONS@  local cur=$1 w c i node=0 pidx=0 ptaken=0 rest=0 stuck=0
  local pending=0 omin=0 omax=0 ohy=0 okind= otaken=0
  local @P@_node @P@_vmin @P@_vmax @P@_vhy @P@_vtrail @P@_vkind
  @P@_cands=() @P@_descs=() @P@_files=0
  shift
  while (( $# )); do
    w=$1
    shift
    if (( pending )); then
      if [[ $w != -- ]] && { (( ohy )) || [[ $w != -?* ]]; }; then
        otaken=$((otaken + 1))
        (( otaken >= omax )) && pending=0
        continue
      fi
      pending=0
    fi
    if (( rest )); then
      @P@_positional_word || stuck=1
      continue
    fi
    case $w in
      --) rest=1 ;;
      --?*=*) ;;
      --?*)
        @P@_option "$node $w" && @P@_start_option ;;
      -?*)
        i=1
        while (( i < ${#w} )); do
          c=${w:$i:1}
          i=$((i + 1))
          if @P@_option "$node -$c"; then
            # the rest of the word, if any, is the option's value
            (( i == ${#w} )) && @P@_start_option
            break
          fi
        done ;;
      *)
        if (( pidx == 0 && ptaken == 0 )) && @P@_child "$node $w"; then
          node=$@P@_node
        else
          @P@_positional_word || stuck=1
        fi ;;
    esac
  done

  # after a word the parser would reject, nothing fits
  (( stuck )) && return 0
  if (( pending )); then
    if (( otaken < omin )) || [[ $cur != -* ]]; then
      @P@_offer_kind "$okind" ''
      return 0
    fi
  fi
  if (( ! rest )); then
    case $cur in
      --?*=*)
        if @P@_option "$node ${cur%%=*}"; then
          @P@_offer_kind "$@P@_vkind" "${cur%%=*}="
        fi
        return 0 ;;
      -*)
        @P@_options "$node"
        return 0 ;;
    esac
    (( pidx == 0 && ptaken == 0 )) && @P@_subcommands "$node"
  fi
  while @P@_positional "$node $pidx"; do
    if (( ptaken < @P@_vmax )); then
      @P@_offer_kind "$@P@_vkind" ''
      break
    fi
    pidx=$((pidx + 1)) ptaken=0
  done
  return 0
}

# Makes the option just looked up the one whose values come next.
@P@_start_option() {
  pending=1 otaken=0
  omin=$@P@_vmin omax=$@P@_vmax ohy=$@P@_vhy okind=$@P@_vkind
}

# Gives the word to the positional it belongs to.
@P@_positional_word() {
  while @P@_positional "$node $pidx"; do
    if (( ptaken < @P@_vmax )); then
      ptaken=$((ptaken + 1))
      (( @P@_vtrail )) && rest=1
      return 0
    fi
    pidx=$((pidx + 1)) ptaken=0
  done
  return 1
}

@P@_offer_kind() {
  case $1 in
    '') ;;
    f) @P@_files=1 ;;
    *) @P@_values "$1" "$2" ;;
  esac
}
)SH";

std::string sh_case_function(
    std::string_view name, std::string_view comment,
    const std::vector<std::pair<std::vector<std::string>, std::string>>& arms,
    bool fail_otherwise) {
  std::string out = fmt::format("\n# {}\n{}() {{\n  case $1 in\n", comment, name);
  for (const auto& [keys, body] : arms) {
    // long pattern lists go on continued lines, a few patterns each
    std::string patterns;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) patterns += i % 6 == 0 ? "|\\\n    " : "|";
      patterns += util::shell_quote(keys[i]);
    }
    out += fmt::format("    {}) {} ;;\n", patterns, body);
  }
  if (fail_otherwise) out += "    *) return 1 ;;\n";
  return out + "  esac\n}\n";
}

std::string sh_offers(std::string_view p, const std::vector<Offer>& offers, bool descriptions,
                      std::string_view prefix) {
  std::string out = fmt::format("{}_offer {}", p, prefix);
  for (const auto& o : offers) {
    out += " " + util::shell_quote(o.word);
    if (descriptions) out += " " + util::shell_quote(o.description);
  }
  return out;
}

std::string sh_tables(const Model& m, std::string_view p, bool descriptions) {
  using Arms = std::vector<std::pair<std::vector<std::string>, std::string>>;
  std::string out;

  Arms children;
  for (std::size_t n = 0; n < m.nodes.size(); ++n) {
    for (const auto& [word, child] : m.nodes[n].children) {
      children.push_back({{fmt::format("{} {}", n, word)}, fmt::format("{}_node={}", p, child)});
    }
  }
  out += sh_case_function(fmt::format("{}_child", p),
                          "The command a subcommand word leads to, by \"command word\".", children,
                          true);

  Arms options;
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
  return out;
}

std::string sh_walker(std::string_view p, std::string_view local_options) {
  std::string text(kShWalker);
  replace_all(text, "@LOCAL_OPTIONS@", local_options);
  replace_all(text, "@P@", p);
  return text;
}

constexpr std::string_view kBashGlue = R"SH(
@P@_offer() {
  local pre=$1 w
  shift
  for w; do
    @P@_cands+=("$pre$w")
  done
}

@P@() {
  local -a @P@_cands=() @P@_descs=() words=()
  local @P@_files=0 w i touching cur keep breaks
  local line=${COMP_LINE:0:COMP_POINT}
  # readline splits words at ":" and "=" too (a device serial 10.0.0.5:5555,
  # --name=value); glue the pieces back so that the words are walked as
  # typed.
  line=${line#*"${COMP_WORDS[0]}"}
  for (( i = 1; i <= COMP_CWORD; i++ )); do
    w=${COMP_WORDS[i]}
    touching=1
    if [[ $line == [[:space:]]* ]]; then
      touching=0
      line=${line#"${line%%[![:space:]]*}"}
    fi
    line=${line#"$w"}
    if (( touching && ${#words[@]} )) && [[ $w == [:=]* || ${words[${#words[@]}-1]} == *[:=] ]]; then
      words[${#words[@]}-1]+=$w
    else
      words+=("$w")
    fi
  done
  cur=${words[${#words[@]}-1]}
  unset 'words[${#words[@]}-1]'
  @P@_candidates "$cur" "${words[@]}"
  # readline replaces only what follows the last break character
  breaks=${COMP_WORDBREAKS//[^:=]/}
  keep=
  [[ -n $breaks && $cur == *["$breaks"]* ]] && keep=${cur%"${cur##*["$breaks"]}"}
  COMPREPLY=()
  for w in "${@P@_cands[@]}"; do
    [[ $w == "$cur"* ]] && COMPREPLY+=("${w#"$keep"}")
  done
  if (( @P@_files )); then
    compopt -o filenames 2>/dev/null
    while IFS= read -r w; do
      COMPREPLY+=("$w")
    done < <(compgen -f -- "${cur#"$keep"}")
  fi
  return 0
}

complete -o nosort -F @P@ @PROGRAM@ 2>/dev/null || complete -F @P@ @PROGRAM@
)SH";

constexpr std::string_view kZshGlue = R"SH(
@P@_offer() {
  local pre=$1
  shift
  while (( $# )); do
    @P@_cands+=("$pre$1")
    @P@_descs+=("$2")
    shift 2
  done
}

@P@() {
  emulate -L zsh
  local -a @P@_cands @P@_descs shown
  local @P@_files=0 i width=0
  @P@_candidates "$words[CURRENT]" "${(@)words[2,CURRENT-1]}"
  if (( $#@P@_cands )); then
    for i in {1..$#@P@_cands}; do
      (( $#@P@_cands[i] > width )) && width=$#@P@_cands[i]
    done
    for i in {1..$#@P@_cands}; do
      if [[ -n $@P@_descs[i] ]]; then
        shown+=("${(r:width:)@P@_cands[i]}  -- $@P@_descs[i]")
      else
        shown+=("$@P@_cands[i]")
      fi
    done
    compadd -V @PROGRAM@ -l -d shown -a @P@_cands
  fi
  (( @P@_files )) && _files
  return 0
}

if [[ $funcstack[1] == @P@ ]]; then
  @P@ "$@"
elif (( $+functions[compdef] )); then
  compdef @P@ @PROGRAM@
fi
)SH";

std::string sh_glue(std::string_view glue, std::string_view p, std::string_view program) {
  std::string text(glue);
  replace_all(text, "@P@", p);
  replace_all(text, "@PROGRAM@", util::shell_quote(program));
  return text;
}

std::string bash_script(const Model& m, std::string_view program) {
  std::string p = "_" + identifier(program);
  return fmt::format("# bash completion for {}, generated from its command tree.\n", program) +
         sh_walker(p, "") + sh_tables(m, p, false) + sh_glue(kBashGlue, p, program);
}

std::string zsh_script(const Model& m, std::string_view program) {
  std::string p = "_" + identifier(program);
  return fmt::format("#compdef {}\n# zsh completion for {}, generated from its command tree.\n",
                     program, program) +
         sh_walker(p, "  emulate -L zsh\n") + sh_tables(m, p, true) + sh_glue(kZshGlue, p, program);
}

// ---------------------------------------------------------------------------
// fish

// Inside fish's single quotes only the backslash and the quote are special.
std::string fish_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

constexpr std::string_view kFishWalker = R"FISH(
# What fits the word being completed ($argv[1]), given the words between the
# program name and it, which are walked the way the parser reads them.
# Prints one "candidate<TAB>description" line per candidate.
function @P@_candidates
    set -l cur $argv[1]
    set -e argv[1]
    set -l node 0
    set -l pidx 0
    set -l ptaken 0
    set -l rest 0
    set -l stuck 0
    set -l pending 0
    set -l omin 0
    set -l omax 0
    set -l ohy 0
    set -l okind -
    set -l otaken 0
    set -l vmin 0
    set -l vmax 0
    set -l vhy 0
    set -l vtrail 0
    set -l vkind -
    for w in $argv
        if test $pending = 1
            if test "x$w" != x--; and begin
                    test $ohy = 1; or not string match -q -- '-?*' $w
                end
                set otaken (math $otaken + 1)
                test $otaken -ge $omax; and set pending 0
                continue
            end
            set pending 0
        end
        if test $rest = 1
            @P@_positional_word; or set stuck 1
            continue
        end
        switch $w
            case '--'
                set rest 1
            case '--?*=*'
            case '--?*'
                @P@_option $w; and @P@_start_option
            case '-?*'
                set -l chars (string split '' -- (string sub -s 2 -- $w))
                set -l k 0
                for c in $chars
                    set k (math $k + 1)
                    if @P@_option -$c
                        # the rest of the word, if any, is the option's value
                        test $k = (count $chars); and @P@_start_option
                        break
                    end
                end
            case '*'
                set -l child (contains -i -- "$node $w" $@P@_child_keys)
                if test $pidx = 0 -a $ptaken = 0 -a -n "$child"
                    set node $@P@_child_nodes[$child]
                else
                    @P@_positional_word; or set stuck 1
                end
        end
    end

    # after a word the parser would reject, nothing fits
    test $stuck = 1; and return
    if test $pending = 1
        if test $otaken -lt $omin; or not string match -q -- '-*' $cur
            @P@_offer_kind $okind ''
            return
        end
    end
    if test $rest = 0
        switch $cur
            case '--?*=*'
                set -l name (string split -m 1 -- = $cur)[1]
                if @P@_option $name
                    @P@_offer_kind $vkind "$name="
                end
                return
            case '-*'
                @P@_options $node
                return
        end
        if test $pidx = 0 -a $ptaken = 0
            @P@_subcommands $node
        end
    end
    while @P@_positional
        if test $ptaken -lt $vmax
            @P@_offer_kind $vkind ''
            break
        end
        set pidx (math $pidx + 1)
        set ptaken 0
    end
end

# Sets vmin, vmax, vhy and vkind of the caller to what option $argv[1] of
# command $node takes; fails for flags and unknown options.
function @P@_option --no-scope-shadowing
    set -l i (contains -i -- "$node $argv[1]" $@P@_option_keys)
    or return 1
    set -l spec (string split ' ' -- $@P@_option_specs[$i])
    set vmin $spec[1]
    set vmax $spec[2]
    set vhy $spec[3]
    set vkind $spec[4]
end

# Makes the option just looked up the one whose values come next.
function @P@_start_option --no-scope-shadowing
    set pending 1
    set otaken 0
    set omin $vmin
    set omax $vmax
    set ohy $vhy
    set okind $vkind
end

# Sets vmin, vmax, vtrail and vkind of the caller to what positional $pidx of
# command $node takes; fails when there is none.
function @P@_positional --no-scope-shadowing
    set -l i (contains -i -- "$node $pidx" $@P@_positional_keys)
    or return 1
    set -l spec (string split ' ' -- $@P@_positional_specs[$i])
    set vmin $spec[1]
    set vmax $spec[2]
    set vtrail $spec[3]
    set vkind $spec[4]
end

# Gives a word to the positional it belongs to; fails when none takes it.
function @P@_positional_word --no-scope-shadowing
    while @P@_positional
        if test $ptaken -lt $vmax
            set ptaken (math $ptaken + 1)
            test $vtrail = 1; and set rest 1
            return 0
        end
        set pidx (math $pidx + 1)
        set ptaken 0
    end
    return 1
end

function @P@_offer_kind --no-scope-shadowing
    switch $argv[1]
        case -
        case f
            __fish_complete_path $cur
        case '*'
            @P@_values $argv[1] $argv[2]
    end
end

# Prints the candidates given as word-description pairs after the prefix.
function @P@_offer
    set -l pre $argv[1]
    set -e argv[1]
    while set -q argv[2]
        printf '%s%s\t%s\n' $pre $argv[1] $argv[2]
        set -e argv[1..2]
    end
end
)FISH";

constexpr std::string_view kFishGlue = R"FISH(
function @P@_complete
    set -l words (commandline -opc)
    set -e words[1]
    set -l cur (commandline -ct)
    @P@_candidates "$cur" $words
end

complete -c @PROGRAM@ -e
complete -c @PROGRAM@ -f -k -a '(@P@_complete)'
)FISH";

std::string fish_kind(const std::string& kind) {
  return kind.empty() ? "-" : kind;
}

std::string fish_list(std::string_view name, const std::vector<std::string>& items) {
  std::string out = fmt::format("set -g {}", name);
  for (const auto& item : items) out += " " + fish_quote(item);
  return out + "\n";
}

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

  std::vector<std::string> child_keys, child_nodes, option_keys, option_specs, positional_keys,
      positional_specs;
  for (std::size_t n = 0; n < m.nodes.size(); ++n) {
    const Node& node = m.nodes[n];
    for (const auto& [word, child] : node.children) {
      child_keys.push_back(fmt::format("{} {}", n, word));
      child_nodes.push_back(std::to_string(child));
    }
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

  std::string code = std::string(kFishWalker) + std::string(kFishGlue);
  replace_all(code, "@P@", p);
  replace_all(code, "@PROGRAM@", fish_quote(program));
  return out + code;
}

// ---------------------------------------------------------------------------
// elvish

// Inside elvish's single quotes only the quote is special, written twice.
std::string elvish_quote(std::string_view s) {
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
  if (entries.empty()) return out + "[&]\n";
  out += "[";
  for (const auto& [key, value] : entries) {
    out += fmt::format("\n    &{}={}", elvish_quote(key), value);
  }
  return out + "\n  ]\n";
}

constexpr std::string_view kElvishWalker = R"ELV(
  # What fits the word being completed (the last word), given the words
  # between the program name and it, which are walked the way the parser
  # reads them.
  fn complete {|@words|
    var cur = $words[-1]
    var node = '0'
    var pidx ptaken = (num 0) (num 0)
    var rest stuck pending = $false $false $false
    var omin omax ohy okind otaken = 0 0 $false '' (num 0)

    fn is-option {|w| and (str:has-prefix $w -) (> (count $w) 1) }
    # The positional the next word goes to, or $nil.
    fn next-positional {
      while (has-key $positionals $node' '$pidx) {
        var p = $positionals[$node' '$pidx]
        if (< $ptaken $p[1]) {
          put $p
          return
        }
        set pidx ptaken = (+ $pidx 1) (num 0)
      }
      put $nil
    }
    fn take-positional {
      var p = (next-positional)
      if (eq $p $nil) {
        set stuck = $true
      } else {
        set ptaken = (+ $ptaken 1)
        if $p[2] { set rest = $true }
      }
    }
    fn start-option {|spec|
      set pending otaken = $true (num 0)
      set omin omax ohy okind = $@spec
    }
    fn offer {|pre list|
      for c $list {
        var display = $pre$c[0]
        if (not-eq $c[1] '') { set display = $display'  '$c[1] }
        edit:complex-candidate $pre$c[0] &display=$display
      }
    }
    fn offer-kind {|kind pre|
      if (eq $kind f) {
        edit:complete-filename $cur
      } elif (has-key $value-sets $kind) {
        offer $pre $value-sets[$kind]
      }
    }

    for w $words[1..-1] {
      if $pending {
        if (and (not-eq $w --) (or $ohy (not (is-option $w)))) {
          set otaken = (+ $otaken 1)
          if (>= $otaken $omax) { set pending = $false }
          continue
        }
        set pending = $false
      }
      if $rest {
        take-positional
      } elif (eq $w --) {
        set rest = $true
      } elif (and (str:has-prefix $w --) (> (count $w) 2)) {
        if (and (not (str:contains $w =)) (has-key $options $node' '$w)) {
          start-option $options[$node' '$w]
        }
      } elif (is-option $w) {
        var chars = [(str:split '' $w[1..])]
        for i [(range (count $chars))] {
          var key = $node' -'$chars[$i]
          if (has-key $options $key) {
            # the rest of the word, if any, is the option's value
            if (== $i (- (count $chars) 1)) { start-option $options[$key] }
            break
          }
        }
      } elif (and (== $pidx 0) (== $ptaken 0) (has-key $children $node' '$w)) {
        set node = $children[$node' '$w]
        set pidx ptaken = (num 0) (num 0)
      } else {
        take-positional
      }
    }

    # after a word the parser would reject, nothing fits
    if $stuck { return }
    if (and $pending (or (< $otaken $omin) (not (str:has-prefix $cur -)))) {
      offer-kind $okind ''
      return
    }
    if (not $rest) {
      if (and (str:has-prefix $cur --) (str:contains $cur =)) {
        var name = (str:split &max=2 = $cur | take 1)
        if (has-key $options $node' '$name) {
          offer-kind $options[$node' '$name][3] $name'='
        }
        return
      }
      if (str:has-prefix $cur -) {
        if (has-key $option-offers $node) { offer '' $option-offers[$node] }
        return
      }
      if (and (== $pidx 0) (== $ptaken 0) (has-key $subcommands $node)) {
        offer '' $subcommands[$node]
      }
    }
    var p = (next-positional)
    if (not-eq $p $nil) { offer-kind $p[3] '' }
  }
  put $complete~
})
)ELV";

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
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    bool valid = n != 0 && i + n <= s.size();
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; valid && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      valid = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3F);
    }
    out.push_back(valid ? cp : U'\uFFFD');
    i += valid ? n : 1;
  }
  return out;
}

// A PowerShell string expression made of ASCII only: Windows PowerShell reads
// a script without byte-order mark in the ANSI code page, and several
// typographic quotes end a single-quoted string there. Other characters are
// added as [char] values.
std::string ps_quote(std::string_view s) {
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
    if (parts.empty()) parts.push_back("''");
    parts.push_back(cp <= 0xFFFF ? fmt::format("[char]0x{:04X}", static_cast<std::uint32_t>(cp))
                                 : fmt::format("[char]::ConvertFromUtf32(0x{:X})",
                                               static_cast<std::uint32_t>(cp)));
  }
  if (in_run) parts.push_back(run + "'");
  if (parts.empty()) return "''";
  if (parts.size() == 1) return parts.front();
  return fmt::format("({})", fmt::join(parts, " + "));
}

std::string ps_table(std::string_view name, std::string_view comment,
                     const std::vector<std::vector<std::string>>& rows) {
  std::string out = fmt::format("\n    # {}\n    ${} = @(", comment, name);
  for (const auto& row : rows) out += fmt::format("\n        {}", fmt::join(row, ", "));
  return out + (rows.empty() ? ")\n" : "\n    )\n");
}

std::vector<std::vector<std::string>> ps_offer_rows(std::size_t key,
                                                    const std::vector<Offer>& offers) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& o : offers) {
    rows.push_back({ps_quote(std::to_string(key)), ps_quote(o.word), ps_quote(o.description)});
  }
  return rows;
}

constexpr std::string_view kPowerShellWalker = R"PS(
    # Row of $table (rows of $width items) whose first item is $key, as the
    # index of that item; -1 when there is none.
    function Find-Row($table, $width, $key) {
        for ($i = 0; $i -lt $table.Count; $i += $width) {
            if ($table[$i] -ceq $key) { return $i }
        }
        return -1
    }
    # Row of the positional that the next word of command $node goes to,
    # counting from positional $pidx of which $ptaken values are given.
    function Find-Positional($node, $pidx, $ptaken) {
        while ($true) {
            $row = Find-Row $positionals 5 "$node $pidx"
            if ($row -lt 0) { return -1 }
            if ($ptaken -lt $positionals[$row + 2]) { return $row }
            $pidx++
            $ptaken = 0
        }
    }
    $cands = [System.Collections.Generic.List[string]]::new()
    $descs = [System.Collections.Generic.List[string]]::new()
    function Add-Offers($table, $key, $pre) {
        for ($i = 0; $i -lt $table.Count; $i += 3) {
            if ($table[$i] -ceq $key) {
                $cands.Add($pre + $table[$i + 1])
                $descs.Add($table[$i + 2])
            }
        }
    }
    function Add-Kind($kind, $pre) {
        # file names are what PowerShell offers when nothing is returned
        if ($kind -ne '' -and $kind -ne 'f') { Add-Offers $valueSets $kind $pre }
    }

    $ordinal = [System.StringComparison]::Ordinal
    $cur = "$wordToComplete"
    $typed = @()
    foreach ($e in $commandAst.CommandElements) {
        if ($e.Extent.EndOffset -ge $cursorPosition) { break }
        if ($e -is [System.Management.Automation.Language.StringConstantExpressionAst]) {
            $typed += $e.Value
        } else {
            $typed += $e.Extent.Text
        }
    }

    # Walk the words between the program name and the cursor the way the
    # parser reads them.
    $node = '0'
    $pidx = 0; $ptaken = 0
    $rest = $false; $stuck = $false; $pending = $false
    $omin = 0; $omax = 0; $ohy = 0; $okind = ''; $otaken = 0
    for ($k = 1; $k -lt $typed.Count; $k++) {
        $w = [string]$typed[$k]
        $isOption = $w.Length -gt 1 -and $w.StartsWith('-', $ordinal)
        if ($pending) {
            if ($w -cne '--' -and ($ohy -eq 1 -or -not $isOption)) {
                $otaken++
                if ($otaken -ge $omax) { $pending = $false }
                continue
            }
            $pending = $false
        }
        $spec = -1
        if (-not $rest -and $w -ceq '--') {
            $rest = $true
        } elseif (-not $rest -and $w.Length -gt 2 -and $w.StartsWith('--', $ordinal)) {
            if (-not $w.Contains('=')) { $spec = Find-Row $options 5 "$node $w" }
        } elseif (-not $rest -and $isOption) {
            $chars = $w.Substring(1).ToCharArray()
            for ($c = 0; $c -lt $chars.Count; $c++) {
                $row = Find-Row $options 5 ("$node -" + $chars[$c])
                if ($row -ge 0) {
                    # the rest of the word, if any, is the option's value
                    if ($c -eq $chars.Count - 1) { $spec = $row }
                    break
                }
            }
        } else {
            $child = -1
            if (-not $rest -and $pidx -eq 0 -and $ptaken -eq 0) { $child = Find-Row $children 2 "$node $w" }
            if ($child -ge 0) {
                $node = $children[$child + 1]
            } else {
                $row = Find-Positional $node $pidx $ptaken
                if ($row -lt 0) {
                    $stuck = $true
                } else {
                    $at = [int]($positionals[$row].Split(' ')[1])
                    if ($at -ne $pidx) { $pidx = $at; $ptaken = 0 }
                    $ptaken++
                    if ($positionals[$row + 3] -eq 1) { $rest = $true }
                }
            }
        }
        if ($spec -ge 0) {
            $pending = $true; $otaken = 0
            $omin = $options[$spec + 1]; $omax = $options[$spec + 2]
            $ohy = $options[$spec + 3]; $okind = $options[$spec + 4]
        }
    }

    # after a word the parser would reject, nothing fits
    if ($stuck) { return }
    if ($pending -and ($otaken -lt $omin -or -not $cur.StartsWith('-', $ordinal))) {
        Add-Kind $okind ''
    } elseif (-not $rest -and $cur.StartsWith('--', $ordinal) -and $cur.Contains('=')) {
        $name = $cur.Substring(0, $cur.IndexOf([char]'='))
        $spec = Find-Row $options 5 "$node $name"
        if ($spec -ge 0) { Add-Kind $options[$spec + 4] ($name + '=') }
    } elseif (-not $rest -and $cur.StartsWith('-', $ordinal)) {
        Add-Offers $optionOffers $node ''
    } else {
        if (-not $rest -and $pidx -eq 0 -and $ptaken -eq 0) { Add-Offers $subcommands $node '' }
        $row = Find-Positional $node $pidx $ptaken
        if ($row -ge 0) { Add-Kind $positionals[$row + 4] '' }
    }
    for ($i = 0; $i -lt $cands.Count; $i++) {
        if ($cands[$i].StartsWith($cur, $ordinal)) {
            $tip = $cands[$i]
            if ($descs[$i]) { $tip = $descs[$i] }
            [System.Management.Automation.CompletionResult]::new($cands[$i], $cands[$i], 'ParameterValue', $tip)
        }
    }
}
)PS";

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
  return out + std::string(kPowerShellWalker);
}

}  // namespace

std::string completion_script(CompletionShell shell, const Command& tree,
                              std::string_view program) {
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
  return {};
}

}  // namespace vorn::cli
