// Loaded into vorn by the tests of a race (LD_PRELOAD): of a folder made, the
// moment between a walk's look at a name and its mkdir is a few microseconds,
// too short for another user to act in on cue. Before vorn makes the folder
// named by $VORN_TEST_RACE_NAME, this opens the folder it is to be made in
// (an IN_OPEN event for whoever watches that folder) and waits, up to ten
// seconds, until something stands at the name; then the mkdir goes on.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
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

// The same for the moment before a file is made in a folder: before vorn
// makes (O_CREAT) the file named by $VORN_TEST_CREATE_RACE_NAME, this opens
// the folder above the one it is to be made in (an IN_OPEN event there) and
// waits, up to ten seconds, until the folder it is to be made in has no name
// left (removed by whoever may); then the open goes on.
extern "C" int openat(int folder, const char* name, int flags, ...) {
  using Openat = int (*)(int, const char*, int, ...);
  static const auto real = reinterpret_cast<Openat>(::dlsym(RTLD_NEXT, "openat"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const char* raced = std::getenv("VORN_TEST_CREATE_RACE_NAME");
  if (raced && (flags & O_CREAT) != 0 && std::strcmp(name, raced) == 0) {
    const int above = real(folder, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (above >= 0) ::close(above);
    struct stat st {};
    for (int i = 0; i < 1000 && ::fstat(folder, &st) == 0 && st.st_nlink > 0; ++i) ::usleep(10000);
  }
  // The same for the moment between a walk's look at a file's name and its
  // open of the file: before vorn opens (without O_CREAT, not O_PATH) the
  // file named by $VORN_TEST_OPEN_RACE_NAME, this opens the folder
  // $VORN_TEST_OPEN_RACE_CUE (an IN_OPEN event there for whoever watches it)
  // and waits, up to ten seconds, until a link stands at the name; then the
  // open goes on.
  const char* opened_name = std::getenv("VORN_TEST_OPEN_RACE_NAME");
  const char* cue = std::getenv("VORN_TEST_OPEN_RACE_CUE");
  if (opened_name && cue && (flags & (O_CREAT | O_PATH)) == 0 && std::strcmp(name, opened_name) == 0) {
    const int cued = real(AT_FDCWD, cue, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cued >= 0) ::close(cued);
    struct stat st {};
    for (int i = 0; i < 1000; ++i) {
      if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) break;
      ::usleep(10000);
    }
  }
  return real(folder, name, flags, mode);
}
