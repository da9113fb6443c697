// Another user planting links while a run works: planter.py, run as that
// user for as long as the object lives. The moment a name in the watched
// folder (or a folder made in it that the user may enter) is removed or
// moved away, a link to `target` takes its place.
//
// The planter runs at a real-time priority on one processor, and a run given
// the words of on_its_processor() runs there too: the moment the run frees a
// name, the planter takes the processor from it and plants before it goes
// on, as it would on a machine of one processor. A race the run could lose,
// it then loses every time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/other_user.hpp"

namespace vorn::test {

class Planter {
 public:
  // Starts the planter as `uid` and waits until its watch is in place. Only
  // names that `match` (a Python regular expression) finds a match in are
  // planted, every name when it is empty. With `swap_inside`, it also swaps
  // the first `swaps` new folders made in `folder` for folders of its own
  // with links to `target` at those names (planter.py --swap); with
  // `when_mode_given`, once each is given its mode instead of when it is
  // made (--when-mode-given). The planter's groups are its user's first
  // group and `groups`. Throws HarnessError.
  Planter(const std::filesystem::path& folder, const std::filesystem::path& target,
          const std::string& match = {}, uid_t uid = kOtherUser,
          const std::vector<std::string>& swap_inside = {}, int swaps = 1,
          bool when_mode_given = false, const std::vector<gid_t>& groups = {});
  // Another user who removes every folder made in `folder` the moment it is
  // seen, while it is still empty (planter.py --remove-new-folders), at the
  // machine's ordinary priority: a run can win the moment between its
  // making and its first entry, as it would against such a user.
  static Planter remover(const std::filesystem::path& folder, uid_t uid = kOtherUser);
  Planter(const Planter&) = delete;
  Planter& operator=(const Planter&) = delete;
  ~Planter();

  // Ends the planter: the links it made, by their paths in the folder.
  std::vector<std::filesystem::path> stop();
  // The folders it swapped, by their paths in the folder (once stopped).
  const std::vector<std::filesystem::path>& swapped() const { return swapped_; }
  // The folders it removed (once stopped).
  const std::vector<std::filesystem::path>& removed() const { return removed_; }
  // `argv` (a program and its words) run on the planter's processor.
  std::vector<std::string> on_its_processor(std::vector<std::string> argv) const;

 private:
  // The planter's words after FOLDER and TARGET; `pinned`: on one processor
  // at a real-time priority, as above; `groups` as above.
  Planter(const std::filesystem::path& folder, const std::filesystem::path& target,
          const std::vector<std::string>& words, uid_t uid, bool pinned,
          const std::vector<gid_t>& groups = {});

  std::filesystem::path folder_;
  std::string processor_;
  pid_t pid_ = -1;
  int input_ = -1;   // closed to end it
  int output_ = -1;  // what it says
  std::vector<std::filesystem::path> planted_;
  std::vector<std::filesystem::path> swapped_;
  std::vector<std::filesystem::path> removed_;
};

}  // namespace vorn::test
