// A command-line run's events, handed to the detached uploader: the run
// writes them into a file of its own beside the store ("runs/<session>.json")
// and opens no store, so that recording costs it a file's write; the
// uploader takes every such file into the store (the session and its events
// in one transaction, once) before it uploads.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "devtelemetry/event.hpp"
#include "devtelemetry/store.hpp"
#include "platform/folder.hpp"

namespace vorn::devtelemetry {

// The folder beside the store that the runs' events wait in.
inline constexpr std::string_view kRunsFolder = "runs";
// What one run's file may hold: larger ones are not written, nor read.
inline constexpr std::size_t kRunFileLimit = std::size_t{8} << 20;

// A run that ends appends its file's text to the spool of the runs' folder,
// as one record: "<length>:<text>,". A write to a file that is there costs a
// run a few microseconds, where a file of its own (an inode made, a link)
// cost it tens. The uploader takes the spool whole: it renames it
// kTakenSpoolName, waits for the runs still writing to it (each holds a
// shared lock on it while it writes, and writes to a new spool when it finds
// its file renamed), stores every record that reads as a run and removes it.
// A record cut short (a run killed in its write, a power cut) is skipped, and
// those after it are read. A run that a signal ends writes its own file
// instead ("<session>.json"), as the signal path can only write whole files.
inline constexpr std::string_view kSpoolName = "spool";
inline constexpr std::string_view kTakenSpoolName = "spool.taking";
// The spool's room while no uploader is to take it soon (the events of about
// MAX_PENDING_EVENTS, as the store drops them at its size cap), and its size
// at most, past which runs' events are dropped.
inline constexpr std::size_t kSpoolRoom = std::size_t{4} << 20;
inline constexpr std::size_t kSpoolLimit = std::size_t{32} << 20;
// A run that cannot write to the spool (another user's file at its name, or
// something else than a file) writes a file of its own instead; at most this
// many wait while no uploader is to take them soon (about the store's
// MAX_PENDING_EVENTS, each run holding three or four events).
inline constexpr std::size_t kMaxOwnRunFiles = MAX_PENDING_EVENTS / 3;

struct HandedRun {
  std::string session_id;
  std::string app_name;
  std::string app_version;
  std::vector<Event> events;
};

// The folder of the store at `db_path` (made, 0700, when missing), where the
// runs' files, the upload lock and its back-off are; an existing folder's
// mode is left to the store's opening (EventStore::open). Throws FsError.
platform::Folder store_folder(const std::filesystem::path& db_path);

// A run's file text made as its events come: each event is written once,
// however often the whole text is asked for (the signal path keeps it
// current with every event).
class RunFileWriter {
 public:
  RunFileWriter(std::string_view session_id, std::string_view app_name,
                std::string_view app_version);
  // Adds the event unless the file would grow past kRunFileLimit with it;
  // false then, and the events before it stay.
  bool add(const Event& event);
  std::size_t events() const { return events_; }
  const std::string& session_id() const { return session_id_; }
  std::string text() const;

 private:
  std::string session_id_;
  std::string head_;    // the run's own fields
  std::string events_text_;
  std::size_t events_ = 0;
};

// Called, when set, by a run writing to the spool: once it has opened it
// (`locked` false), and once it holds it and found it still the spool
// (`locked` true). Tests meet a taking uploader there.
inline std::atomic<void (*)(bool locked)> spool_write_hook{nullptr};

// Appends the run's record to the spool in `folder` (the store's), or writes
// the run's own file where the spool cannot be written. Nothing for a run
// without events, nor, with `check_room`, when the spool holds kSpoolRoom
// already (or kMaxOwnRunFiles wait) (a run that starts no uploader looks:
// one that does leaves the room to it). False when nothing was written.
// Throws FsError.
bool hand_over(const platform::Folder& folder, const HandedRun& run, bool check_room);
bool hand_over(const platform::Folder& folder, const RunFileWriter& run, bool check_room);

// Whether runs' events wait in `folder` (the store's).
bool runs_waiting(const platform::Folder& folder);

// Takes every run waiting in `folder` (the store's) into `store`: the spool
// (one that an uploader killed while taking it left first), then the runs'
// own files, oldest first. Records each session with `machine_id` and
// `device_id` and its events with the device id as their machine_id, and
// removes what it took; a file that holds no run is removed too, and a
// session stored before is not stored again. How many events were stored.
std::size_t take_runs(const platform::Folder& folder, EventStore& store,
                      const std::string& machine_id, const std::string& device_id);

// The name of a run's file in the runs' folder.
std::string run_file_name(std::string_view session_id);

// The run file's text and its reader (nothing for a text that is no run).
std::string run_file_text(const HandedRun& run);
std::optional<HandedRun> read_run_file(std::string_view text);

}  // namespace vorn::devtelemetry
