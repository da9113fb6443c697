// Folders kept open by descriptor, and the names in them.
//
// The files vorn writes, appends to, locks or obeys through what is here are
// reached through a folder it holds open: the path is walked one name at a
// time from `/` or the working folder, each folder opened relative to the
// one before, and the work itself (make, replace, append, lock, remove,
// rename) is done relative to the folder open at the end. What was checked
// on the way is then what vorn's own work happens in: the system resolves no
// path string of vorn's to do it. (The signal path's final records,
// signals.cpp, are written by their paths: it may allocate nothing there.)
// The path the system resolves for a child program that writes a file
// (ChildOutput, atomic_file.hpp) leads into a folder that no other user may
// enter or fill, kept open and proven the user's by its descriptor; vorn then
// takes what the child wrote into place itself.
//
// vorn follows the links it meets itself, and keeps one rule for them and for
// the folders on the way, whatever the machine's settings: in a folder that
// someone other than the user may change (others_may_change, owner.hpp: its
// mode, its group, its ACL, with or without a sticky bit), a link is followed
// only when it belongs to the user running vorn or to root, and a folder is
// entered only when it does. The rule holds at every link met: folders on the
// way, the final name, and every hop of a chain of links. In a folder only
// the user may change, the user's links are followed as anywhere.
//
// What the members and functions here answer, one way for all of them
// (remove_tree and remove_tree_at aside, which report as their comments say,
// and discard_entry, which answers nothing): a failure is thrown as FsError,
// naming the step and the name as messages show it, with the system's reason
// and its code. The state of a name that a caller expects and acts on is no
// failure and is answered instead, as std::optional or bool: nothing at the
// name, or, where the name must be new, something there already.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/fs.hpp"
#include "platform/owner.hpp"

namespace vorn::platform {

class Folder {
 public:
  Folder() = default;
  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) noexcept = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The folder `path` names, walked as above. Throws FsError: "failed to
  // open folder `path`: <reason>", the rule's refusals (Refusal: "failed to
  // follow link `x`: it belongs to another user (…), …", "failed to open
  // folder `x`: it belongs to another user (…), …"), a loop of links ("…
  // Too many levels of symbolic links").
  static Folder open(const std::filesystem::path& path);
  // The same, making the missing folders on the way, each with `mode` less
  // the umask, each made relative to the folder before it. Failures read
  // "failed to create directory `path`: <reason>".
  static Folder open_or_make(const std::filesystem::path& path, mode_t mode);
  // A copy of the working folder: relative paths start here.
  static Folder working();

  bool is_open() const { return fd_.get() >= 0; }
  // This walk (or make_sub) made the folder itself: its mkdir made it, and
  // its descriptor showed it the user's. Kept by duplicate().
  bool made() const { return made_; }
  // Its descriptor shows no name left: the folder was removed since it was
  // opened (by root, or, while it was empty, by whoever may change its
  // parent).
  bool gone() const;
  // An O_PATH descriptor: good as the folder of the *at calls.
  int fd() const { return fd_.get(); }
  // The path the folder was reached by, for messages.
  const std::filesystem::path& path() const { return path_; }
  // `name` in this folder, as messages show it.
  std::filesystem::path shown(std::string_view name) const;

  // What the folder was when it was opened: its owner and mode, for the
  // questions of owner.hpp.
  const struct stat& status() const { return st_; }
  // Someone other than the user (and root) may make, remove or rename
  // entries here (platform::others_may_change).
  bool writable_by_others() const;
  // `entry`, found here, may have been put here by another user
  // (platform::planted_in).
  bool planted_here(const struct stat& entry) const;

