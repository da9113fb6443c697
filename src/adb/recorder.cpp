#include "adb/recorder.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "util/base64.hpp"
#include "util/line_writer.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::adb {

namespace {

std::string dropped_records_text(std::uint64_t count, std::string_view target) {
  return count == 1 ? fmt::format("VORN_ADB_RECORD: 1 record was dropped while {} could not take it",
                                  target)
                    : fmt::format("VORN_ADB_RECORD: {} records were dropped while {} could not "
                                  "take them",
                                  count, target);
}

// The transcript never holds up the run it records: a record it cannot take
// at once (a FIFO whose reader stalls) is dropped and counted, and the count
// is logged once a record goes through again.
struct Transcript {
  std::mutex mutex;
  std::uint64_t dropped = 0;
  std::string target;  // as the variable named it when the last record was offered
  // The file of a record that it took only in part, kept open until the rest
  // is out: no other record starts before it ends.
  std::unique_ptr<util::LineWriter> owing;

  // Records never told of are told at the end.
  ~Transcript() {
    try {
      if (owing && !owing->settle()) ++dropped;
    } catch (const std::system_error&) {
      ++dropped;
    }
    if (dropped > 0) log::warn("adb", "{}", dropped_records_text(dropped, target));
  }
};

Transcript& transcript() {
  static Transcript t;
  return t;
}

// Writes the record, or drops and counts it. Throws FsError.
void append_record(Transcript& t, const std::filesystem::path& path, const std::string& line) {
  try {
    if (t.owing) {
      if (!t.owing->settle()) {
        ++t.dropped;
        return;
      }
      t.owing.reset();
    }
    // The record holds everything adb printed, tokens included: owner only.
    auto writer =
        std::make_unique<util::LineWriter>(platform::open_for_appending(path, 0600).release());
    if (!writer->put(line)) {
      ++t.dropped;
      return;
    }
    if (t.dropped > 0) log::warn("adb", "{}", dropped_records_text(t.dropped, t.target));
    t.dropped = 0;
    if (writer->owes()) t.owing = std::move(writer);
  } catch (const std::system_error& e) {
    throw platform::fs_error(
        fmt::format("failed to write to file {}", platform::quoted_path(path)), e.code().value());
  }
}

}  // namespace

bool recording_adb_commands() {
  auto target = platform::env_text("VORN_ADB_RECORD");
  return target && !target->empty();
}

void record_adb_command(const std::vector<std::string>& args, const ProcessOutput& output) {
  auto target = platform::env_text("VORN_ADB_RECORD");
  if (!target || target->empty()) return;
  try {
    nlohmann::ordered_json record;
    record["args"] = args;
    record["stdout_b64"] = util::base64_encode(output.out);
    record["stderr_b64"] = util::base64_encode(output.err);
    record["exit_code"] = static_cast<std::int32_t>(output.status);
    std::string line = util::json_text(record, -1, util::InvalidUtf8::Replace) + "\n";

    Transcript& t = transcript();
    std::lock_guard lock(t.mutex);
    t.target = *target;
    std::filesystem::path path(*target);
    if (path.has_parent_path()) platform::create_directories(path.parent_path(), 0700);
    append_record(t, path, line);
  } catch (const std::exception& e) {
    log::warn("adb", "VORN_ADB_RECORD: failed to append to {}: {}", *target, e.what());
  }
}

}  // namespace vorn::adb
