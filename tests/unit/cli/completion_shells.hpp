// Loads a completion script into a real shell and asks it what it offers for
// lines typed up to the cursor, without a terminal: bash through its
// completion function with COMP_WORDS set the way readline splits the line,
// zsh through the candidate function its compadd wrapper uses, fish through
// `complete -C`, elvish through its argument completer with a stand-in for
// the editor's namespace (which exists only in an interactive shell).
//
// Every shell runs with HOME and the XDG folders in a private directory and
// no start-up files; the working directory holds one file, named like the
// marker that the zsh and elvish drivers print for "file names fit", so file
// completion reads the same in every shell.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace vorn::test {

enum class TestShell { Bash, Zsh, Fish, Elvish };

inline const char* shell_name(TestShell s) {
  switch (s) {
    case TestShell::Bash:
      return "bash";
    case TestShell::Zsh:
      return "zsh";
    case TestShell::Fish:
      return "fish";
    case TestShell::Elvish:
      return "elvish";
  }
  return "?";
}

struct Candidate {
  std::string word;
  std::string description;
};
using Candidates = std::vector<Candidate>;

inline constexpr std::string_view kFilesMarker = "<files>";

inline std::vector<std::string> words_of(const Candidates& c) {
  std::vector<std::string> out;
  for (const auto& x : c) out.push_back(x.word);
  return out;
}

// Splits like readline does for bash: at spaces, and ":" and "=" as words
// of their own. A line ending in a space ends with an empty word.
inline std::vector<std::string> readline_words(std::string_view line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ' ') {
      if (!out.back().empty()) out.emplace_back();
    } else if (c == ':' || c == '=') {
      bool run = !out.back().empty() && (out.back().back() == ':' || out.back().back() == '=');
      if (!out.back().empty() && !run) out.emplace_back();
      out.back() += c;
    } else {
      if (!out.back().empty() && (out.back().back() == ':' || out.back().back() == '=')) {
        out.emplace_back();
      }
      out.back() += c;
    }
  }
  return out;
}

