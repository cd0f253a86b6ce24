/* Preloaded into the program by the exit tests: once the process has run its exit (main returned,
   every static destroyed), writes the threads still there, one "name" a line, to
   $LEDGROVE_THREADS_AT_EXIT/<pid>. Only the desktop program writes: the driver, the page processes
   and the exit-status wrapper that share the environment write nothing. A process that ends with
   _exit (or a signal) writes nothing either, which the tests read as "did not wait". */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kProgram[] = "ledgrove_desktop";

__attribute__((destructor)) static void write_threads_left(void) {
  const char* folder = getenv("LEDGROVE_THREADS_AT_EXIT");
  if (folder == NULL || strcmp(program_invocation_short_name, kProgram) != 0) return;
  char path[4096];
  char partial[4096];
  snprintf(path, sizeof path, "%s/%d", folder, (int)getpid());
  snprintf(partial, sizeof partial, "%s.partial", path);
  FILE* out = fopen(partial, "w");
  if (out == NULL) return;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks != NULL) {
    struct dirent* entry;
    while ((entry = readdir(tasks)) != NULL) {
      if (entry->d_name[0] == '.' || atoi(entry->d_name) == (int)getpid()) continue;
      char comm_path[256];
      snprintf(comm_path, sizeof comm_path, "/proc/self/task/%s/comm", entry->d_name);
      FILE* comm = fopen(comm_path, "r");
      if (comm == NULL) continue;  /* ended meanwhile */
      char name[64] = "";
      if (fgets(name, sizeof name, comm) != NULL) fputs(name, out);
      fclose(comm);
    }
    closedir(tasks);
  }
  fclose(out);
  rename(partial, path);
}
