// Start-up in its fixed order, from the uploader check to the exit code.
#pragma once

#include <string>
#include <vector>

namespace vorn::commands {

int run_main(int argc, char** argv);

// The data-collection notice naming the executable, wrapped to 80 columns.
std::vector<std::string> data_collection_notice(const std::string& executable_name);

// The file name of the running executable, "vorn" when it cannot be told.
std::string executable_file_name();

}  // namespace vorn::commands