inline std::string getenv_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class ShellSandbox {
 public:
  ShellSandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-shells-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::create_directories(root_ / "scripts");
    std::filesystem::create_directories(root_ / "bin");
    std::ofstream(root_ / "work" / std::string(kFilesMarker)) << "";
  }
  ~ShellSandbox() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ShellSandbox(const ShellSandbox&) = delete;
  ShellSandbox& operator=(const ShellSandbox&) = delete;

  std::filesystem::path root() const { return root_; }

  std::string write(const std::string& name, std::string_view text) const {
    auto path = root_ / "scripts" / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // A program of `text` that the shells find by `name` on their PATH.
  void install(const std::string& name, std::string_view text) const {
    const auto path = root_ / "bin" / name;
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  platform::ProcessResult run(std::vector<std::string> argv) const {
    platform::ProcessOptions o;
    o.argv = std::move(argv);
    std::string home = (root_ / "home").string();
    o.env = {{"HOME", home},
             {"XDG_CONFIG_HOME", home + "/.config"},
             {"XDG_DATA_HOME", home + "/.local/share"},
             {"XDG_CACHE_HOME", home + "/.cache"},
             {"XDG_RUNTIME_DIR", std::nullopt},
             {"ZDOTDIR", home},
             {"TMPDIR", root_.string()},
             {"LC_ALL", "C.UTF-8"},
             {"TERM", "xterm"},
             {"BASH_ENV", std::nullopt},
             {"ENV", std::nullopt},
             {"PATH", (root_ / "bin").string() + ":" + getenv_or_empty("PATH")}};
    o.cwd = (root_ / "work").string();
    o.timeout = std::chrono::seconds(60);
    return platform::run_process(o);
  }

  // What the shell offers for each line (typed up to the cursor). Fails the
  // test when the shell reports anything on stderr or does not finish.
  std::vector<Candidates> complete(TestShell shell, std::string_view script,
                                   std::string_view program,
                                   const std::vector<std::string>& lines) const {
    std::string ident;
    for (char c : program) ident += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    std::vector<std::string> argv;
    switch (shell) {
      case TestShell::Bash: {
        argv = {"bash",
                "--norc",
                "--noprofile",
                "-c",
                kBashDriver,
                "bash",
                write("script.bash", script),
                std::string(program)};
        for (const auto& line : lines) {
          auto words = readline_words(line);
          words.insert(words.begin(), std::string(program));
          argv.push_back(std::to_string(words.size()));
          argv.insert(argv.end(), words.begin(), words.end());
          argv.push_back(std::string(program) + " " + line);
        }
        break;
      }
      case TestShell::Zsh:
        argv = {"zsh", "-f", "-c", kZshDriver, "zsh", write("script.zsh", script), "_" + ident};
        for (const auto& line : lines) argv.push_back(std::string(program) + " " + line);
        break;
      case TestShell::Fish:
        argv = {"fish", "--no-config", "-c", kFishDriver, write("script.fish", script)};
        for (const auto& line : lines) argv.push_back(std::string(program) + " " + line);
        break;
      case TestShell::Elvish:
        argv = {"elvish", "-norc",
                write("run.elv", std::string(kElvishEditorStandIn) + std::string(script) + "\n" +
                                     std::string(kElvishDriver)),
                std::string(program)};
        for (const auto& line : lines) argv.push_back(std::string(program) + " " + line);
        break;
    }
    auto r = run(argv);
    EXPECT_EQ(r.exit_code, 0) << shell_name(shell) << " failed: " << r.err;
    EXPECT_EQ(r.err, "") << shell_name(shell);
    return parse(r.out, shell);
  }

 private:
  static std::vector<Candidates> parse(const std::string& out, TestShell shell) {
    std::vector<Candidates> cases(1);
    std::size_t pos = 0;
    while (pos < out.size()) {
      auto nl = out.find('\n', pos);
      if (nl == std::string::npos) nl = out.size();
      std::string line = out.substr(pos, nl - pos);
      pos = nl + 1;
      if (line == "<<end>>") {
        cases.emplace_back();
        continue;
      }
      auto tab = line.find('\t');
      Candidate c{line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)};
      // elvish shows "word  description"
      if (shell == TestShell::Elvish) {
        std::string lead = c.word + "  ";
        c.description = c.description.starts_with(lead) ? c.description.substr(lead.size()) : "";
      }
      cases.back().push_back(std::move(c));
    }
    cases.pop_back();
    return cases;
  }

  // $1 script, $2 program, then per line: word count, words, the line.
  static constexpr const char* kBashDriver = R"(
source "$1" || exit 1
spec=$(complete -p "$2") || exit 1
fn=${spec#*-F }
fn=${fn%% *}
shift 2
while (( $# )); do
  n=$1
  shift
  COMP_WORDS=("${@:1:n}")
  shift "$n"
  COMP_LINE=$1
  shift
  COMP_CWORD=$((n - 1))
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  "$fn"
  for c in "${COMPREPLY[@]}"; do
    printf '%s\n' "$c"
  done
  printf '<<end>>\n'
done
)";

  // $1 script, $2 function prefix, then the lines.
  static constexpr const char* kZshDriver = R"(
source $1 || exit 1
p=$2
shift 2
for line in "$@"; do
  w=("${(@s: :)line}")
  ${p}_candidates "$w[-1]" "${(@)w[2,-2]}"
  cands=("${(@P)${:-${p}_cands}}")
  descs=("${(@P)${:-${p}_descs}}")
  for (( i = 1; i <= $#cands; i++ )); do
    [[ $cands[i] == "$w[-1]"* ]] && print -r -- "$cands[i]"$'\t'"$descs[i]"
  done
  (( ${(P)${:-${p}_files}} )) && print -r -- '<files>'
  print -r -- '<<end>>'
done
)";

  static constexpr const char* kFishDriver = R"(
source $argv[1]; or exit 1
for line in $argv[2..-1]
    complete -C $line
    echo '<<end>>'
end
)";

  static constexpr std::string_view kElvishEditorStandIn = R"(
var arg-completer = [&]
fn complex-candidate {|stem &display=''| put [&stem=$stem &display=$display] }
fn complete-filename {|word| put [&stem='<files>' &display=''] }
var edit: = (ns [&completion:=(ns [&arg-completer=$arg-completer]) &complex-candidate~=$complex-candidate~ &complete-filename~=$complete-filename~])
)";

  static constexpr std::string_view kElvishDriver = R"(
var program @lines = $@args
for line $lines {
  var words = [(str:split ' ' $line)]
  for c [($edit:completion:arg-completer[$program] $@words)] {
    if (or (str:has-prefix $c[stem] $words[-1]) (eq $c[stem] '<files>')) {
      echo $c[stem]"\t"$c[display]
    }
  }
  echo '<<end>>'
}
)";

  std::filesystem::path root_;
};

}  // namespace vorn::test
