// The `files` family: its five subcommands and the typed value the files
// handler consumes.
#pragma once

#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/matches.hpp"

namespace vorn::cli::tree {

namespace files_args {

struct Ls {
  std::string path = "/sdcard/";
  bool all = false;
};
struct Pull {
  std::string remote_path;
  std::string local_path = ".";
};
struct Push {
  std::string local_path;
  std::string remote_path;
};
struct Rm {
  std::string path;
  bool recursive = false;
};
struct Mkdir {
  std::string path;
  bool parents = true;
};

}  // namespace files_args

struct FilesCommand {
  using Ls = files_args::Ls;
  using Pull = files_args::Pull;
  using Push = files_args::Push;
  using Rm = files_args::Rm;
  using Mkdir = files_args::Mkdir;

  using Value = std::variant<Ls, Pull, Push, Rm, Mkdir>;
  Value value;

  static Command add_arguments(Command files);
  // Throws the parser's usage errors.
  static FilesCommand from_matches(ArgMatches& matches);
};

}  // namespace vorn::cli::tree
