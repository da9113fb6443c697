// A command-line run's events, handed to the detached uploader: at its end
// the run appends them, as one record, to the spool of the runs' folder
// beside the store ("runs/spool"), and opens no store, so that recording
// costs it a write to a file that is there. The uploader takes the spool, and
// the files of runs that could not write to it, into the store (each run's
// session and its events in one transaction, once) before it uploads.
//
// The spool's protocol. Every place that writes or reads the runs' folder
// (the front's hand-over and signal path, the uploader) keeps to these, and
// their notes point here:
//
//  1. The runs' folder is the user's alone: 0700, mended by whoever finds it
//     otherwise (a run by what its open shows, at no cost while it is so; the
//     uploader); one another user owns, and anything but a folder at its
//     name (a file, a FIFO, a link that leads to no folder, kNotAFolder), is
//     set aside (7) and made anew, by a run and by the uploader alike.
//  2. A writer (a run at its end) appends its record, "<length>:<text>,",
//     with one write to the file named kSpoolName, holding a shared flock on
//     it while it writes. It writes only to a regular file that nobody but
//     the user may write: the user's, without the group's and others' write
//     bits (which leaves an ACL's named entries no write either: its mask is
//     the group bits), one link, never reached through a link; what its open
//     and fstat show, no further call. Where the spool is not so, the writer
//     leaves it alone and writes a file of its own (5).
//  3. A writer writes to the file it holds only while that is still named
//     kSpoolName once it holds it; one renamed since it opened it is left
//     and the new spool opened (three attempts, then a file of its own, 5).
//  4. After its write the writer looks whether its spool still has a name
//     (its fstat again): one the taker removed meanwhile (a writer held past
//     the taker's wait, 6) may have been read without the record, which the
//     writer then writes as a file of its own (5). Stored twice it is kept
//     once (6).
//  5. A run's own file, "<session>.json", is written whole (an unnamed file
//     linked to its name, never over one), 0600. The signal path writes a
//     run it ends (Ctrl-C ends `log -f`) the same way to the first free of
//     kSignalRunFiles names, "ended.<n>.json": at most that many wait. A run
//     that starts no uploader writes no file of its own while
//     kMaxOwnRunFiles wait, nor appends to a spool that holds kSpoolRoom; no
//     run appends past kSpoolLimit.
//  6. The taker is the uploader, holding the upload lock (background.hpp),
//     so one at a time. It takes kTakenSpoolName first (what a taker killed
//     in its taking left), then renames kSpoolName to kTakenSpoolName (never
//     over one), waits up to spool_writers_wait_ms for the writers holding it (an
//     exclusive flock), reads it, removes it, and reads on to its end (what
//     a writer held past the wait, a stop, a slow disk, wrote meanwhile);
//     then the runs' own files, oldest first, each removed once stored. Every
//     record that reads as a run is stored; one cut short (a writer killed in
//     its write, a power cut) is skipped and those after it are read. A
//     session stored before is not stored again: whatever is taken twice is
//     stored once.
//  7. What the taker cannot take (what it cannot open or read, what is no
//     regular file, a file another may write as in 2) is set
//     aside: renamed "<name>.<reason>" (kUnreadable, kNotAFile, kOthersMayWrite;
//     the first free of that, "….2" … "….1000", removed only when every one
//     is taken; left where it is when it cannot be renamed), and the take
//     goes on with the next step: no one thing stops the uploads after it.
//     Names set aside are never taken again; they are left for the user.
//  8. Leftovers: what writers killed in their writes left (vorn's
//     temporaries) the taker removes; nothing else in the folder is vorn's.
//  9. The windows it accepts: a record whose write was cut short (a writer
//     killed in it, a full disk) is lost; a run killed by SIGKILL loses what
//     it had not written; a run ended by a signal while kSignalRunFiles wait
//     loses its record; a record taken and written again as a file of its
//     own costs the taker a second look, no second event.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "devtelemetry/event.hpp"
#include "devtelemetry/store.hpp"
#include "platform/folder.hpp"
#include "platform/signals.hpp"

