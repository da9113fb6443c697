/*
 * Maps a vorn_files request to the words of a files subcommand for run_cli_tool. build_files_args
 * checks the paths each action needs, names the missing one in a failure text, and fills in a
 * default where an action has one. The only thing it reads outside the request is the working
 * folder, for a pull without a destination.
 */
#include "mcp/tools/files.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "mcp/tools/record_route.hpp"

namespace vorn::mcp::tools {

namespace {
constexpr std::string_view kFilesToolLog = "vorn_lib::mcp::tools::files";
}  // namespace

ChildArgs build_files_args(const RequestRecord& r) {
  auto text = [&](const char* field) { return r.get<std::string>(field); };
  ChildCommandLine line;
  if (auto target = text("target")) line.word("--device").word(*target);
  const std::string action = *text("action");
  const auto path = text("path");

  if (action == "ls") {
    line.word("files").word("ls");
    if (r.get<bool>("all").value_or(false)) line.word("--all");
    // Listing falls back to a default folder; rm and mkdir below refuse a missing path instead, as
    // they change what is on the headset.
    line.value(path.value_or("/sdcard/"));
  } else if (action == "push") {
    auto src = text("src");
    if (!src) return std::string("action='push' requires 'src' (local file path)");
    auto dest = text("dest");
    if (!dest) return std::string("action='push' requires 'dest' (remote path on device)");
    // The order of the two positionals carries the meaning: source first, then destination. For
    // push the source is local, for pull it is on the headset.
    line.word("files").word("push").value(*src).value(*dest);
  } else if (action == "pull") {
    auto src = text("src");
    if (!src) return std::string("action='pull' requires 'src' (remote path on device)");
    std::string dest;
    if (auto given = text("dest")) {
      dest = *given;
    } else {
      // The server's own folder, named whole: the answer names the pulled
      // file, and an assistant cannot tell where "./name" is.
      std::error_code error;
      // This overload reports failure through the error code and returns an empty path, so the
      // code must be tested before dest is used; otherwise the pull would get an empty
      // destination.
      dest = std::filesystem::current_path(error).string();
      if (error) {
        return fmt::format(
            "action='pull' without 'dest' pulls into the server's working folder, which cannot "
            "be named: {}",
            error.message());
      }
    }
    line.word("files").word("pull").value(*src).value(std::move(dest));
  } else if (action == "rm") {
    if (!path) return std::string("action='rm' requires 'path' (remote path on device)");
    line.word("files").word("rm");
    if (r.get<bool>("recursive").value_or(false)) line.word("--recursive");
    line.value(*path);
  } else if (action == "mkdir") {
    if (!path) return std::string("action='mkdir' requires 'path' (remote directory to create)");
    line.word("files").word("mkdir");
    // Parents are the command's default; only a false value is passed on.
    if (r.get<bool>("parents") == false) line.word("--parents").word("false");
    line.value(*path);
  } else {
    return fmt::format("Unknown action '{}'. Valid actions: ls, push, pull, rm, mkdir.", action);
  }
  return line;
}

ToolRoute vorn_files_route() {
  return record_tool_route("vorn_files", [](const ServerState& server, const RequestRecord& r,
                                              std::stop_token stop) {
    const std::string line = fmt::format(
        "Tool called: vorn_files action={}, path={}, src={}, dest={}, target={}, format={}",
        *r.get<std::string>("action"), debug_field(r, "path"), debug_field(r, "src"),
        debug_field(r, "dest"), debug_field(r, "target"), *r.get<std::string>("format"));
    return run_cli_tool("vorn_files", kFilesToolLog, line, r, build_files_args, std::move(stop),
                        &server);
  });
}

}  // namespace vorn::mcp::tools