  // The folder `name` in this one (a link to a folder is followed under the
  // rule). `make`: made first when missing, with `mode` less the umask. An
  // existing folder of another user's, here where others may change this
  // folder, is refused ("refusing to use folder `x`: it belongs to another
  // user (…), …"), since whatever vorn put in it would be theirs to move;
  // what vorn made or the user or root owns is used.
  Folder sub(std::string_view name) const;
  Folder make_sub(std::string_view name, mode_t mode) const;
  // The folder `name` here for filling with what came from elsewhere (a
  // pull), made when missing with `mode` less the umask: only a folder of the
  // user's own, whatever folder this is (another user's is refused as
  // make_sub refuses it), and never one reached through a link (nullopt when
  // a link is at the name, for the caller to refuse in its words).
  std::optional<Folder> make_own_sub(std::string_view name, mode_t mode) const;

  // What `name` is here, not following a link; nullopt when missing.
  // Throws FsError for other failures.
  std::optional<struct stat> entry(std::string_view name) const;
  // The names in the folder, but `.` and `..`.
  std::vector<std::string> names() const;

  // Opens `name` here with `flags` (O_NOFOLLOW and O_CLOEXEC are added, so a
  // link at the name fails with ELOOP). nullopt when nothing is at the name
  // (without O_CREAT), or, with O_CREAT and O_EXCL, when something is. Throws
  // FsError ("failed to open file `x`: …", with O_CREAT "failed to create
  // file `x`: …").
  std::optional<FileHandle> open_at(std::string_view name, int flags, mode_t mode = 0) const;
  // Removes the file `name` (never a folder); false when nothing was there.
  // Throws FsError ("failed to remove file `x`: …").
  bool remove(std::string_view name) const;
  // Removes the folder `name` with all it holds, never following a link;
  // false with errno when something stays.
  bool remove_tree(std::string_view name) const;
  // Removes the folder `name` when it is empty; false when it is not empty
  // or nothing is there. Throws FsError ("failed to remove directory `x`:
  // …").
  bool remove_empty_folder(std::string_view name) const;
  // Makes the folder `name` here, which must not exist yet; false when
  // something holds the name. Throws FsError ("failed to create directory
  // `x`: …").
  bool make_new(std::string_view name, mode_t mode) const;
  // Renames `from` here to `to` in `into`, replacing a file there. Throws
  // FsError ("failed to rename `from` to `to`: …").
  void rename(std::string_view from, const Folder& into, std::string_view to) const;
  // The same, but nothing at `to` is replaced: false when something is there.
  bool rename_without_replacing(std::string_view from, const Folder& into,
                                std::string_view to) const;
  // Sets the times of `name` here (never what a link there leads to) to
  // now. Throws FsError.
  void touch(std::string_view name) const;
  // A second descriptor of the same folder.
  Folder duplicate() const;
  // Swaps `a` here and `b` in `into` in one step. Throws FsError ("failed to
  // rename `a` to `b`: …"; EINVAL or ENOSYS where the file system cannot).
  void exchange(std::string_view a, const Folder& into, std::string_view b) const;
  // Makes the new names in the folder last through a power cut. A folder
  // that cannot be synced (some file systems refuse) is no failure: what was
  // written is in place already.
  void sync() const;

 private:
  Folder(FileHandle fd, std::filesystem::path path, const struct stat& st);
  // make_sub (`own` false) and make_own_sub (`own` true).
  std::optional<Folder> make_sub_as(std::string_view name, mode_t mode, bool own) const;
  friend struct FolderWalk;
  friend class PrivateFolder;

  FileHandle fd_;
  std::filesystem::path path_;
  struct stat st_ {};
  bool made_ = false;
};

// A name in an open folder: where a file is or is to be.
struct Place {
  Folder folder;
  std::string name;
  // A link of the system's own (/proc/self/fd/1, /dev/stdout) that only the
  // kernel can follow: opened by following it.
  bool system_link = false;

  std::filesystem::path shown() const { return folder.shown(name); }
  // Opens what is here with `flags` (O_CLOEXEC added), as a place is opened:
  // a name vorn walked to as it stands (O_NOFOLLOW: a link put there since
  // fails with ELOOP, for the caller to walk again), a link of the system's
  // own by following it. nullopt and throws as Folder::open_at, the failures
  // naming the place as messages show it.
  std::optional<FileHandle> open(int flags, mode_t mode = 0) const;
};

