#include "devtelemetry/handover.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "machine_id/machine_id.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace vorn::devtelemetry {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHandoverLog = "devtelemetry::handover";
constexpr std::string_view kSuffix = ".json";

// "<session uuid>.json": what a run writes, and nothing else (a writer's
// temporary, say) is taken.
bool is_run_file(std::string_view name) {
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  return util::is_uuid_text(name);
}

// The run file: "vorn-run 1\n", then netstrings ("<length>:<bytes>,"): the
// session id, the application's name and version, the number of events, and
// per event its name, its time, the number of its extras and per extra the
// key, the kind of value ("s" text, "i" signed, "u" unsigned, "f" float, "b"
// flag) and the value. Plain bytes with their lengths: a run writes its file
// with a few copies, and the uploader, which nobody waits for, makes the
// store's JSON of it.
constexpr std::string_view kMagic = "vorn-run 1\n";

void put(std::string& out, std::string_view bytes) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, bytes.size()).ptr;
  out.append(digits, end);
  out += ':';
  out.append(bytes);
  out += ',';
}

template <typename T>
void put_number(std::string& out, T value) {
  char digits[64];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  put(out, std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// Reads the netstrings of a run file, each checked against what is left.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), length);
    if (ec != std::errc() || end == rest_.data()) return std::nullopt;
    const auto digits = static_cast<std::size_t>(end - rest_.data());
    if (digits > 20 || digits >= rest_.size() || rest_[digits] != ':') return std::nullopt;
    rest_.remove_prefix(digits + 1);
    if (length >= rest_.size() || rest_[length] != ',') return std::nullopt;
    const std::string_view bytes = rest_.substr(0, length);
    rest_.remove_prefix(length + 1);
    return bytes;
  }

  template <typename T>
  std::optional<T> number() {
    const auto bytes = next();
    if (!bytes) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(bytes->data(), bytes->data() + bytes->size(), value);
    if (ec != std::errc() || end != bytes->data() + bytes->size()) return std::nullopt;
    return value;
  }

  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

std::optional<platform::Folder> runs_folder(const platform::Folder& folder) {
  try {
    if (!folder.entry(kRunsFolder)) return std::nullopt;
    return folder.sub(kRunsFolder);
  } catch (const platform::FsError& e) {
    log::debug(kHandoverLog, "Cannot open the runs' folder error={}", e.what());
    return std::nullopt;
  }
}

std::size_t count_runs(const platform::Folder& runs) {
  const auto names = runs.names();
  return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), is_run_file));
}

}  // namespace

platform::Folder store_folder(const fs::path& db_path) {
  // Made private (when not made so) only by the store's opening, once the
  // store's name was looked at as the folder stood: a link another user
  // planted there while they could is refused then, not followed.
  return db_path.has_parent_path()
             ? platform::Folder::open_or_make(db_path.parent_path(), machine_id::kPrivateDirMode)
             : platform::Folder::working();
}

namespace {

std::size_t event_size(const Event& event) {
  std::size_t size = event.event_name.size() + 64;
  for (const auto& [key, value] : event.extras) {
    size += key.size() + 48;
    if (const auto* text = std::get_if<std::string>(&value)) size += text->size();
  }
  return size;
}

void put_event(std::string& out, const Event& event) {
  put(out, event.event_name);
  put_number(out, event.timestamp);
  put_number(out, event.extras.size());
  for (const auto& [key, value] : event.extras) {
    put(out, key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            put(out, "s");
            put(out, v);
          } else if constexpr (std::is_same_v<T, bool>) {
            put(out, "b");
            put(out, v ? "1" : "0");
          } else {
            put(out, std::is_same_v<T, double>         ? "f"
                     : std::is_same_v<T, std::int64_t> ? "i"
                                                       : "u");
            put_number(out, v);
          }
        },
        value);
  }
}

}  // namespace

RunFileWriter::RunFileWriter(std::string_view session_id, std::string_view app_name,
                             std::string_view app_version)
    : session_id_(session_id) {
  head_.reserve(kMagic.size() + session_id.size() + app_name.size() + app_version.size() + 16);
  head_ += kMagic;
  put(head_, session_id);
  put(head_, app_name);
  put(head_, app_version);
}

