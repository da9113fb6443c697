/* Preloaded into a program run by a test: notes the file of every descriptor
 * the program syncs ("<program> <device> <inode>" a line, appended to the
 * file $VORN_FSYNC_LOG names), then syncs it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int fsync(int fd) {
  static int (*real)(int);
  if (!real) {
    /* dlsym gives an object pointer; POSIX has it hold a function's. */
    void* found = dlsym(RTLD_NEXT, "fsync");
    memcpy(&real, &found, sizeof real);
  }
  const char* log = getenv("VORN_FSYNC_LOG");
  struct stat st;
  if (log && fstat(fd, &st) == 0) {
    char program[64] = "?";
    const int comm = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (comm >= 0) {
      const ssize_t n = read(comm, program, sizeof program - 1);
      program[n > 0 ? n : 0] = '\0';
      program[strcspn(program, "\n")] = '\0';
      close(comm);
    }
    const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (out >= 0) {
      dprintf(out, "%s %llu %llu\n", program, (unsigned long long)st.st_dev,
              (unsigned long long)st.st_ino);
      close(out);
    }
  }
  return real(fd);
}
