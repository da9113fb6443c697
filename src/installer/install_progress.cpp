#include "installer/install_progress.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_dir.hpp"
#include "installer/install_step.hpp"
#include "installer/manifest.hpp"
#include "platform/folder.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallProgressLog = "vorn_lib::installer::install_progress";
constexpr InstallState kStates[] = {InstallState::Unknown,     InstallState::Fetching,
                                    InstallState::Downloading, InstallState::Extracting,
                                    InstallState::Complete,    InstallState::Error};

// What this process keeps of the installs under way, by tool, under one
// lock: the final records (a write of a tool's progress renews its record
// under the lock, so renewals never overlap), and the progress files held
// (flock) from their writing until the install ends, so that a reader that
// finds a file of an install under way that nobody holds knows its run is
// gone.
struct FinalRecords {
  std::mutex mutex;
  std::map<std::string, platform::LiveFinalRecord> by_tool;
  std::map<std::string, platform::FileHandle> held_by_tool;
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
  if (p.state == InstallState::Complete || p.state == InstallState::Error) {
    it->second.set({});
    return;
  }
  InstallProgress ended = p;
  ended.state = InstallState::Error;
  ended.error = std::string(kInterruptedInstall);
  it->second.set(serialize_install_progress(ended));
}

bool in_progress(InstallState s) {
  return s == InstallState::Fetching || s == InstallState::Downloading || s == InstallState::Extracting;
}

void hold_progress_file(const std::string& tool, platform::FileHandle file) {
  auto& records = final_records();
  std::lock_guard lock(records.mutex);
  if (file.get() < 0) {
    records.held_by_tool.erase(tool);
  } else {
    records.held_by_tool.insert_or_assign(tool, std::move(file));
  }
}

// The file a progress name's links end at: the one its writer replaces and
// holds.
fs::path written_file(const fs::path& path) {
  try {
    return platform::locate(path, platform::FinalLink::Follow, "failed to open file").shown();
  } catch (const std::exception&) {
    return path;
  }
}

// Whether a live run holds the progress file at `path` (also one of this
// process), and which file that was; nothing when it cannot be told.
struct Holder {
  dev_t device = 0;
  ino_t inode = 0;
  bool live = true;
};
std::optional<Holder> progress_holder(const fs::path& path) {
  platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) return std::nullopt;
  Holder holder{st.st_dev, st.st_ino, true};
  if (::flock(file.get(), LOCK_SH | LOCK_NB) == 0) {
    holder.live = false;
  } else if (errno != EWOULDBLOCK) {
    return std::nullopt;
  }
  return holder;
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
  return util::json_text(j, -1, util::InvalidUtf8::Replace);
}

namespace {

// The record as the file holds it; with `holder`, who held the file read.
std::optional<InstallProgress> read_progress_file(const std::string& tool, std::optional<Holder>* holder) {
  const fs::path path = install_progress_path(tool);
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return std::nullopt;
  if (holder) *holder = progress_holder(written_file(path));
  std::optional<std::string> text;
  try {
    // The record a failure or an end is written over: another user's file
    // there is none of the user's.
    text = platform::read_file_to_change(path, platform::kSmallFileLimit);
  } catch (...) {
    std::throw_with_nested(InstallError("Failed to read install progress file"));
  }
  if (!text) return std::nullopt;
  return parse_install_progress(*text);
}

}  // namespace

std::optional<InstallProgress> read_install_progress(const std::string& tool) {
  std::optional<Holder> holder;
  auto p = read_progress_file(tool, &holder);
  if (!p || !in_progress(p->state) || !holder || holder->live) return p;
  const fs::path path = written_file(install_progress_path(tool));
  // The file read is the one nobody held: not replaced meanwhile.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || st.st_dev != holder->device || st.st_ino != holder->inode) return p;
  p->state = InstallState::Error;
  p->error = std::string(kInterruptedInstall);
  return p;
}

