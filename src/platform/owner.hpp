// Whose an entry is, and who else may change it: the one answer to these
// questions for every folder vorn walks, makes or fills and every file it
// obeys. Root may change anything whatever these say; they tell whether
// someone other than the user running vorn (and root) may.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

namespace vorn::platform {

// The user running vorn is root.
bool root_is_user();
// The entry belongs to the user running vorn.
bool is_users(const struct stat& entry);
// The entry belongs to the user or to root: nobody else may change its mode.
bool is_users_or_roots(const struct stat& entry);

// Anyone may write to the folder, and its sticky bit keeps each entry to its
// owner (as /tmp).
bool shared_sticky(const struct stat& folder);
// `entry` in `folder` may have been put there by another user for vorn to
// find: the folder is shared and sticky, and the entry is neither the user's
// nor the folder owner's (whose entries are as much the folder's as it is).
bool planted_in(const struct stat& folder, const struct stat& entry);
// Someone else may make, remove or rename entries in the folder: it is
// another user's, or its group or everyone may write to it.
bool others_may_change(const struct stat& folder);
// Someone else may reach what is in the folder: it is another user's, or its
// group or everyone may search it.
bool others_may_enter(const struct stat& folder);
// Someone else may rename `entry` in `folder` or put another entry in its
// place: they may change the folder, and no sticky bit of a folder of the
// user's or root's keeps an entry of the user's or root's to its owner.
bool others_may_replace(const struct stat& folder, const struct stat& entry);

// The group has no member but the user: the user's name is all its member
// list holds, and no other account in the password file has it as its first
// group (a user-private group, where umask 002 leaves files group-writable).
bool group_is_users_alone(gid_t group);

// Why someone else may write to a file, the first of these that holds.
enum class OthersWrite {
  Owner,  // it is another user's, who may write to it or give it any mode
  Mode,   // its mode lets everyone write to it
  Group,  // its mode lets its group write, and the group has another member
  Links,  // it has more than one name, and whoever holds another one may
          // have been let write while they could
};
std::optional<OthersWrite> others_may_write(const struct stat& file);

}  // namespace vorn::platform
