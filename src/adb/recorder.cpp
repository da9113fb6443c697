#include "adb/recorder.hpp"

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::adb {

namespace {

std::mutex record_mutex;

}  // namespace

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

    std::lock_guard lock(record_mutex);
    std::filesystem::path path(*target);
    if (path.has_parent_path()) platform::create_directories(path.parent_path(), 0700);
    // The record holds everything adb printed, tokens included: owner only.
    platform::append_file(path, line, 0600);
  } catch (const std::exception& e) {
    log::warn("adb", "VORN_ADB_RECORD: failed to append to {}: {}", *target, e.what());
  }
}

}  // namespace vorn::adb