bool RunFileWriter::add(const Event& event) {
  const std::size_t before = events_text_.size();
  events_text_.reserve(before + event_size(event));
  put_event(events_text_, event);
  // The count and the head stay within the room kept for them.
  if (head_.size() + 32 + events_text_.size() > kRunFileLimit) {
    events_text_.resize(before);
    return false;
  }
  ++events_;
  return true;
}

std::string RunFileWriter::text() const {
  std::string out;
  out.reserve(head_.size() + 24 + events_text_.size());
  out += head_;
  put_number(out, events_);
  out += events_text_;
  return out;
}

std::string run_file_text(const HandedRun& run) {
  RunFileWriter writer(run.session_id, run.app_name, run.app_version);
  for (const Event& event : run.events) writer.add(event);
  return writer.text();
}

std::optional<HandedRun> read_run_file(std::string_view text) {
  if (!text.starts_with(kMagic)) return std::nullopt;
  Reader in(text.substr(kMagic.size()));
  HandedRun run;
  auto session = in.next();
  auto app_name = in.next();
  auto app_version = in.next();
  auto events = in.number<std::size_t>();
  // Every event takes a few bytes at least: a count past that is no run's.
  if (!session || !util::is_uuid_text(*session) || !app_name || !app_version || !events ||
      *events > text.size()) {
    return std::nullopt;
  }
  run.session_id = *session;
  run.app_name = *app_name;
  run.app_version = *app_version;
  for (std::size_t e = 0; e < *events; ++e) {
    auto name = in.next();
    auto stamp = in.number<double>();
    auto extras = in.number<std::size_t>();
    if (!name || !stamp || !extras || *extras > text.size()) return std::nullopt;
    Event event{std::string(*name)};
    event.timestamp = *stamp;
    for (std::size_t x = 0; x < *extras; ++x) {
      auto key = in.next();
      auto kind = in.next();
      if (!key || !kind || kind->size() != 1) return std::nullopt;
      std::optional<ExtraValue> value;
      switch ((*kind)[0]) {
        case 's':
          if (auto v = in.next()) value = std::string(*v);
          break;
        case 'b':
          if (auto v = in.next(); v && (*v == "0" || *v == "1")) value = *v == "1";
          break;
        case 'i':
          if (auto v = in.number<std::int64_t>()) value = *v;
          break;
        case 'u':
          if (auto v = in.number<std::uint64_t>()) value = *v;
          break;
        case 'f':
          if (auto v = in.number<double>()) value = *v;
          break;
      }
      if (!value) return std::nullopt;
      event.extras.insert_or_assign(std::string(*key), std::move(*value));
    }
    run.events.push_back(std::move(event));
  }
  if (!in.done()) return std::nullopt;
  return run;
}

std::string run_file_name(std::string_view session_id) {
  return std::string(session_id) + std::string(kSuffix);
}