namespace vorn::devtelemetry {

// The folder beside the store that the runs' events wait in.
inline constexpr std::string_view kRunsFolder = "runs";
// What one run's file may hold: larger ones are not written, nor read.
inline constexpr std::size_t kRunFileLimit = std::size_t{8} << 20;
inline constexpr std::string_view kSpoolName = "spool";
inline constexpr std::string_view kTakenSpoolName = "spool.taking";
// The spool's room while no uploader is to take it soon (the events of about
// MAX_PENDING_EVENTS, as the store drops them at its size cap), and its size
// at most, past which runs' events are dropped.
inline constexpr std::size_t kSpoolRoom = std::size_t{4} << 20;
inline constexpr std::size_t kSpoolLimit = std::size_t{32} << 20;
// Runs' own files waiting at most while no uploader is to take them soon
// (about the store's MAX_PENDING_EVENTS, each run holding three or four
// events).
inline constexpr std::size_t kMaxOwnRunFiles = MAX_PENDING_EVENTS / 3;
// The names the signal path writes runs it ends to: "ended.<n>.json".
inline constexpr unsigned kSignalRunFiles = 1000;
inline constexpr std::string_view kSignalRunStem = "ended.";
inline constexpr std::string_view kRunFileSuffix = ".json";
// Why something was set aside, as its new name ends.
inline constexpr std::string_view kUnreadable = "unreadable";
inline constexpr std::string_view kNotAFile = "not-a-file";
inline constexpr std::string_view kOthersMayWrite = "others-may-write";
inline constexpr std::string_view kNotAFolder = "not-a-folder";
// How long the taker waits for the writers of a spool it took (they finish
// within microseconds; a stopped one is not waited for past this). Tests
// shorten it.
inline std::atomic<std::int64_t> spool_writers_wait_ms{2000};

struct HandedRun {
  std::string session_id;
  std::string app_name;
  std::string app_version;
  std::vector<Event> events;
};

// The folder of the store at `db_path` (made, 0700, when missing), where the
// runs' folder, the upload lock and its back-off are; an existing folder's
// mode is left to the store's opening (EventStore::open). Throws FsError.
platform::Folder store_folder(const std::filesystem::path& db_path);

// The runs' folder in the store's `folder`, the user's alone (1): made when
// missing (with `make`), mended when the user's and open to others, set
// aside and made anew when another user's or no folder (a file, a FIFO, a
// link that leads to none: kNotAFolder), with `make` or without. Nothing
// when it is missing and not to be made, or what stands there cannot be set
// aside. Throws FsError.
std::optional<platform::Folder> private_runs_folder(const platform::Folder& folder, bool make);

// Sets `name` in `folder` aside, renamed for `reason` (7): the first free of
// "<name>.<reason>" … "<name>.<reason>.1000", and removed only where every
// one of those is taken; one that cannot be renamed for another reason stays
// where it is (false). With `seen` (what was found there), a thing the
// rename took that is not it (another set it aside first and made the new
// one in its place) is put back. False when something stays at the name.
bool set_aside(const platform::Folder& folder, std::string_view name, std::string_view reason,
               const std::optional<struct stat>& seen = std::nullopt);

// What stands at `name` in `folder` (the upload lock's and the back-off's
// names), unless it is a regular file of the user's or root's that opens, is
// set aside as above (kNotAFile, kUnreadable, kOthersMayWrite): looked at
// first, so that no device is opened, then by what its descriptor shows.
// True when the name is free or holds such a file now.
bool set_aside_unless_own_file(const platform::Folder& folder, std::string_view name);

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
  // The text as it would be with `extra` added, which is not (the record of
  // a command under way, for the signal path).
  std::string text_with(const Event& extra) const;

 private:
  std::string session_id_;
  std::string head_;    // the run's own fields
  std::string events_text_;
  std::size_t events_ = 0;
};

// Where the signal path writes the run `session_id` (5), in the runs' folder
// of the store at `db_path`: the path given to platform::LiveFinalRecord,
// "runs/<session>.json", which names the folder; the record itself goes to
// the first free of signal_record_names, the kSignalRunFiles names
// "ended.<n>.json", the first tried picked by the session.
std::filesystem::path signal_record_path(const std::filesystem::path& db_path,
                                         std::string_view session_id);
platform::LiveFinalRecord::FreeNames signal_record_names(std::string_view session_id);

// Called, when set, by a run writing to the spool: once it has opened it
// (`locked` false), and once it holds it and found it still the spool
// (`locked` true). Tests meet a taking uploader there.
inline std::atomic<void (*)(bool locked)> spool_write_hook{nullptr};
// Called, when set, by the taker once it has read a spool it took, before it
// removes it. Tests let a held writer write there.
inline std::atomic<void (*)()> spool_take_hook{nullptr};

// Appends the run's record to the spool in `folder` (the store's), or writes
// the run's own file where the spool cannot be written (2 to 5). Nothing for
// a run without events, nor, with `check_room`, when the spool holds
// kSpoolRoom already (or kMaxOwnRunFiles wait) (a run that starts no
// uploader looks: one that does leaves the room to it). False when nothing
// was written. Throws FsError.
bool hand_over(const platform::Folder& folder, const HandedRun& run, bool check_room);
bool hand_over(const platform::Folder& folder, const RunFileWriter& run, bool check_room);

// Whether runs' events wait in `folder` (the store's).
bool runs_waiting(const platform::Folder& folder);

// Takes every run waiting in `folder` (the store's) into `store`, as the
// taker does (6 to 8): records each session with `machine_id` and
// `device_id` and its events with the device id as their machine_id, and
// removes what it took; a file that holds no run is removed too, and what it
// cannot take is set aside. How many events were stored.
std::size_t take_runs(const platform::Folder& folder, EventStore& store,
                      const std::string& machine_id, const std::string& device_id);

// The name of a run's own file in the runs' folder.
std::string run_file_name(std::string_view session_id);

// The run file's text and its reader (nothing for a text that is no run).
std::string run_file_text(const HandedRun& run);
std::optional<HandedRun> read_run_file(std::string_view text);

}  // namespace vorn::devtelemetry