void write_install_progress(const InstallProgress& p) {
  renew_final_record(p);
  try {
    const fs::path path = install_progress_path(p.tool);
    try {
      platform::create_directories(path.parent_path(), 0700);
    } catch (...) {
      std::throw_with_nested(InstallError("Failed to create install progress directory"));
    }
    platform::FileHandle held;
    try {
      platform::AtomicFile file(path, 0600);
      file.write(serialize_install_progress(p));
      // The mark of an install under way, kept until it ends: the writer's
      // lock on what it writes, kept past the rename by a descriptor of its
      // own. Where the file system has no locks, readers take the install
      // for one going on.
      if (in_progress(p.state)) held = platform::FileHandle(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
      file.commit();
    } catch (...) {
      std::throw_with_nested(InstallError("Failed to write install progress file"));
    }
    // The earlier file, replaced, is let go; an ended install holds none.
    hold_progress_file(p.tool, std::move(held));
  } catch (const std::exception& e) {
    log::warn(kInstallProgressLog,
              "Failed to write tools install progress snapshot tool={} error={}", p.tool, e.what());
  }
}

InterruptedInstallRecord::InterruptedInstallRecord(std::string tool) : tool_(std::move(tool)) {
  fs::path path;
  try {
    // The signal path renames its record over the file the links end at,
    // as every write of the progress does.
    path = written_file(install_progress_path(tool_));
  } catch (const std::exception& e) {
    log::warn(kInstallProgressLog,
              "Failed to write tools install progress snapshot tool={} error={}", tool_, e.what());
    return;
  }
  auto& records = final_records();
  std::lock_guard lock(records.mutex);
  registered_ = records.by_tool.try_emplace(tool_, path).second;
}

void install_lock_taken(const std::string& tool) {
  {
    auto& records = final_records();
    std::lock_guard lock(records.mutex);
    if (!records.by_tool.contains(tool)) return;
  }
  // Renews the record with it.
  write_install_progress(InstallProgress::create(tool));
}

void install_lock_released(const std::string& tool) {
  // The install has ended here, however it ended: a file it left in a state
  // under way reads as interrupted.
  hold_progress_file(tool, platform::FileHandle());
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

void update_install_state(const std::string& tool, InstallState state,
                          const std::optional<std::string>& version) {
  std::optional<InstallProgress> p;
  try {
    p = read_progress_file(tool, nullptr);
  } catch (const std::exception&) {
  }
  if (!p) p = InstallProgress::create(tool);
  p->state = state;
  if (version) p->version = version;
  p->updated_at = install_time_now();
  write_install_progress(*p);
}

namespace {

// The tool's record as a reader finds it, or a new one: the start of a
// record that ends the install.
InstallProgress last_or_new_record(const std::string& tool) {
  try {
    if (auto p = read_install_progress(tool)) return *p;
  } catch (const std::exception&) {
  }
  return InstallProgress::create(tool);
}

}  // namespace

void write_install_complete(const std::string& tool) {
  InstallProgress p = last_or_new_record(tool);
  p.state = InstallState::Complete;
  p.pct = 100;
  p.error.reset();
  if (p.total_bytes != 0) p.bytes_downloaded = p.total_bytes;
  p.updated_at = install_time_now();
  write_install_progress(p);
}

void write_install_failure(const std::string& tool, std::string error) {
  // Read, changed and saved under the tool's lock, never waited for: the
  // holder is another run installing the tool, whose record stands.
  std::optional<platform::FileChangeLock> lock;
  try {
    const fs::path path = install_progress_path(tool);
    platform::create_directories(path.parent_path(), 0700);
    lock.emplace(path, [](std::chrono::milliseconds) { return false; });
  } catch (const std::exception& e) {
    log::debug(kInstallProgressLog, "Install failure not recorded tool={} error={}", tool,
               e.what());
    return;
  }
  InstallProgress p = last_or_new_record(tool);
  p.state = InstallState::Error;
  p.error = std::move(error);
  p.updated_at = install_time_now();
  write_install_progress(p);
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
    const bool complete = total > 0 && bytes >= total;
    if (!complete) {
      std::lock_guard lock(throttle->mutex);
      const auto now = clock();
      if (throttle->last && now - *throttle->last < std::chrono::milliseconds(250)) return;
      throttle->last = now;
    }
    std::uint8_t pct = 0;
    if (total > 0) {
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
    std::lock_guard write(throttle->write);
    write_install_progress(p);
  };
}

}  // namespace vorn::installer