// What a walk does with links at the final name.
enum class FinalLink {
  Follow,  // the place is where the chain of links ends (a dangling link
           // names the file to make), each hop under the rule
  Keep,    // the place is the name itself
};

// Where `path` is, its folders walked as Folder::open walks them (`make`:
// made as open_or_make makes them, with `mode`). A failure on the way names
// `failure` and `path`, as "<failure> `path`: <reason>"; the link rule's
// refusal and a loop of links are said as Folder::open says them. A path
// that ends in a folder's name (`x/`, `.`, `..`) has no file's place:
// EISDIR.
Place locate(const std::filesystem::path& path, FinalLink final_link, std::string_view failure);
Place locate_making_folders(const std::filesystem::path& path, FinalLink final_link,
                            std::string_view failure, mode_t mode);
// Where `name` in a folder vorn holds is, its links followed from there as
// locate follows those of a path's last name; failures name `failure` and
// the name in the folder.
Place locate_at(const Folder& folder, std::string_view name, FinalLink final_link,
                std::string_view failure);

// Moves the file at `place` to the first damaged name beside it that nothing
// holds, as move_to_damaged_name does for a path; the name it took, as
// messages show it.
std::filesystem::path move_to_damaged_name(const Place& place);
// Moves what is at `place` (a file, a link, a folder, anything) to the first
// of "<name>.<reason>", "<name>.<reason>.2" … "<name>.<reason>.1000" beside
// it that nothing holds, for the user to look at: the name it took. Throws
// FsError as move_to_damaged_name does.
std::filesystem::path move_aside(const Place& place, std::string_view reason);

// Removes `name` in `folder`: a file or a link, or a folder with all it
// holds, never following a link, however deep (a folder too deep for a path
// from `folder` is moved up to the tree's top and emptied there). False with
// errno when something stays; `removed` (when given) counts the entries
// removed. Nothing is allocated and no lock taken: the signal path calls it.
// Folder::remove_tree, remove_tree and PrivateFolder are this removal.
bool remove_tree_at(int folder, const char* name, std::uintmax_t* removed = nullptr) noexcept;
// Changes by path, each made relative to the folder open at the end of the
// walk (FinalLink::Keep: a link at the name is the entry changed, never what
// it leads to). The walk's own refusals (another user's link or folder on the
// way) are thrown as the walk throws them.
//
// Removes the entry (a file, a link, an empty folder); false when it (or a
// folder on the way) was missing. Throws FsError ("failed to remove `x`: …").
bool remove_entry(const std::filesystem::path& path);
// Removes the entry and, for a folder, everything in it, never following a
// link inside; the number of entries removed.
std::uintmax_t remove_tree(const std::filesystem::path& path, std::error_code& ec);
// The same for `name` in a folder vorn holds.
std::uintmax_t remove_tree(const Folder& folder, std::string_view name, std::error_code& ec);
// remove_entry for tidying up: a failure leaves the entry where it is, and
// nothing is said.
void discard_entry(const std::filesystem::path& path) noexcept;
// Renames `from` to `to`, replacing a file at `to`. Throws FsError ("failed
// to rename `from` to `to`: …").
void rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);
// Swaps the entries `a` and `b` in one step. Throws FsError as
// Folder::exchange does (ENOENT when either is missing).
void exchange_entries(const std::filesystem::path& a, const std::filesystem::path& b);
// Copies the file `from` to `to` (a new file, whole or not at all, with
// `mode` less the umask). Throws FsError.
void copy_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode);
// The same from the file open as `from` (read from its start; `shown` names
// it in messages).
void copy_file(int from, const std::filesystem::path& shown, const std::filesystem::path& to,
               mode_t mode);
// Makes the link `link` with the text `text`. Throws FsError ("failed to
// create link `link`: ...").
void make_link(const std::filesystem::path& link, const std::filesystem::path& text);

