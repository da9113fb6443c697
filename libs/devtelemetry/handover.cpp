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

// "<session uuid>.json", or "ended.<n>.json" of the signal path: what runs
// write, and nothing else (a writer's temporary, what was set aside) is
// taken.
bool is_run_file(std::string_view name) {
  if (!name.ends_with(kRunFileSuffix)) return false;
  name.remove_suffix(kRunFileSuffix.size());
  if (name.starts_with(kSignalRunStem)) {
    name.remove_prefix(kSignalRunStem.size());
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
    return !name.empty() && ec == std::errc() && end == name.data() + name.size() &&
           n < kSignalRunFiles && (name.size() == 1 || name[0] != '0');
  }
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

// Nobody but the user may write it (2): a regular file of the user's without
// the group's and others' write bits, and one name. No ACL can let anyone
// else write to it then: its mask is the group bits. What a descriptor's
// fstat shows, at no further cost (platform::others_may_write asks for the
// ACL too).
std::optional<std::string_view> unusable_file(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return kNotAFile;
  if (!platform::is_users(st) || (st.st_mode & 022) != 0 || st.st_nlink > 1) return kOthersMayWrite;
  return std::nullopt;
}

// Why what stands at a name could not be opened, as its name set aside says.
std::string_view reason_of(const platform::FsError& e) {
  return e.code().value() == ELOOP ? kNotAFile : kUnreadable;
}

bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool set_aside(const platform::Folder& folder, std::string_view name, std::string_view reason,
               const std::optional<struct stat>& seen) {
  std::optional<std::string> moved;
  try {
    moved = platform::move_aside(platform::Place{folder.duplicate(), std::string(name)}, reason)
                .filename()
                .string();
  } catch (const platform::FsError& e) {
    if (e.code() != std::errc::file_exists) {
      // Left where it is: the next look tries again.
      log::info(kHandoverLog, "Cannot set aside name={} reason={} error={}", name, reason, e.what());
      return false;
    }
    log::debug(kHandoverLog, "Every name to set aside is taken name={} reason={}", name, reason);
  }
  if (!moved) {
    try {
      return folder.remove_tree(name);
    } catch (const platform::FsError& e) {
      log::info(kHandoverLog, "Cannot remove what cannot be taken name={} error={}", name, e.what());
      return false;
    }
  }
  // Another run or uploader that found the same thing may have set it aside
  // first and made the new one in its place, which this rename then took:
  // that goes back.
  if (seen) {
    std::optional<struct stat> now;
    try {
      now = folder.entry(*moved);
    } catch (const platform::FsError&) {
    }
    if (now && !same_entry(*now, *seen)) {
      try {
        if (folder.rename_without_replacing(*moved, folder, name)) return true;
      } catch (const platform::FsError& e) {
        log::info(kHandoverLog, "Cannot put back what another set aside name={} error={}", name,
                  e.what());
      }
    }
  }
  log::info(kHandoverLog, "Set aside what cannot be taken name={} reason={} now={}", name, reason,
            *moved);
  return true;
}

bool set_aside_unless_own_file(const platform::Folder& folder, std::string_view name) {
  std::optional<struct stat> entry;
  try {
    entry = folder.entry(name);
  } catch (const platform::FsError& e) {
    log::debug(kHandoverLog, "Cannot look at name={} error={}", name, e.what());
    return false;
  }
  if (!entry) return true;
  std::optional<std::string_view> why;
  // Looked at first, so that no device is ever opened; then by what the
  // descriptor shows, for what was put there meanwhile.
  if (!S_ISREG(entry->st_mode)) {
    why = kNotAFile;
  } else {
    try {
      auto opened = folder.open_at(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
      if (!opened) return true;
      struct stat st {};
      if (::fstat(opened->get(), &st) != 0) {
        why = kUnreadable;
      } else if (!S_ISREG(st.st_mode)) {
        why = kNotAFile;
      } else if (!platform::is_users_or_roots(st)) {
        why = kOthersMayWrite;
      }
      if (why) entry = st;
    } catch (const platform::FsError& e) {
      why = reason_of(e);
    }
  }
  if (!why) return true;
  return set_aside(folder, name, *why, entry);
}

namespace {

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

std::optional<platform::Folder> private_runs_folder(const platform::Folder& folder, bool make) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto entry = folder.entry(kRunsFolder);
    if (!make && !entry) return std::nullopt;
    std::optional<platform::Folder> made;
    try {
      made = folder.make_sub(kRunsFolder, machine_id::kPrivateDirMode);
    } catch (const platform::FsError& e) {
      // A file, a FIFO, a link that leads to no folder of the user's: set
      // aside, and the folder made in its place. A folder that cannot be
      // opened is the failure it is.
      const auto now = folder.entry(kRunsFolder);
      if (!now || S_ISDIR(now->st_mode)) throw;
      log::debug(kHandoverLog, "The runs' folder's name holds no folder error={}", e.what());
      if (!set_aside(folder, kRunsFolder, kNotAFolder, now)) return std::nullopt;
      make = true;
      continue;
    }
    platform::Folder runs = std::move(*made);
    const struct stat& st = runs.status();
    if (platform::is_users_private_folder(st)) return runs;
    if (platform::is_users(st)) {
      log::info(kHandoverLog, "The runs' folder is made private again mode={:o}", st.st_mode & 07777);
      machine_id::make_private(runs, machine_id::kPrivateDirMode);
      return runs;
    }
    if (!set_aside(folder, kRunsFolder, kOthersMayWrite)) return std::nullopt;
    make = true;
  }
  return std::nullopt;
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

std::string RunFileWriter::text_with(const Event& extra) const {
  std::string out;
  out.reserve(head_.size() + 24 + events_text_.size() + event_size(extra));
  out += head_;
  put_number(out, events_ + 1);
  out += events_text_;
  put_event(out, extra);
  return out;
}

std::string run_file_name(std::string_view session_id) {
  return std::string(session_id) + std::string(kRunFileSuffix);
}

fs::path signal_record_path(const fs::path& db_path, std::string_view session_id) {
  return db_path.parent_path() / kRunsFolder / run_file_name(session_id);
}

platform::LiveFinalRecord::FreeNames signal_record_names(std::string_view session_id) {
  // The session's first digits: runs ended together try names apart.
  unsigned first = 0;
  (void)std::from_chars(session_id.data(), session_id.data() + std::min<std::size_t>(session_id.size(), 6),
                        first, 16);
  return {kSignalRunStem, kRunFileSuffix, kSignalRunFiles, first % kSignalRunFiles};
}

namespace {

[[noreturn]] void spool_failure(const platform::Folder& runs, std::string_view step, int err) {
  throw platform::fs_error(
      fmt::format("{} {}", step, platform::quoted_path(runs.shown(kSpoolName))), err);
}

// How a record's append went: written, dropped for the spool's room, or to
// be written as a file of the run's own (its spool taken under it).
enum class Appended { Written, Full, OwnFile };

// Appends `record` to the spool in `runs` (2 to 4).
Appended append_to_spool(const platform::Folder& runs, std::string_view record, bool check_room) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto opened = runs.open_at(kSpoolName, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK,
                               machine_id::kPrivateFileMode);
    if (!opened) continue;
    const int fd = opened->get();
    if (const auto hook = spool_write_hook.load()) hook(false);
    // Held while this run writes, so that a taker that renamed the spool
    // reads it only after; a spool a taker holds is being taken, and the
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
    if (st.st_nlink == 0) continue;  // taken whole since it was opened
    if (const auto why = unusable_file(st)) {
      spool_failure(runs, fmt::format("refusing to write ({}) to", *why), EPERM);
    }
    // Renamed to be taken since it was opened: the taker may have read it.
    const auto named = runs.entry(kSpoolName);
    if (!named || named->st_ino != st.st_ino || named->st_dev != st.st_dev) continue;
    if (const auto hook = spool_write_hook.load()) hook(true);
    const auto size = static_cast<std::size_t>(st.st_size);
    if ((check_room && size >= kSpoolRoom) || size + record.size() > kSpoolLimit) {
      log::debug(kHandoverLog, "Run's events dropped: the runs' spool is full bytes={}", size);
      return Appended::Full;
    }
    // One write: the record lands whole after those before it. A short one
    // (a full disk) leaves a record cut short, which the taker skips.
    for (std::size_t done = 0; done < record.size();) {
      const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : ENOSPC;
        spool_failure(runs, "failed to write file", err);
      }
      done += static_cast<std::size_t>(n);
    }
    // A taker that waited for this run in vain (a stop, a slow disk) has
    // read and removed the spool: the record may have come too late for it.
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return Appended::OwnFile;
    return Appended::Written;
  }
  return Appended::OwnFile;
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
  auto runs = private_runs_folder(folder, true);
  if (!runs) {
    log::debug(kHandoverLog, "Run's events dropped: no runs' folder of the user's alone");
    return false;
  }
  try {
    switch (append_to_spool(*runs, record, check_room)) {
      case Appended::Written:
        return true;
      case Appended::Full:
        return false;
      case Appended::OwnFile:
        log::debug(kHandoverLog, "The spool was taken while the run wrote; it writes a file of its own");
        break;
    }
  } catch (const platform::FsError& e) {
    // A spool this run cannot write (root's, another user's, something else
    // at its name): the run's file of its own, which the taker takes too.
    log::debug(kHandoverLog, "Cannot write to the runs' spool; the run writes a file of its own error={}",
               e.what());
  }
  if (check_room && count_runs(*runs) >= kMaxOwnRunFiles) {
    log::debug(kHandoverLog, "Run's events dropped: {} runs' files wait already", kMaxOwnRunFiles);
    return false;
  }
  // A copy of what is in memory: a power cut may lose it, nothing else.
  return platform::make_new_file(*runs, run_file_name(session_id), text,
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
  try {
    if (!folder.entry(kRunsFolder)) return false;
    const platform::Folder runs = folder.sub(kRunsFolder);
    const auto spool = runs.entry(kSpoolName);
    return (spool && (!S_ISREG(spool->st_mode) || spool->st_size > 0)) ||
           runs.entry(kTakenSpoolName) || count_runs(runs) > 0;
  } catch (const platform::FsError& e) {
    log::debug(kHandoverLog, "Cannot read the runs' folder error={}", e.what());
    return false;
  }
}

namespace {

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

// What is at `name` in `runs`, opened for the taker and checked (7): nothing
// when it is missing or was set aside.
std::optional<platform::FileHandle> open_to_take(const platform::Folder& runs, std::string_view name) {
  std::optional<platform::FileHandle> opened;
  try {
    // Looked at first, so that no device is ever opened.
    const auto entry = runs.entry(name);
    if (!entry) return std::nullopt;
    if (!S_ISREG(entry->st_mode)) {
      set_aside(runs, name, kNotAFile);
      return std::nullopt;
    }
    opened = runs.open_at(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  } catch (const platform::FsError& e) {
    set_aside(runs, name, reason_of(e));
    return std::nullopt;
  }
  if (!opened) return std::nullopt;
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) {
    set_aside(runs, name, kUnreadable);
    return std::nullopt;
  }
  if (const auto why = unusable_file(st)) {
    set_aside(runs, name, *why);
    return std::nullopt;
  }
  return opened;
}

// Reads on from where `fd` stands to its end, into `text`; false when the
// text would pass `limit` or a read fails.
bool read_on(int fd, std::string& text, std::size_t limit) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (text.size() + static_cast<std::size_t>(n) > limit) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Takes the spool `name` in `runs` into the store and removes it (6).
std::size_t take_spool(const platform::Folder& runs, std::string_view name, EventStore& store,
                       const RunIds& ids) {
  auto opened = open_to_take(runs, name);
  if (!opened) return 0;
  const int fd = opened->get();
  const auto wait = std::chrono::milliseconds(spool_writers_wait_ms.load());
  for (const auto until = std::chrono::steady_clock::now() + wait;
       ::flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  constexpr std::size_t kLimit = kSpoolLimit + kRunFileLimit;
  std::string text;
  if (!read_on(fd, text, kLimit)) {
    // Past any size runs write, or unreadable: nothing in it is taken.
    set_aside(runs, name, kUnreadable);
    return 0;
  }
  if (const auto hook = spool_take_hook.load()) hook();
  try {
    (void)runs.remove(name);
  } catch (const platform::FsError& e) {
    // Taken again later finds its sessions known, and stores nothing twice.
    log::debug(kHandoverLog, "Cannot remove a spool name={} error={}", name, e.what());
  }
  // What a writer held past the wait wrote before the removal; one that
  // writes after it writes a file of its own (4).
  if (!read_on(fd, text, kLimit)) {
    log::info(kHandoverLog, "The end of a spool taken cannot be read name={}", name);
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
  return stored;
}

}  // namespace

std::size_t take_runs(const platform::Folder& folder, EventStore& store,
                      const std::string& machine_id, const std::string& device_id) {
  std::optional<platform::Folder> runs;
  try {
    runs = private_runs_folder(folder, false);
  } catch (const platform::FsError& e) {
    log::info(kHandoverLog, "Cannot open the runs' folder error={}", e.what());
  }
  if (!runs) return 0;
  const RunIds ids{machine_id, device_id};
  // What writers killed while writing left.
  platform::remove_stale_temporaries_in(*runs);
  std::size_t stored = 0;
  // A spool a taker killed in its taking left, which holds the name a spool
  // is taken under, then the spool; whatever stands at its name, so that
  // what no run can write to is set aside and the runs have a spool again.
  stored += take_spool(*runs, kTakenSpoolName, store, ids);
  try {
    if (runs->entry(kSpoolName) && runs->rename_without_replacing(kSpoolName, *runs, kTakenSpoolName)) {
      stored += take_spool(*runs, kTakenSpoolName, store, ids);
    }
  } catch (const platform::FsError& e) {
    log::info(kHandoverLog, "Cannot take the spool error={}", e.what());
  }
  std::vector<std::tuple<std::int64_t, std::string>> files;
  for (std::string& name : runs->names()) {
    if (!is_run_file(name)) continue;
    std::optional<struct stat> st;
    try {
      st = runs->entry(name);
    } catch (const platform::FsError&) {
    }
    if (!st) continue;
    files.emplace_back(std::int64_t{st->st_mtim.tv_sec} * 1'000'000'000 + st->st_mtim.tv_nsec,
                       std::move(name));
  }
  std::sort(files.begin(), files.end());
  for (const auto& [stamp, name] : files) {
    auto opened = open_to_take(*runs, name);
    if (!opened) continue;
    std::optional<HandedRun> run;
    try {
      run = read_run_file(
          platform::read_open_file(std::move(*opened), runs->shown(name), kRunFileLimit));
    } catch (const platform::FsError& e) {
      log::debug(kHandoverLog, "Cannot read a run's file name={} error={}", name, e.what());
      set_aside(*runs, name, kUnreadable);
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
