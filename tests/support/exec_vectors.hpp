// The argument and environment vectors a child that a test forks execs
// with, made before the fork: after it, a child of a process with threads
// may only make calls that are safe there. The environment is the test's
// own with some variables set (a value) or removed (nothing).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace vorn::test {

class ExecVectors {
 public:
  template <typename Changes>
  ExecVectors(std::vector<std::string> argv, const Changes& env) : args_(std::move(argv)) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value) {
        vars[name] = *value;
      } else {
        vars.erase(name);
      }
    }
    for (const auto& [name, value] : vars) env_texts_.push_back(name + "=" + value);
    for (auto& arg : args_) argp_.push_back(arg.data());
    argp_.push_back(nullptr);
    for (auto& text : env_texts_) envp_.push_back(text.data());
    envp_.push_back(nullptr);
  }
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;

  char* const* argv() const { return argp_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_texts_;
  std::vector<char*> argp_;
  std::vector<char*> envp_;
};

}  // namespace vorn::test
