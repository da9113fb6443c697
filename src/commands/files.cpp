/*
 * Runs one file operation on the headset per subcommand and prints its answer.
 * handle_files_command binds a client to the chosen device, sets its waiting and skipped notes,
 * and then visits the command with FilesRunner. Listing, deleting and making a directory use that
 * client directly, while pull and push go through transfer, which works on a copy that also
 * reports progress. The client's operations run inside with_context, so a failure carries the
 * subcommand's own message.
 */
#include "commands/files.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adb/pull.hpp"
#include "commands/context.hpp"
#include "commands/transfer_wait.hpp"

namespace vorn::commands {

namespace {

// `unknown` stands in for a missing size: "unknown" in the transfer lines, "-" in the table. A
// size of 0 is present, so it is formatted as a size and not replaced.
std::string size_text(const std::optional<std::uint64_t>& size, const char* unknown) {
  return size ? device::format_file_size(*size) : std::string(unknown);
}

// The local path as the line before a pull shows it: one that names a folder
// by "." or ".." (the default ".") is shown as the path the pull writes in
// it, so that it does not run into the "..." after it.
std::string shown_local_path(const cli::tree::FilesCommand::Pull& pull) {
  // The last component decides: "." and "logs/.." are shown as the full destination, while "logs/"
  // has an empty last component and is shown as typed.
  const auto name = std::filesystem::path(pull.local_path).filename();
  if (name != "." && name != "..") return pull.local_path;
  return adb::pull_destination(pull.remote_path, pull.local_path).string();
}

std::string name_text(const device::FileEntry& entry) {
  return fmt::format("{}{}", entry.name, entry.is_directory ? "/" : "");
}

// Holds references only, so it must not outlive the streams and the client of
// handle_files_command; it is a temporary of the visit there.
struct FilesRunner {
  Streams& io;
  const device::FilesClient& client;
  OutputFormat format;

  // A pull or push through the client that shows how far it has come (of
  // `total` bytes, when that is known); the line is gone before its answer
  // is written.
  template <typename Transfer>
  auto transfer(std::string what, TransferDirection direction, std::optional<std::uint64_t> total,
                Transfer&& run) const {
    // Declared before the client copy: locals are destroyed in reverse order, so the copy and the
    // callbacks set on it go before the progress they came from.
    TransferProgress progress(std::move(what), direction, total);
    // The callbacks are set on a copy because `client` is a const reference; `run` must use the
    // client it is handed, or no progress is shown.
    device::FilesClient shown = client;
    shown.on_progress(progress.callback());
    shown.on_size(progress.size_callback());
    auto result = run(shown);
    progress.done();
    return result;
  }

  void operator()(const cli::tree::FilesCommand::Ls& ls) const {
    auto entries =
        with_context("Failed to list files", [&] { return client.list_files(ls.path, ls.all); });
    io.out(format_file_list(entries, ls.path, format));
  }

  void operator()(const cli::tree::FilesCommand::Pull& pull) const {
    io.out(fmt::format("Pulling {} to {}...\n", pull.remote_path, shown_local_path(pull)));
    auto result = transfer(
        "Pulling " + pull.remote_path, TransferDirection::FromHeadset, std::nullopt,
        [&](const device::FilesClient& shown) {
          return with_context("Failed to pull file",
                              [&] { return shown.pull_file(pull.remote_path, pull.local_path); });
        });
    io.out(fmt::format("Downloaded: {} ({})\n", result.destination,
                       size_text(result.size, "unknown")));
  }

  void operator()(const cli::tree::FilesCommand::Push& push) const {
    std::error_code ec;
    // With an error code this does not throw. A missing path, a link whose target is gone and a
    // path that cannot be examined all end in the same error, before the "Pushing" line is
    // printed.
    auto status = std::filesystem::status(push.local_path, ec);
    if (ec || !std::filesystem::exists(status)) {
      throw Error("Local file not found: " + push.local_path);
    }
    io.out(fmt::format("Pushing {} to {}...\n", push.local_path, push.remote_path));
    std::optional<std::uint64_t> total;
    // When no size can be had, as common standard libraries report for a folder, `total` stays
    // empty and the push goes on without one. For a regular file of 2048 bytes it is 2048.
    if (auto size = std::filesystem::file_size(push.local_path, ec); !ec) total = size;
    auto result = transfer(
        "Pushing " + push.local_path, TransferDirection::ToHeadset, total,
        [&](const device::FilesClient& shown) {
          return with_context("Failed to push file",
                              [&] { return shown.push_file(push.local_path, push.remote_path); });
        });
    // Without a file count the answer names the remote path as typed. With one, it names the
    // destination the client reports: 1 file and none skipped reads "(1 file, size)", 3 files and
    // 2 skipped "(3 files, 2 skipped, size)".
    if (!result.files) {
      io.out(
          fmt::format("Uploaded: {} ({})\n", push.remote_path, size_text(result.size, "unknown")));
      return;
    }
    // A folder goes into one that is there under its own name: where it
    // went, and what of it.
    io.out(fmt::format("Uploaded: {} ({} file{}{}, {})\n", result.destination, *result.files,
                       *result.files == 1 ? "" : "s",
                       result.skipped > 0 ? fmt::format(", {} skipped", result.skipped) : "",
                       size_text(result.size, "unknown")));
  }

  void operator()(const cli::tree::FilesCommand::Rm& rm) const {
    auto text = with_context("Failed to delete file",
                             [&] { return client.delete_file(rm.path, rm.recursive); });
    io.out(text + "\n");
  }

  void operator()(const cli::tree::FilesCommand::Mkdir& mkdir) const {
    auto text = with_context("Failed to create directory",
                             [&] { return client.create_directory(mkdir.path, mkdir.parents); });
    io.out(text + "\n");
  }
};

}  // namespace

std::string format_file_list(const std::vector<device::FileEntry>& entries, const std::string& path,
                             OutputFormat format) {
  // Settled before the empty check, so an empty folder still goes through the array formatter and
  // a script never gets the "No files found" sentence.
  if (format == OutputFormat::Json) {
    std::vector<nlohmann::ordered_json> items;
    for (const auto& entry : entries) {
      nlohmann::ordered_json json;
      to_json(json, entry);
      items.push_back(std::move(json));
    }
    return format_json_array(items) + "\n";
  }
  if (entries.empty()) return fmt::format("No files found in {}\n", path);
  std::string out;
  if (format == OutputFormat::Plain) {
    for (const auto& entry : entries) out += name_text(entry) + "\n";
    return out;
  }
  out += fmt::format("{:10} {:>12} Name\n", "Permissions", "Size");
  out.append(50, '-');
  out += '\n';
  for (const auto& entry : entries) {
    // The widths must match the header's: permissions padded to 10, size set right in 12. They are
    // minimums, so a longer value shifts its row and is not cut; the name comes last because its
    // length is free.
    out += fmt::format("{:10} {:>12} {}\n", entry.permissions, size_text(entry.size, "-"),
                       name_text(entry));
  }
  out += fmt::format("\n{} items\n", entries.size());
  return out;
}

void handle_files_command(Streams& io, const cli::tree::FilesCommand& command,
                          const std::optional<std::string>& device, OutputFormat format) {
  auto client = device::FilesClient::create().with_device(device);
  // Both notes are set before the visit, because transfer copies the client as it stands at that
  // moment.
  client.on_silence(show_transfer_waiting(io));
  client.on_skipped(show_skipped(io));
  std::visit(FilesRunner{io, client, format}, command.value);
}

}  // namespace vorn::commands