// vorn's names for what it makes under a fresh name and may leave behind
// when it is killed outright: "<stem>.<8 lowercase hex digits>". Where the
// maker can say whose it is (a key: the file a temporary is for, the user a
// working folder is of), the first names tried are that key's few slots
// (own_slot_name): a later clean-up finds what a killed maker left there by
// looking those names up, without reading the folder, so its cost does not
// grow with the files beside it. The other names are random.
constexpr std::size_t kOwnNameDigits = 8;
// How many slots a key has: more makers of one key at once than this take
// random names.
constexpr int kOwnNameSlots = 8;
// The name of slot `slot` (0 to kOwnNameSlots - 1) of `stem` for `key`: the
// digits come from the key and the slot alone, and the slots of one key
// differ.
std::string own_slot_name(std::string_view stem, std::string_view key, int slot);
// Whether `entry` is exactly such a name of `stem`.
bool is_own_name(std::string_view entry, std::string_view stem);
// The stem of `entry` when it is such a name of some stem; nullopt else.
std::optional<std::string_view> own_name_stem(std::string_view entry);
// The mark that an entry vorn made carries in its mode while it may be left
// behind (the sticky bit, which Linux gives no meaning on a file and which
// neither adb nor vorn gives to what it pulls): with the name and the owner,
// what tells vorn's leftovers from what a headset sent or the user made.
constexpr mode_t kOwnMark = S_ISVTX;

// Makes something new in `folder` under a fresh own name of `stem`, the one
// place such names are drawn: `make(name)` tries a name, true when it made
// what it makes there and proved it its own, false when the name was taken
// or what is there is not its own (left alone, never removed: another name
// is tried). With a `key`, the slots of that key (own_slot_name) are tried
// first, in order, then random names. The name made; nullopt when 100 names
// were tried.
std::optional<std::string> make_under_new_name(
    std::string_view stem, const std::function<bool(const std::string&)>& make,
    std::string_view key = {});

// Removes the folder `name` in `parent`, open as `folder`, with all it holds:
// what is in it is removed through `folder` (never through the name, which
// another user may have pointed at another folder meanwhile when they may
// change `parent`), and the emptied folder by its name, while that name
// still leads to it (an empty folder is all a swap then could cost, and who
// may swap may remove that). False with errno when something stays. Nothing
// is allocated and no lock taken: the signal path calls it.
bool remove_open_folder(int parent, const char* name, int folder) noexcept;

// What PrivateFolder throws when every name it drew was taken, or the folder
// made under it was gone before it could keep it: "failed to create directory
// `parent/stem`: another user (nobody (uid 65534)) kept taking the names"
// (EEXIST), the user named as the owner of the last entry found at such a
// name, when one was another user's.
class NamesTaken : public FsError {
 public:
  NamesTaken(const std::filesystem::path& shown, std::optional<uid_t> taker);
  // What the message says after the path: "another user (…) kept taking the
  // names".
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// A folder of one user's own, made exclusively under a fresh own name of
// `stem` in `parent`, with mode `mode` exactly (the umask aside), for work
// that is moved into place or thrown away; removed with what it holds when
// the object goes (remove_open_folder).
//
// A name is no proof: in a folder others may change without a sticky bit
// that keeps the user's entries to the user (0777, a 2770 group folder, or a
// sticky folder of theirs), another user may remove the new folder between
// its making and its opening and put their own, or another of the user's,
// at the name. The folder is opened without following a link and taken only
// when its descriptor shows it the user's, with no mode bit beyond those
// asked (a set-group-ID bit from the parent aside), and empty; then it is
// given `mode`, and at once a file of its own inside it, named as the folder
// is (so never as what a caller puts there). Another user may remove an
// empty folder where they may change its parent, but not one that holds an
// entry they cannot reach: from then on they may only rename it, which its
// descriptor outlives. A folder gone before it held that file (its
// descriptor shows no name left) is given up like a name taken. Anything
// else at the name is left alone, and a new name taken. Once taken, the
// folder is reached only through its descriptor: another user may rename
// it, but not enter, empty or remove it.
class PrivateFolder {
 public:
  // Throws FsError ("failed to create directory `parent/stem...`: ...",
  // "failed to set permissions of `…`: …"), NamesTaken. With a `key`, the
  // names are drawn from its slots first (make_under_new_name).
  PrivateFolder(const Folder& parent, std::string_view stem, mode_t mode = S_IRWXU,
                std::string_view key = {});
  PrivateFolder(PrivateFolder&&) noexcept = default;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder();