namespace {

[[noreturn]] void spool_failure(const platform::Folder& runs, std::string_view step, int err) {
  throw platform::fs_error(
      fmt::format("{} {}", step, platform::quoted_path(runs.shown(kSpoolName))), err);
}

// Appends `record` to the spool in `runs`; false when it is not written.
bool append_to_spool(const platform::Folder& runs, std::string_view record, bool check_room) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto opened = runs.open_at(kSpoolName, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK,
                               machine_id::kPrivateFileMode);
    if (!opened) continue;
    const int fd = opened->get();
    if (const auto hook = spool_write_hook.load()) hook(false);
    // Held while this run writes, so that an uploader that renamed the spool
    // reads it only after; a spool an uploader holds is being taken, and the
    // record goes to a new one.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK || err == EINTR) continue;
      spool_failure(runs, "failed to lock file", err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      spool_failure(runs, "failed to read metadata of", err);
    }
    if (!S_ISREG(st.st_mode)) spool_failure(runs, "failed to open file", EINVAL);
    // Renamed to be taken since it was opened: the uploader may have read it.
    const auto named = runs.entry(kSpoolName);
    if (!named || named->st_ino != st.st_ino || named->st_dev != st.st_dev) continue;
    if (const auto hook = spool_write_hook.load()) hook(true);
    const auto size = static_cast<std::size_t>(st.st_size);
    if ((check_room && size >= kSpoolRoom) || size + record.size() > kSpoolLimit) {
      log::debug(kHandoverLog, "Run's events dropped: the runs' spool is full bytes={}", size);
      return false;
    }
    // One write: the record lands whole after those before it. A short one
    // (a full disk) leaves a record cut short, which the uploader skips.
    for (std::size_t done = 0; done < record.size();) {
      const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;
        spool_failure(runs, "failed to write file", err);
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  log::debug(kHandoverLog, "Run's events dropped: the runs' spool was taken while the run wrote");
  return false;
}

bool hand_over_text(const platform::Folder& folder, std::string_view session_id,
                    const std::string& text, bool check_room) {
  if (text.size() > kRunFileLimit) {
    log::debug(kHandoverLog, "Run's events dropped: too large to hand over bytes={}", text.size());
    return false;
  }
  std::string record;
  record.reserve(text.size() + 24);
  put(record, text);
  platform::Folder runs = folder.make_sub(kRunsFolder, machine_id::kPrivateDirMode);
  try {
    return append_to_spool(runs, record, check_room);
  } catch (const platform::FsError& e) {
    // A spool this run cannot write (root's, say, or something else at its
    // name): the run's file of its own, which the uploader takes as well.
    log::debug(kHandoverLog, "Cannot write to the runs' spool; the run writes a file of its own error={}",
               e.what());
  }
  if (check_room && count_runs(runs) >= kMaxOwnRunFiles) {
    log::debug(kHandoverLog, "Run's events dropped: {} runs' files wait already", kMaxOwnRunFiles);
    return false;
  }
  // A copy of what is in memory: a power cut may lose it, nothing else.
  return platform::make_new_file(runs, run_file_name(session_id), text,
                                 machine_id::kPrivateFileMode);
}

}  // namespace

bool hand_over(const platform::Folder& folder, const HandedRun& run, bool check_room) {
  if (run.events.empty()) return false;
  return hand_over_text(folder, run.session_id, run_file_text(run), check_room);
}

bool hand_over(const platform::Folder& folder, const RunFileWriter& run, bool check_room) {
  if (run.events() == 0) return false;
  return hand_over_text(folder, run.session_id(), run.text(), check_room);
}

bool runs_waiting(const platform::Folder& folder) {
  auto runs = runs_folder(folder);
  if (!runs) return false;
  try {
    const auto spool = runs->entry(kSpoolName);
    return (spool && spool->st_size > 0) || runs->entry(kTakenSpoolName) || count_runs(*runs) > 0;
  } catch (const platform::FsError& e) {
    log::debug(kHandoverLog, "Cannot read the runs' folder error={}", e.what());
    return false;
  }
}

