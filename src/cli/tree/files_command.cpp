/*
 * Declares the device file subcommands and converts their matches into the FilesCommand variant.
 * add_arguments runs before parsing and from_matches after it, and the two agree on subcommand
 * names and argument ids by plain strings. Defaults given to the parser repeat the field defaults
 * in the header, so both places change together.
 */
#include "cli/tree/files_command.hpp"

#include "cli/read.hpp"

namespace vorn::cli::tree {

namespace {

Arg pos(const char* id, const char* value_name, const char* help) {
  return Arg::positional(id, value_name, help);
}

// Takes value_name before help, the order that Arg::option uses, and passes the help on to
// Arg::flag. The last three parameters share one type, so a swapped pair would still compile.
Arg flag_arg(const char* id, char short_name, const char* long_name, const char* value_name,
             const char* help) {
  return Arg::flag(id, short_name, long_name, help).with_value_name(value_name);
}

}  // namespace

Command FilesCommand::add_arguments(Command files) {
  // The default path means that required_text finds a value for "path" even when the user types
  // only ls.
  files.with_subcommand(
      Command("ls")
          .with_about("List files and directories on the device")
          .with_arg(pos("path", "PATH", "Path on the device to list (default: /sdcard/)")
                        .with_default("/sdcard/"))
          .with_arg(flag_arg("all", 'a', "all", "ALL", "Show hidden files (starting with .)")));
  // Pull takes the device path first and push the local path first: source, then destination. File
  // completion is set on local_path alone, since remote_path names a place on the headset.
  files.with_subcommand(
      Command("pull")
          .with_about("Download a file from the device")
          .with_arg(
              pos("remote_path", "REMOTE_PATH", "Path to the file on the device").with_required())
          .with_arg(pos("local_path", "LOCAL_PATH",
                        "Local path to save the file (default: current directory)")
                        .with_default(".")
                        .with_file_completion()));
  files.with_subcommand(
      Command("push")
          .with_about("Upload a file to the device")
          .with_arg(
              pos("local_path", "LOCAL_PATH", "Path to the local file to upload")
                  .with_required()
                  .with_file_completion())
          .with_arg(pos("remote_path", "REMOTE_PATH", "Path on the device to save the file")
                        .with_required()));
  files.with_subcommand(
      Command("rm")
          .with_about("Delete a file or directory on the device")
          .with_arg(
              pos("path", "PATH", "Path to the file or directory on the device").with_required())
          .with_arg(flag_arg("recursive", 'r', "recursive", "RECURSIVE",
                             "Recursively delete directories")));
  // The "true" default makes parents hold when -p is left out, in line with files_args::Mkdir.
  files.with_subcommand(
      Command("mkdir")
          .with_about("Create a directory on the device")
          .with_arg(pos("path", "PATH", "Path of the directory to create").with_required())
          .with_arg(flag_arg("parents", 'p', "parents", "PARENTS",
                             "Create parent directories as needed (default: true)")
                        .with_default("true")));
  return files;
}

FilesCommand FilesCommand::from_matches(ArgMatches& matches) {
  auto [name, m] = required_subcommand(matches);
  FilesCommand out;
  if (name == "ls") {
    out.value = Ls{required_text(m, "path"), flag(m, "all")};
  } else if (name == "pull") {
    out.value = Pull{required_text(m, "remote_path"), required_text(m, "local_path")};
  } else if (name == "push") {
    // Both fields are strings filled by position, so this order must follow Push (local, remote),
    // the reverse of Pull above.
    out.value = Push{required_text(m, "local_path"), required_text(m, "remote_path")};
  } else if (name == "rm") {
    out.value = Rm{required_text(m, "path"), flag(m, "recursive")};
  } else if (name == "mkdir") {
    out.value = Mkdir{required_text(m, "path"), flag(m, "parents")};
  } else {
    unknown_subcommand(name);
  }
  return out;
}

}  // namespace vorn::cli::tree
