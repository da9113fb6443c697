// Files that readers see whole or not at all: written to a temporary file in
// the target's folder, synced, then renamed over the target. The temporary is
// created exclusively, never through a link, at a name where nothing was: a
// stale file or a link that someone planted at a name is passed over, never
// written through. It is removed on any failure, and by the signal path when
// vorn is ended meanwhile. It carries vorn's mark until the rename; the file
// in place then loses it. A writer that is killed outright cannot remove it:
// each writer holds a lock on its temporary until the rename, and the next
// write of the same file removes the temporaries that carry vorn's mark and
// that nobody holds any more. The writers of a file take their temporaries'
// names from a few slots of that file (own_slot_name), so that this clean-up
// looks those few names up and never reads the folder: a write costs the
// same beside twenty files or twenty thousand.
//
// This is the one writer of every file vorn replaces with what it writes
// itself; a file a child program writes is taken into place by ChildOutput
// (below), the same way once the child is done. A target that is a link
// stays a link: the file its chain of links ends at is the one replaced (a
// dangling link makes the file it names), beside that file and with the mode
// asked, so a settings file kept in a dotfiles checkout sees every change.
// Only vorn's own copies of a file and files in folders that others fill
// (a backup, a project a repository brings) replace the link itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folder.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"

namespace vorn::platform {

// What a write does with a link at the target's name.
enum class AtLink {
  WriteThrough,  // the file the links end at is replaced; the links stay
  Replace,       // the name itself gets the new file; what it led to stays
};

// Whether a file is flushed to the disk before it takes its name.
enum class Flush {
  // The file, and its folder after the rename: it outlasts a power cut. For
  // files whose only copy this is (settings, tokens, records).
  Synced,
  // Renamed as soon as it is written: whole or absent to every reader, however
  // vorn ends, but a power cut may leave it empty. For copies of what is kept
  // elsewhere (a pulled file), as adb writes them.
  Unsynced,
};

// An open folder that many files are written into (a pulled folder): the
// temporaries that killed writers left in it, whatever file they were for,
// are removed once, when it is taken, not again beside each of its files.
class FilledFolder {
 public:
  explicit FilledFolder(Folder folder);
  const Folder& folder() const { return folder_; }

 private:
  Folder folder_;
};

class AtomicFile {
 public:
  // Finds the file to replace (Place, through open folders, links followed
  // under the link rule of folder.hpp unless AtLink::Replace), removes stale
  // temporaries at its slots (below), then creates its own with `mode` less
  // the umask, at the first slot free.
  // Throws FsError ("failed to create file `target`: …", "failed to read
  // link `…`", for a loop of links "failed to create file `…`: Too many
  // levels of symbolic links", the rule's refusals of another user's link or
  // folder (Refusal: "failed to follow link `…`: …"), and for a FIFO, socket
  // or device at the end of the links "failed to replace file `target`: not
  // a regular file").
  explicit AtomicFile(const std::filesystem::path& target, mode_t mode = 0600,
                      AtLink at_link = AtLink::WriteThrough, Flush flush = Flush::Synced);
  // The same for a place found already (replaceable_file).
  AtomicFile(Place place, mode_t mode, Flush flush);
  // The same for `name` in a folder vorn holds already (no link at the name
  // is followed: what a walk of a folder makes).
  AtomicFile(const Folder& folder, std::string name, mode_t mode);
  // The same for one of the files of a folder being filled.
  AtomicFile(const FilledFolder& folder, std::string name, mode_t mode, Flush flush);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();  // removes the temporary unless it was committed

  int fd() const { return file_.get(); }
  // The file replaced, as messages name it: the end of the target's links,
  // unless AtLink::Replace.
  const std::filesystem::path& target() const { return target_; }
  // Where the file goes: its open folder and its name there.
  const Place& place() const { return place_; }
  void write(std::string_view bytes);
  // What write() has written so far.
  std::uint64_t written() const { return written_; }

  // Syncs the file (unless Flush::Unsynced), renames it over the target and
  // syncs the folder (the same).
  void commit();
  // As commit, but an existing target is kept and false returned: someone
  // else made it first.
  bool commit_if_absent();

 private:
  void create(mode_t mode);
  void finish_writing();
  void after_rename();

