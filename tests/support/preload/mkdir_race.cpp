// Loaded into vorn by the tests of a folder made in a race (LD_PRELOAD): the
// moment between a walk's look at a name and its mkdir is a few microseconds,
// too short for another user to act in on cue. Before vorn makes the folder
// named by $VORN_TEST_RACE_NAME, this opens the folder it is to be made in
// (an IN_OPEN event for whoever watches that folder) and waits, up to ten
// seconds, until something stands at the name; then the mkdir goes on.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int mkdirat(int folder, const char* name, mode_t mode) {
  using Mkdirat = int (*)(int, const char*, mode_t);
  static const auto real = reinterpret_cast<Mkdirat>(::dlsym(RTLD_NEXT, "mkdirat"));
  const char* raced = std::getenv("VORN_TEST_RACE_NAME");
  if (raced && std::strcmp(name, raced) == 0) {
    const int opened = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened >= 0) ::close(opened);
    struct stat st {};
    for (int i = 0; i < 1000 && ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0; ++i) {
      ::usleep(10000);
    }
  }
  return real(folder, name, mode);
}
