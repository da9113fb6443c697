// Writes vorn's manual page, made from its command tree and the tree's table
// of variables and files, to the file named by its one argument; the build
// runs it, so the page never lags the tree.
#include <fstream>
#include <iostream>

#include "cli/man.hpp"
#include "cli/tree/manual.hpp"
#include "cli/tree/root.hpp"
#include "util/build_settings.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vorn_man_page OUTPUT\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << vorn::cli::render_man_page(vorn::cli::tree::Cli::command_tree(), vorn::util::cli_version(),
                                    vorn::cli::tree::environment_variables(),
                                    vorn::cli::tree::kept_files());
  out.close();
  if (!out) {
    std::cerr << "vorn_man_page: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