  Place place_;
  std::filesystem::path target_;
  Flush flush_ = Flush::Synced;
  std::string temp_;
  FileHandle file_;
  LiveTemporary live_;
  std::uint64_t written_ = 0;
  bool committed_ = false;
};

// What the writes of a file left behind when their writer died is a
// temporary "<name>.vorn_tmp.<8 lowercase hex digits>" of this user that
// carries vorn's mark (kOwnMark, which a temporary loses just before it takes
// the target's name, and which nothing pulled or made by the user has) and
// that no live writer holds, with the child's file it claims
// ("<name>.vorn_out.<the same digits>", see ChildOutput). Each write (an
// AtomicFile, but not one into a FilledFolder, and a ChildOutput) removes
// those at the file's kOwnNameSlots slots, each name looked up: where its
// writers make them.
// Only a write that finds every slot held (more writers of one file at once,
// or names taken by what is not vorn's) reads the folder, for those under any
// digits, since it then takes a random name itself. So what a writer that
// found every slot held, or an older version of vorn (random names only),
// left under other digits is found by that, by the clean-ups below, and by a
// FilledFolder.
//
// Removes those of `target`, beside the file its links end at, under any
// digits: the folder is read (signing out clears the temporaries that may
// hold tokens). Failures are ignored: the leftovers stay for the next
// clean-up.
void remove_stale_temporaries(const std::filesystem::path& target);
// The same for the temporaries of every file in `folder`.
void remove_stale_temporaries_in(const Folder& folder);

// A file of one writer, created exclusively (never through a link) as
// "<stem>.<8 random hex digits>" (make_under_new_name) in an open folder with
// `mode` (vorn's mark, kOwnMark, where the caller asks for it), and locked
// for as long as a descriptor of it stays open: what no clean-up takes.
struct LockedFile {
  std::string name;            // in the folder
  std::filesystem::path path;  // as messages name it
  FileHandle file;
};
// `access` is O_WRONLY or O_RDWR; the file gets `mode` less the umask.
// Throws FsError ("failed to create file `shown`: ...", the file itself named
// when `shown` is empty; where the folder was made() by this run and is
// gone(), the reason is removed_folder_text's). `tried`, when given, gets
// the file last tried, as messages name it.
LockedFile create_locked_file(const Folder& folder, std::string_view stem, int access, mode_t mode,
                              const std::filesystem::path& shown,
                              std::filesystem::path* tried = nullptr);

// Removes the held files (create_locked_file) of `stem` that writers killed
// outright left in `folder`: files named exactly "<stem>.<8 lowercase hex
// digits>" (is_own_name) that are plain files of this user, carry vorn's mark
// (kOwnMark, which their writer takes off once the file has its final name)
// and that no live writer holds. Whatever else is there, however like them it
// looks, is the user's or came from elsewhere and stays. `on_removed` hears of
// each removed (its path and size). Failures are ignored: such a file stays
// for the next clean-up.
void remove_abandoned_files(
    const Folder& folder, std::string_view stem,
    const std::function<void(const std::filesystem::path&, std::uint64_t)>& on_removed = {});
// The same for every stem (own_name_stem) that `takes_stem` accepts.
void remove_abandoned_files(
    const Folder& folder, const std::function<bool(std::string_view)>& takes_stem,
    const std::function<void(const std::filesystem::path&, std::uint64_t)>& on_removed = {});

// A private folder for a child program to fill (adb pulling a file or a
// folder, see ChildOutput) before vorn moves what it made into place through
// the folders it keeps open: a PrivateFolder of mode 01700 (0700 and vorn's mark)
// whatever the umask, proven the user's by its descriptor, holding an entry
// of its own from the start (so another user may rename it, but neither empty
// nor remove it), locked for as long as it lives. A clean-up of another run
// that took it in the moment between its making and its lock holds it until
// it has removed it; another name is then taken. It is removed with all it
// holds, through its descriptor, when it goes, by the signal path when vorn
// is ended meanwhile, and after a kill that no handler sees by the next
// ChildOutput there of any file (a working folder takes its name from the
// user's slots of its stem first, which that looks up: own_slot_name) or
// remove_abandoned_working_folders of its stem there.
class WorkingFolder {
 public:
  // Throws FsError ("failed to create directory `<in>/<stem>`: …"),
  // NamesTaken.
  WorkingFolder(const Folder& in, std::string_view stem);
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  ~WorkingFolder();

