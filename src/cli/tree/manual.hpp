// What the manual page tells beyond the command tree: the environment
// variables vorn reads that no option stands for (an option's own variable
// comes from the tree, with its help), and the files it keeps. The build
// check tests/floors/check_environment.py holds the list to the code: every
// variable the sources read is here, in the tree or named there as no
// user's to set.
#pragma once

#include <span>

#include "cli/man.hpp"

namespace vorn::cli::tree {

std::span<const ManEntry> environment_variables();
std::span<const ManEntry> kept_files();

}  // namespace vorn::cli::tree
