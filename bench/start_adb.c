/* The least a program that runs adb for a pull can do: start it and wait for
 * it (posix_spawn, waitpid). What any such program costs on top of adb,
 * whatever it does itself; the benchmarks' floor.
 *   start_adb PROGRAM [ARG...] */
#include <spawn.h>
#include <sys/wait.h>
extern char **environ;
int main(int argc, char **argv) {
  pid_t pid;
  int status;
  if (argc < 2 || posix_spawn(&pid, argv[1], 0, 0, argv + 1, environ) != 0) return 127;
  if (waitpid(pid, &status, 0) < 0) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