  const Folder& folder() const { return made_->folder(); }
  // The folder it was made in, and its name there.
  const Folder& in() const { return in_; }
  const std::string& name() const { return made_->name(); }
  // Its descriptor shows no name left: it was removed (by root, or by
  // whoever may change `in` while it was still empty).
  bool gone() const;

 private:
  Folder in_;
  std::optional<PrivateFolder> made_;
  FileHandle lock_;
  LiveWorkingFolder live_;
};

// Removes the working folders of `stem` in `in` that a WorkingFolder left
// when it was killed outright, with all they hold: what vorn can tell it
// made, and only that. A folder is one when its name is exactly
// "<stem>.<8 lowercase hex digits>", its descriptor shows it this user's
// with mode exactly 01700 (0700 and the sticky bit, which WorkingFolder sets
// whatever the umask and no pulled folder has, so a folder from the headset
// under such a name is never one), and no live WorkingFolder holds its lock.
// The lock taken is held until the folder is removed, through that
// descriptor. Only `in` is read, never what the folders in it hold.
// Failures are ignored: such a folder stays for the next clean-up.
void remove_abandoned_working_folders(const Folder& in, std::string_view stem);

// What a child program is to make: a file, or (adb pull, which decides as it
// runs) a file or a folder.
enum class ChildMakes {
  File,
  FileOrFolder,
};

// The name beside a target where a child program writes its file, in a
// folder only the user may change: "<name>.vorn_out.<digits>", claimed by a
// temporary of vorn's, "<name>.vorn_tmp.<the same digits>" (at a slot of the
// target, as any temporary of it), marked and locked as any other, since the
// child's own file can carry no mark or lock of vorn's. A slot whose child's
// name something holds already is passed over. The clean-up that takes the
// claim once its run is gone removes the child's file with it. While this
// lives the signal path removes both; when it goes, the child's file goes
// (unless taken()), then the claim.
class ChildFileBeside {
 public:
  // Throws FsError ("failed to create file `target`: …").
  explicit ChildFileBeside(const Place& target);
  ChildFileBeside(const ChildFileBeside&) = delete;
  ChildFileBeside& operator=(const ChildFileBeside&) = delete;
  ~ChildFileBeside();

  const Folder& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  // The child's file has left the name (taken into place): only the claim
  // is left to remove.
  void taken() noexcept;

 private:
  Folder folder_;
  LockedFile claim_;
  LiveTemporary claim_live_;
  std::string name_;
  LiveWorkingFolder live_;
  bool taken_ = false;
};

// A file that a child program writes itself (adb pull, a download tool),
// which vorn then takes into place.
//
// A child opens the path it is given by name, as the system resolves it, and
// follows whatever is there: adb removes the name and makes it again with
// creat(), so a link that another user puts at the name in that moment is
// written through. A child that writes is therefore given a path into a
// folder no other user may enter or fill: a private WorkingFolder made beside
// the target, or, when no other user may change the target's folder and the
// child makes a file, that folder itself (ChildFileBeside). A child that may
// make a folder always gets a working folder: a folder it copied beside the
// target and left there when vorn was killed could not be told later from a
// folder of the user's. The path is a plain absolute one, so that an adb
// outside vorn's process and mount namespaces (a Windows adb.exe run from
// WSL, a confined package) can use it, when no other user can rename or
// replace a folder on the way (none is in a folder they may change, unless
// its sticky bit keeps the user's entry to the user); otherwise it is the
// open folder's "/proc/<pid>/fd/<n>/<name>", which only a child in vorn's
// namespaces reaches, and which no message names (told()).
//
// Once the child is done, commit opens what it wrote (never through a link),
// checks that it is a regular file, syncs that very descriptor (unless
// Flush::Unsynced), renames it over the target through the open folders and
// syncs the folder: the file in place is the file synced.
//
// This is the only way to build a path for a child that writes: the build's
// file-call check (tests/floors/check_file_calls.py) refuses one written
// otherwise into a child's words.
class ChildOutput {
 public:
  // For the file at `target`, found as AtomicFile finds it (links followed
  // under the rule of folder.hpp; anything but a file at their end refused),
  // after the temporaries and the working folders of `working_stem` that
  // killed writers left are cleared: the temporaries at the file's slots, as
  // AtomicFile clears them, the working folders at the user's (WorkingFolder).
  // Throws FsError ("failed to create `target`: failed to make a working
  // folder in `folder`: …" when none can be made, "…: another user (…) kept
  // taking the names" when every name was taken, and the refusals of
  // AtomicFile).
  ChildOutput(const std::filesystem::path& target, std::string_view working_stem, Flush flush,
              ChildMakes makes = ChildMakes::File);
  // The same for a place found already.
  ChildOutput(Place place, std::string_view working_stem, Flush flush,
              ChildMakes makes = ChildMakes::File);
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;
  ~ChildOutput() = default;  // what the child wrote goes with its folder or its claim

