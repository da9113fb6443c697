/*
 * Keeps one JSON snapshot per tool of how far its install has got. Snapshots are stored through
 * write_install_progress, which first renews an in-memory record meant for the signal path and
 * then replaces the file. That record exists only while the InterruptedInstallRecord that
 * registered it is alive; install_lock_taken fills it and install_lock_released empties it.
 * update_install_state builds on the stored snapshot, while the callback from
 * install_progress_reporter writes fresh ones at a limited rate.
 */
#include "core/tools/install_progress.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_dir.hpp"
#include "core/tools/install_step.hpp"
#include "core/tools/manifest.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::core::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLog = "vorn_lib::core::tools::install_progress";
// parse_install_progress accepts only the words of the states listed here, so a new state has to
// be added both to this list and to install_state_text. Left out here, a snapshot that holds it
// would be read as no snapshot at all.
constexpr InstallState kStates[] = {InstallState::Unknown,     InstallState::Fetching,
                                    InstallState::Downloading, InstallState::Extracting,
                                    InstallState::Complete,    InstallState::Error};

// The final records of the installs under way, by tool; a write of a tool's
// progress renews its record under the lock, so renewals never overlap.
struct FinalRecords {
  std::mutex mutex;
  std::map<std::string, platform::LiveFinalRecord> by_tool;
};

FinalRecords& final_records() {
  static FinalRecords records;
  return records;
}

// What the signal path writes for the install whose progress is `p`.
void renew_final_record(const InstallProgress& p) {
  auto& records = final_records();
  std::lock_guard lock(records.mutex);
  auto it = records.by_tool.find(p.tool);
  if (it == records.by_tool.end()) return;
  // An install that has ended has nothing left to interrupt. Its record is emptied before the last
  // snapshot goes to disk, so a later signal has no interrupted error to put over it.
  if (p.state == InstallState::Complete || p.state == InstallState::Error) {
    it->second.set({});
    return;
  }
  // The copy keeps the version, byte counts and times of the live snapshot; only state and error
  // differ.
  InstallProgress ended = p;
  ended.state = InstallState::Error;
  ended.error = std::string(kInterruptedInstall);
  it->second.set(serialize_install_progress(ended));
}

}  // namespace

std::string_view install_state_text(InstallState s) {
  switch (s) {
    case InstallState::Unknown: return "unknown";
    case InstallState::Fetching: return "fetching";
    case InstallState::Downloading: return "downloading";
    case InstallState::Extracting: return "extracting";
    case InstallState::Complete: return "complete";
    case InstallState::Error: return "error";
  }
  return "unknown";
}

InstallProgress InstallProgress::create(std::string tool) {
  InstallProgress p;
  p.tool = std::move(tool);
  p.started_at = install_time_now();
  p.updated_at = p.started_at;
  return p;
}

fs::path install_progress_path(const std::string& tool) {
  try {
    return config::config_dir() / "tools_install" / (tool + ".json");
  } catch (const std::exception& e) {
    throw InstallError(fmt::format("Failed to resolve config dir: {}", e.what()));
  }
}

