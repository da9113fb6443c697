/*
 * Declares a hidden command with one subcommand per binding target and answers the parsed choice.
 * In this build each path of run_binding_generator ends in an Error, whose text tells a missing, a
 * listed and an unlisted target apart.
 */
#include "commands/generate_binding.hpp"

#include <fmt/format.h>

#include "util/error.hpp"

namespace vorn::commands {

cli::Command generate_binding_command() {
  cli::Command cmd("generate-binding");
  cmd.with_about("Generate typed client bindings for this CLI").needs_subcommand();
  cmd.hidden = true;
  for (const char* target : {"typescript", "tyra", "python", "rust", "kotlin"}) {
    cmd.with_subcommand(cli::Command(target));
  }
  return cmd;
}

std::string run_binding_generator(const cli::Command& root, const std::string& program,
                                  const cli::ArgMatches& matches) {
  (void)root;
  (void)program;
  const std::string* target = matches.subcommand_name();
  if (!target) throw Error("missing binding generator subcommand");
  // Holds the same names as generate_binding_command; a target added only there would be reported
  // as unsupported.
  static const char* const kKnown[] = {"typescript", "tyra", "python", "rust", "kotlin"};
  for (const char* known : kKnown) {
    if (*target == known) {
      throw Error(fmt::format("the `{}` binding generator is not available in this build", known));
    }
  }
  throw Error(fmt::format("unsupported binding generator `{}`", *target));
}

}  // namespace vorn::commands
