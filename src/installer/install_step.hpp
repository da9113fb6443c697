// What every install step shares: the per-kind installers, the archive
// extractor and the progress files raise the installer's error (over its
// cause), create the install directory, keep temporary items in this user's
// private folder and stamp their receipts and progress files with the same
// time text. The dispatcher that picks a step by package kind (handlers.hpp)
// sits above the steps; no step includes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/error.hpp"

namespace vorn::installer {

class InstallError : public Error {
 public:
  using Error::Error;
};

// Throws InstallError(message) with the exception being handled nested below.
[[noreturn]] void fail_with_cause(std::string message);
// Throws InstallError(message) over the file system's error "failed to <what>
// `<path>`: <reason>".
[[noreturn]] void fail_with_code(std::string message, std::string_view what,
                                 const std::filesystem::path& path, const std::error_code& ec);
// Creates the directory with its missing parents; throws InstallError
// "Failed to create install directory" over the file system's error.
void create_install_dir(const std::filesystem::path& dir);
// Where the installers keep their temporary folders and mount points: a
// folder of the temporary directory that only this user may enter, made when
// missing. Throws when it exists in any other shape.
std::filesystem::path installer_temp_base();

// RFC 3339 in UTC with the offset written "+00:00".
std::string install_time_now();

// A path as the installers' messages and command lines give it: its bytes as
// UTF-8, what is no UTF-8 replaced.
std::string text_of(const std::filesystem::path& p);

}  // namespace vorn::installer