// Returns nullopt for bad JSON, a missing "tool" or "state", an unknown state word or a field of
// the wrong type. The helpers below signal a bad field by throwing, which the catch at the end
// turns into nullopt.
std::optional<InstallProgress> parse_install_progress(std::string_view text) {
  try {
    auto doc = util::parse_json_strict(text);
    if (!doc.is_object()) return std::nullopt;
    InstallProgress p;
    if (!doc.contains("tool") || !doc.contains("state")) return std::nullopt;
    p.tool = doc.at("tool").get<std::string>();
    const auto word = doc.at("state").get<std::string>();
    bool known = false;
    for (auto s : kStates) {
      if (install_state_text(s) == word) {
        p.state = s;
        known = true;
      }
    }
    if (!known) return std::nullopt;
    auto text_field = [&](const char* key) -> std::optional<std::string> {
      if (!doc.contains(key) || doc.at(key).is_null()) return std::nullopt;
      return doc.at(key).get<std::string>();
    };
    // A missing count reads as 0, but one that is present must be a whole number of at least 0: 12
    // passes, while -1, 1.5 and null throw.
    auto count = [&](const char* key) -> std::uint64_t {
      if (!doc.contains(key)) return 0;
      const auto& v = doc.at(key);
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        throw std::invalid_argument("not a count");
      }
      return v.get<std::uint64_t>();
    };
    p.version = text_field("version");
    p.error = text_field("error");
    p.started_at = text_field("started_at");
    p.updated_at = text_field("updated_at");
    p.bytes_downloaded = count("bytes_downloaded");
    p.total_bytes = count("total_bytes");
    const std::uint64_t pct = count("pct");
    // Checked before the narrowing cast, which would turn 300 into 44.
    if (pct > 255) return std::nullopt;
    p.pct = static_cast<std::uint8_t>(pct);
    return p;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string serialize_install_progress(const InstallProgress& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto opt = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  j["tool"] = p.tool;
  j["state"] = install_state_text(p.state);
  j["version"] = opt(p.version);
  j["bytes_downloaded"] = p.bytes_downloaded;
  j["total_bytes"] = p.total_bytes;
  j["pct"] = p.pct;
  j["error"] = opt(p.error);
  j["started_at"] = opt(p.started_at);
  j["updated_at"] = opt(p.updated_at);
  // An indent of -1 gives compact output on one line. The replace handler puts U+FFFD where a
  // string is not valid UTF-8; the default handler would throw and the snapshot would be lost.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A snapshot that is absent or does not parse gives nullopt; a config directory that cannot be
// resolved or a file that cannot be read throws InstallError.
std::optional<InstallProgress> read_install_progress(const std::string& tool) {
  const fs::path path = install_progress_path(tool);
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::nullopt;
  std::string text;
  try {
    text = platform::read_small_file(path, platform::kSmallFileLimit);
  } catch (...) {
    std::throw_with_nested(InstallError("Failed to read install progress file"));
  }
  return parse_install_progress(text);
}

// The record is renewed first, so it is up to date even when the file cannot be written. Failures
// with the path, directory or file are logged and not passed on, so they do not end the install
// being reported.
void write_install_progress(const InstallProgress& p) {
  renew_final_record(p);
  try {
    const fs::path path = install_progress_path(p.tool);
    try {
      platform::create_directories(path.parent_path(), 0700);
    } catch (...) {
      std::throw_with_nested(InstallError("Failed to create install progress directory"));
    }
    try {
      platform::write_file_atomic(path, serialize_install_progress(p), 0600);
    } catch (...) {
      std::throw_with_nested(InstallError("Failed to write install progress file"));
    }
  } catch (const std::exception& e) {
    log::warn(kLog, "Failed to write tools install progress snapshot tool={} error={}", p.tool, e.what());
  }
}

InterruptedInstallRecord::InterruptedInstallRecord(std::string tool) : tool_(std::move(tool)) {
  fs::path path;
  try {
    path = install_progress_path(tool_);
  } catch (const std::exception& e) {
    log::warn(kLog, "Failed to write tools install progress snapshot tool={} error={}", tool_, e.what());
    return;
  }
  auto& records = final_records();
  std::lock_guard lock(records.mutex);
  // try_emplace leaves an existing entry alone and reports false. A second object for the same
  // tool then does not own the entry, and its destructor leaves it in place.
  registered_ = records.by_tool.try_emplace(tool_, path).second;
}

// Writes nothing unless a record is registered for the tool. The lookup has its own scope because
// write_install_progress takes the same non-recursive mutex again; holding it across that call
// would deadlock.
void install_lock_taken(const std::string& tool) {
  {
    auto& records = final_records();
    std::lock_guard lock(records.mutex);
    if (!records.by_tool.contains(tool)) return;
  }
  // Renews the record with it.
  write_install_progress(InstallProgress::create(tool));
}

// Empties the record but keeps the entry, so taking the lock again can fill it.
void install_lock_released(const std::string& tool) {
  auto& records = final_records();
  std::lock_guard lock(records.mutex);
  auto it = records.by_tool.find(tool);
  if (it != records.by_tool.end()) it->second.set({});
}

InterruptedInstallRecord::~InterruptedInstallRecord() {
  if (!registered_) return;
  auto& records = final_records();
  std::lock_guard lock(records.mutex);
  records.by_tool.erase(tool_);
}

// Carries byte counts and start time over from the stored snapshot, and the version too unless a
// new one is given. If the snapshot is missing or cannot be read, a fresh one is started.
void update_install_state(const std::string& tool, InstallState state,
                          const std::optional<std::string>& version) {
  std::optional<InstallProgress> p;
  try {
    p = read_install_progress(tool);
  } catch (const std::exception&) {
  }
  if (!p) p = InstallProgress::create(tool);
  p->state = state;
  if (version) p->version = version;
  p->updated_at = install_time_now();
  write_install_progress(*p);
}

ProgressCallback install_progress_reporter(std::string tool, std::optional<std::string> version,
                                           std::function<std::chrono::steady_clock::time_point()> clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  struct Throttle {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last;
    // Writes of one installation end in the order they were made, the
    // latest record last.
    std::mutex write;
  };
  auto throttle = std::make_shared<Throttle>();
  return [tool = std::move(tool), version = std::move(version), clock = std::move(clock),
          throttle](std::uint64_t bytes, std::optional<std::uint64_t> total_in) {
    const std::uint64_t total = total_in.value_or(0);
    // The report that reaches the total skips the throttle, so the final count is not dropped.
    // With an unknown total, held as 0, no report counts as complete.
    const bool complete = total > 0 && bytes >= total;
    if (!complete) {
      std::lock_guard lock(throttle->mutex);
      const auto now = clock();
      // The first report passes because `last` is still empty. Reports at 0, 100 and 260 ms write
      // the first and the third.
      if (throttle->last && now - *throttle->last < std::chrono::milliseconds(250)) return;
      throttle->last = now;
    }
    std::uint8_t pct = 0;
    if (total > 0) {
      // 2 of 3 bytes gives 67, and 399 of 400 already gives 100, so a pct of 100 does not prove
      // that all bytes are there. The clamp holds the value at 100 when more bytes than the total
      // are reported.
      const double v = std::round(static_cast<double>(bytes) / static_cast<double>(total) * 100.0);
      pct = static_cast<std::uint8_t>(std::clamp(v, 0.0, 100.0));
    }
    InstallProgress p;
    p.tool = tool;
    p.state = InstallState::Downloading;
    p.version = version;
    p.bytes_downloaded = bytes;
    p.total_bytes = total;
    p.pct = pct;
    p.started_at = install_time_now();
    p.updated_at = p.started_at;
    // Taken only after the throttle mutex is released, so reports that are going to be dropped do
    // not wait for a file write.
    std::lock_guard write(throttle->write);
    write_install_progress(p);
  };
}

}  // namespace vorn::core::tools