  // The path to give the child, for it to make.
  const std::string& for_child() const { return path_; }
  // Where that is: the folder and the name in it (for a caller that takes
  // what the child made there itself, a folder pulled).
  const Folder& folder() const;
  const std::string& name() const;
  // Where the file goes, and that as messages name it.
  const Place& place() const { return place_; }
  std::filesystem::path target() const { return place_.shown(); }

  // What the child said when it failed, as the user is to read it: the path
  // it was given named as the folder vorn holds is shown (never a path into a
  // descriptor), or, where the working folder is gone, that: "another user
  // (nobody (uid 65534)) removed the working folder vorn made in `folder`"
  // (the owner of what is at its name now, when another user's).
  std::string told(const std::string& said) const;

  // Takes the child's file into place as above; the file, open for reading
  // (its descriptor as it was checked and synced). Throws FsError:
  // "failed to create file `target`: No such file or directory" (the child
  // made nothing), "…: another user (…) removed the working folder vorn made
  // in `folder`", "…: `written` is a FIFO, not a regular file" (something
  // else is where it wrote, said as what it is and whose when not the
  // user's), "failed to sync file `target`: …", "failed to replace file
  // `target`: …".
  FileHandle commit();

 private:
  void prepare(std::string_view working_stem, ChildMakes makes);

  Place place_;
  Flush flush_;
  // Where the child writes: one of the two.
  std::optional<WorkingFolder> work_;
  std::optional<ChildFileBeside> beside_;
  std::string path_;
};

// Replaces `target` (the file its links end at) with `bytes` through an
// AtomicFile; the file gets `mode` less the umask, also when it was there.
// Throws FsError.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       mode_t mode = 0600, AtLink at_link = AtLink::WriteThrough);

// Makes the file `name` in `folder`, which must have no such name yet, with
// `bytes` and `mode` (less the umask): every reader sees it whole or not at
// all, and a writer killed before the end leaves nothing behind, since the
// file has no name until it is whole (made with O_TMPFILE, then linked in).
// Where the file system cannot make such a file, an AtomicFile makes it.
// Never synced: for copies of what a run holds in memory, which a power cut
// may lose. False when something has the name already. Throws FsError
// ("failed to create file `name`: …").
bool make_new_file(const Folder& folder, std::string_view name, std::string_view bytes,
                   mode_t mode = 0600);

// Where a change of `file` goes: the end of its links (each hop under the
// link rule of folder.hpp) unless AtLink::Replace, when it is a file, a folder or
// nothing yet. Anything else there (a device node, as /dev/null; a FIFO; a
// socket) is refused before anything is made beside it, naming `file`:
// "<failure> `file`: not a regular file" (EINVAL). A failure on the way
// reads "<way_failure> `file`: <reason>". Throws FsError.
Place replaceable_file(const std::filesystem::path& file, AtLink at_link, std::string_view failure,
                       std::string_view way_failure);
// The same for `name` in a folder vorn holds (its links followed from there),
// the messages naming it as the folder shows it.
Place replaceable_file(const Folder& folder, std::string_view name, AtLink at_link,
                       std::string_view failure, std::string_view way_failure);

// Replaces a file that belongs to another program (an editor's settings, say)
// the same way, but as its owner would expect: an existing file keeps its
// permission bits. A new file gets `new_mode` less the umask. Throws FsError.
void replace_file_keeping_mode(const std::filesystem::path& path, std::string_view bytes,
                               mode_t new_mode = 0666, Flush flush = Flush::Synced);
// The same for files other programs share with us (the consent file), whose
// new files are not writable by others.
void replace_shared_file(const std::filesystem::path& path, std::string_view bytes,
                         mode_t new_mode = 0644);

}  // namespace vorn::platform
