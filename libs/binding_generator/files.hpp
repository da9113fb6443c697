// Generated files and where they go: the generators hand back texts with
// relative paths, and only the writer touches the file system.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::binding_generator {

struct GeneratedFile {
  std::string path;  // relative, "/" between components
  std::string contents;
};

// The output directory joined with `relative`; throws vorn::Error when the
// path is empty, absolute or climbs out of the directory.
std::filesystem::path check_generated_path(const std::filesystem::path& output_dir,
                                           const std::string& relative);

// Creates the output directory and writes every file in order, in place.
// The first failure ends the run; files written before it stay.
void write_generated_files(const std::filesystem::path& output_dir,
                           const std::vector<GeneratedFile>& files);

}  // namespace vorn::binding_generator
