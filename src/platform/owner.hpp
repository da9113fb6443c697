// Whose an entry is, and who else may change it: the one answer to these
// questions for every folder vorn walks, makes or fills and every file it
// obeys or appends to; and the one reader of the account databases' entries
// by id (user_account, group_name_of), with the names messages give users
// and groups. Root may change anything whatever these say; they tell
// whether someone other than the user running vorn (and root) may.
//
// Who may write an entry is read from its owner, its mode and its access ACL
// (the extended attribute system.posix_acl_access, read directly): where the
// ACL names users or groups, the group bits of the mode are its mask, the
// most any of them may do. The questions that read the ACL take a descriptor
// of the entry (one opened with O_PATH will do).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::platform {

// The password database's entry of a user (the first with its id), read
// whole up to the account entries' bound (16 MiB).
struct UserAccount {
  std::string name;
  gid_t group = 0;   // the primary group
  std::string home;  // empty when the entry gives none
};
// Nothing when the database has no entry with a name for the id, or it
// cannot be read.
std::optional<UserAccount> user_account(uid_t uid);
// The name of the group's entry (the first with its id); nothing when the
// group database has none or it cannot be read.
std::optional<std::string> group_name_of(gid_t group);
// A user as messages name them: "nobody (uid 65534)", or "uid 1234" for a
// user without a name.
std::string user_name(uid_t uid);
// A group as messages name them: "staff (gid 50)", or "gid 1234" for a group
// without a name.
std::string group_name(gid_t group);

// The entry belongs to the user running vorn.
bool is_users(const struct stat& entry);
// The entry belongs to the user or to root: nobody else may change its mode.
bool is_users_or_roots(const struct stat& entry);

// The group is the user's alone, by the convention of user-private groups
// (where umask 002 leaves files group-writable): it is the user's primary
// group, it carries the user's name, and the account databases give it no
// other member: no entry with its id (the first or another) lists anyone
// but the user, and no other account has it as its primary group. An entry
// of either database that cannot be read counts as another member. Who holds
// a group cannot be read whole from the databases: credentials give groups
// that no file lists (pam_group, newgrp, a service's supplementary groups, a
// container's added groups), and a directory service's accounts may have
// any group as their first. Only the convention is trusted, and every other
// group counts as one others may be in. Asked anew each time (the databases
// may change while vorn runs), and the databases are walked only for the
// user's own group, each at most once a question.
bool group_is_users_alone(gid_t group);
// Who else the account databases put in the group: the names its entries'
// member lists hold besides the user's (every entry with its id), and, when
// it is the user's primary group, the other accounts whose primary group it
// is. `unreadable` when an entry could not be read, which may be one more.
struct OtherMembers {
  std::vector<std::string> names;
  bool unreadable = false;
  // The group is the user's primary group and carries the user's name: it is
  // the user's alone when nobody else is in it.
  bool private_by_name = false;
};
OtherMembers other_members(gid_t group);

// Why someone else may write to an entry, the first of these that holds.
enum class OthersWrite {
  Owner,  // it is another user's, who may write to it or give it any mode
  Mode,   // its mode lets everyone write to it
  Acl,    // its access ACL lets a user other than the user and root, or a
          // group other than one of the user's alone, write to it (or the
          // ACL could not be read)
  Group,  // its group may write to it (the mode's group bits, or the ACL's
          // entry of the owning group, within the mask), and the group is not
          // the user's alone
  Links,  // a file with more than one name, and whoever holds another one
          // may have been let write while they could
};
// For the entry open as `fd`, with `entry` its status.
std::optional<OthersWrite> others_may_write(int fd, const struct stat& entry);
// Who the access ACL of the entry open as `fd` lets write to it, as a message
// names them: "user nobody (uid 65534)", "group staff (gid 50)"; empty when
// nobody but the user, root and the user's own groups may, or when the ACL
// cannot be read.
std::string acl_writer(int fd, const struct stat& entry);

// Someone other than the user (and root) may make, remove or rename entries
// in the folder open as `fd`: others_may_write holds for it, through its
// owner, its mode, its ACL or its group, with or without a sticky bit.
// Wherever this holds, any entry in the folder may be another user's.
bool others_may_change(int fd, const struct stat& folder);
// `entry`, found in the folder open as `fd`, may have been put there by
// another user for vorn to find: others may change the folder, and the entry
// is neither the user's nor root's. Such a link is never followed, such a
// folder never entered (folder.hpp).
bool planted_in(int fd, const struct stat& folder, const struct stat& entry);
// What vorn opened to append to, at a name in the folder open as `fd`, would
// take what it writes to another user: a regular file or a FIFO planted there
// (planted_in). The kernel's rule for opening such a file to write
// (fs.protected_regular, fs.protected_fifos), whatever the machine's setting,
// in every folder that others may change.
bool appending_reaches_others(int fd, const struct stat& folder, const struct stat& file);
// Someone else may rename `entry` in the folder open as `fd` or put another
// entry in its place: they may change the folder, and no sticky bit of a
// folder of the user's or root's keeps an entry of the user's or root's to
// its owner.
bool others_may_replace(int fd, const struct stat& folder, const struct stat& entry);
// A folder of the user's that nobody else may enter or change: its mode gives
// its group and everyone else nothing (which leaves an ACL nothing either).
bool is_users_private_folder(const struct stat& folder);

}  // namespace vorn::platform
