/* Preloaded into a run of the program by a test: the run is killed outright
 * (SIGKILL) the moment it renames a temporary of its own into place, before
 * the rename: the latest moment a writer can be killed with its temporary
 * still under the temporary's name. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  static int (*real)(int, const char*, int, const char*);
  if (!real) {
    /* dlsym gives an object pointer; POSIX has it hold a function's. */
    void* found = dlsym(RTLD_NEXT, "renameat");
    memcpy(&real, &found, sizeof real);
  }
  if (strstr(old_name, ".vorn_tmp.") != NULL) raise(SIGKILL);
  return real(old_dir, old_name, new_dir, new_name);
}