  // Its descriptor is open for reading (so it can be locked and listed).
  const Folder& folder() const { return folder_; }
  const std::string& name() const { return name_; }
  std::filesystem::path path() const { return parent_.shown(name_); }
  const Folder& parent() const { return parent_; }

 private:
  Folder parent_;
  std::string name_;
  Folder folder_;
};

// For tests of a race: called by a walk that makes folders when it has found
// a name missing, just before it makes the folder (`folder` is the open
// folder's descriptor). Whatever appears at the name in that moment must be
// checked as what was there before. Null (the default) calls nothing.
using BeforeMakingFolder = void (*)(int folder, const char* name);
void set_before_making_folder(BeforeMakingFolder hook);

// For tests of a race: called by PrivateFolder right after it made a folder,
// before it opens it (`folder` is the parent's descriptor). Whatever is at
// the name in that moment must be proven its own before it is taken. Null
// (the default) calls nothing.
void set_after_making_private_folder(BeforeMakingFolder hook);

// What `st` says an entry is, for a message: "a symbolic link", "a FIFO",
// "a socket", with its owner when that is not the user: "a socket of another
// user (nobody (uid 65534))".
std::string entry_kind_text(const struct stat& st);

// Throws the failure of Place::open of `place` (`shown` in messages) with
// `err`, said as what the open met there when that failed it, else as the
// system says it ("failed to open file `x`: <reason>"). A socket (ENXIO;
// EACCES for an open to create another user's in a sticky folder): "failed
// to open file `x`: it is a socket of another user (…), not a regular file".
// A link put at the name after the walk looked at it (ELOOP: the open
// follows no link): "failed to open file `x`: it was replaced by a symbolic
// link of another user (…) between vorn's look at it and its open; try
// again". Another user's such entry where others may change the folder is a
// Refusal.
[[noreturn]] void throw_open_failure(const Place& place, const std::filesystem::path& shown,
                                     int err);

// Who took the name `name` in `in`, as a message names them after "another
// user": " (nobody (uid 65534))" when what is at the name now is another
// user's, else nothing.
std::string name_taker(const Folder& in, std::string_view name);

// What a writer says when the folder it made and holds (`folder`, made())
// is gone(): "another user (nobody (uid 65534)) removed the folder `G/gen`
// vorn made; choose a folder only you can write", the user named as
// name_taker names them.
std::string removed_folder_text(const Folder& folder);

// Why others may write to the entry open as `fd`, as refusals say it: "it
// belongs to another user (nobody (uid 65534))", "its mode 0666 lets others
// write to it", "its mode 2770 lets its group staff (gid 50) write to it, and
// the group is not your private group, so others may be in it" (or "…, and
// the group has members other than you (alice, nobody)", those the account
// databases put in it, or, for the user's private group, "…, and an entry of
// the account databases cannot be read, so others may be in the group"),
// "its access control list lets user nobody (uid 65534) write to it", "it
// has 2 hard links, and whoever made another may write to it through that".
std::string others_write_reason(int fd, const struct stat& st, OthersWrite why);

// A folder others may change as a refusal of an entry in it names it, with
// why: "a folder of nobody (uid 65534)'s (`S`)" when it is another user's
// (root meets the user's folders so), else "a folder others may write to
// (`S`: <others_write_reason>)".
std::string changed_by_others(const Folder& folder);

// The refusal of `owner`'s entry in `folder`, which others may change:
// "<failed>: it belongs to another user (<owner>), and in
// <changed_by_others> <rule>", `rule` what vorn keeps to there and the fix
// ("only the links of the user running vorn or of root are followed; remove
// it or choose another place").
Refusal others_entry_refusal(std::string_view failed, uid_t owner, const Folder& folder,
                             std::string_view rule);

// The same for `owner`'s file that vorn would write to, or whose text would
// be the base of what it writes: "failed to open file `S/x`: it belongs to
// another user (…), and in … vorn writes only to files of its own user or of
// root; remove it or write to another name" (`failed` the step before).
Refusal others_file_refusal(std::string_view failed, uid_t owner, const Folder& folder);

// What a failed rename of a file vorn wrote over `name` in `folder` (`shown`
// in messages) says: "failed to replace file `T/x`: <reason>", or, where
// the kernel refused it (EPERM, EACCES) because another user's entry is at
// the name of a folder with the sticky bit, whose entry that is: "failed to
// replace file `T/x`: it belongs to another user (…), and in a folder others
// may write to (`T`: …) the sticky bit lets only its owner replace or remove
// it; have its owner remove it, or write to another name". The code is the
// rename's.
FsError replace_failure(const Folder& folder, std::string_view name,
                        const std::filesystem::path& shown, int err);

// The text of the refusal of `owner`'s link in `folder`, which others may
// change.
Refusal planted_link_refusal(const std::filesystem::path& link, uid_t owner, const Folder& folder);

// Reads a file vorn obeys (its settings, its tokens, a manifest that names
// programs to run) at most `limit` bytes, as read_small_file does, its path
// walked as a writer walks it (another user's folder in a folder others may
// change is refused, "failed to open folder `d`: it belongs to another user
// (…), and in a folder others may write to (`/tmp`: its mode 1777 lets
// others write to it) vorn reads only folders
// of its own user or of root; …", and so is their link). A file that anyone
// but the user (and root) may write to (platform::others_may_write), whatever
// its folder, is refused (a Refusal, EPERM), naming the file and the fix:
// "refusing to use file `x`: it belongs to another user (nobody (uid
// 65534)), who may write to it; remove it or have your own user make it",
// "…: its mode 0666 lets others write to it; make it yours alone with
// `chmod 600 x`", "…: its access control list lets user nobody (uid 65534)
// write to it; make it yours alone with `chmod 600 x`", "…: its mode 0660
// lets its group staff (gid 50) write to it, and the group is not your
// private group, so others may be in it; …", "…: it has 2 hard links, and whoever made another may write
// to it through that; give it a name of its own with
// `cp x x.copy && mv x.copy x`". nullopt when the file is missing. `status`
// (when given) gets what the file read was. Throws FsError.
std::optional<std::string> read_obeyed_file(const std::filesystem::path& path,
                                            std::uint64_t limit, struct stat* status = nullptr);
// The same for the file at a place found already (no link there followed),
// named as the place shows it.
std::optional<std::string> read_obeyed_file(const Place& place, std::uint64_t limit);

// The file a change starts from (vorn reads it, changes what it read and
// writes the result in its place: another program's settings, a record, a
// store) must be the user's or root's where others may change its folder:
// another user's file there (`st`, found at `place`) holds what they chose,
// and what vorn wrote from it would be the user's file with their words in
// it. Refused (a Refusal, EACCES) as others_file_refusal says it: "failed to
// open file `S/x`: it belongs to another user (…), and in a folder others
// may write to (`S`: …) vorn writes only to files of its own user or of
// root; remove it or write to another name".
void refuse_others_base(const Place& place, const struct stat& st);

// Reads such a file, at most `limit` bytes (read_small_file's limits and
// refusals), its path walked as a writer walks it (links followed under the
// rule), and refused as refuse_others_base says: the file read is the one
// opened and checked. nullopt when it is not there. Throws FsError.
std::optional<std::string> read_file_to_change(const std::filesystem::path& path,
                                               std::uint64_t limit);

}  // namespace vorn::platform