namespace {

// What a taken spool's runs may still be writing, they finish within
// microseconds; one stopped in its write (a terminal's Ctrl-Z) is not waited
// for past this.
constexpr auto kSpoolWritersWait = std::chrono::seconds(2);

struct RunIds {
  const std::string& machine_id;
  const std::string& device_id;
};

std::size_t store_run(EventStore& store, HandedRun& run, const RunIds& ids) {
  for (Event& event : run.events) event.with_extra("machine_id", ids.device_id);
  // A session in the store already was taken before, and only the removal
  // of what held it was cut short.
  return store
      .import_run(run.session_id, run.app_name, run.app_version, ids.machine_id, ids.device_id,
                  run.events)
      .value_or(0);
}

// The record at `at` in a spool's text: its run file's text, and where the
// next record begins; nothing where no whole record stands.
std::optional<std::pair<std::string_view, std::size_t>> spool_record(std::string_view text,
                                                                      std::size_t at) {
  Reader in(text.substr(at));
  const auto bytes = in.next();
  if (!bytes) return std::nullopt;
  return std::pair{*bytes, static_cast<std::size_t>(bytes->data() + bytes->size() + 1 - text.data())};
}

// Where the next record may begin after a record cut short at `at`: the
// length in front of the next run file's first line.
std::size_t next_record_after(std::string_view text, std::size_t at) {
  const std::string mark = ":" + std::string(kMagic);
  const std::size_t found = text.find(mark, at + 1);
  if (found == std::string_view::npos) return text.size();
  std::size_t start = found;
  while (start > at + 1 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  return start;
}

// Takes the spool `name` in `runs` into the store and removes it.
std::size_t take_spool(const platform::Folder& runs, std::string_view name, EventStore& store,
                       const RunIds& ids) {
  auto opened = runs.open_at(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return 0;
  // Only a file is a spool: what else stands at the name is left alone.
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  for (const auto until = std::chrono::steady_clock::now() + kSpoolWritersWait;
       ::flock(opened->get(), LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string text;
  try {
    text = platform::read_open_file(std::move(*opened), runs.shown(name), kSpoolLimit + kRunFileLimit);
  } catch (const platform::FsError& e) {
    // Past any size runs write: nothing in it is taken, ever.
    log::info(kHandoverLog, "A spool that cannot be read is removed name={} error={}", name,
              e.what());
    try {
      (void)runs.remove(name);
    } catch (const platform::FsError& gone) {
      log::debug(kHandoverLog, "Cannot remove a spool name={} error={}", name, gone.what());
    }
    return 0;
  }
  std::size_t stored = 0;
  std::size_t skipped = 0;
  for (std::size_t at = 0; at < text.size();) {
    auto record = spool_record(text, at);
    std::optional<HandedRun> run;
    if (record) run = read_run_file(record->first);
    if (!run) {
      ++skipped;
      at = next_record_after(text, at);
      continue;
    }
    stored += store_run(store, *run, ids);
    at = record->second;
  }
  if (skipped > 0) {
    log::info(kHandoverLog, "Records of the spool that hold no run are skipped count={}", skipped);
  }
  (void)runs.remove(name);
  return stored;
}

}  // namespace

std::size_t take_runs(const platform::Folder& folder, EventStore& store,
                      const std::string& machine_id, const std::string& device_id) {
  auto runs = runs_folder(folder);
  if (!runs) return 0;
  const RunIds ids{machine_id, device_id};
  // What writers killed while writing left.
  platform::remove_stale_temporaries_in(*runs);
  std::size_t stored = 0;
  // A spool an uploader killed in its taking left, which holds the name a
  // spool is taken under, then the spool.
  stored += take_spool(*runs, kTakenSpoolName, store, ids);
  if (const auto spool = runs->entry(kSpoolName);
      spool && S_ISREG(spool->st_mode) &&
      runs->rename_without_replacing(kSpoolName, *runs, kTakenSpoolName)) {
    stored += take_spool(*runs, kTakenSpoolName, store, ids);
  }
  std::vector<std::tuple<std::int64_t, std::string>> files;
  for (std::string& name : runs->names()) {
    if (!is_run_file(name)) continue;
    const auto st = runs->entry(name);
    if (!st || !S_ISREG(st->st_mode)) continue;
    files.emplace_back(std::int64_t{st->st_mtim.tv_sec} * 1'000'000'000 + st->st_mtim.tv_nsec,
                       std::move(name));
  }
  std::sort(files.begin(), files.end());
  for (const auto& [stamp, name] : files) {
    std::optional<HandedRun> run;
    try {
      auto opened = runs->open_at(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      if (!opened) continue;
      run = read_run_file(
          platform::read_open_file(std::move(*opened), runs->shown(name), kRunFileLimit));
    } catch (const platform::FsError& e) {
      // Left for a later uploader.
      log::debug(kHandoverLog, "Cannot read a run's file name={} error={}", name, e.what());
      continue;
    }
    if (!run) {
      log::info(kHandoverLog, "A run's file that holds no run is removed name={}", name);
    } else {
      stored += store_run(store, *run, ids);
    }
    try {
      (void)runs->remove(name);
    } catch (const platform::FsError& e) {
      // Taken again later finds its session known, and stores nothing twice.
      log::debug(kHandoverLog, "Cannot remove a run's file name={} error={}", name, e.what());
    }
  }
  return stored;
}

}  // namespace vorn::devtelemetry
