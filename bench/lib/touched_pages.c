// Records which pages of a program's code the program runs, for the layout of its release link
// (bench/idle_footprint.sh with TAVIX_BENCH_CODE_ORDER=1). Preloaded into every process of a
// run; only the program named by TAVIX_TOUCHED_PAGES_EXE (its absolute path, as
// /proc/self/exe reads) is watched. Its code segment is made inaccessible before any of its
// own code runs; the first touch of each page faults, the page is noted and opened again
// (read and execute), and the fault returns to the code that touched it. A thread of the
// recorder writes the noted pages, as page numbers of the file, one a line, to
// TAVIX_TOUCHED_PAGES_OUT every 200 ms (written beside it and renamed over it).
//
// A measuring aid only: every first touch costs a signal and an mprotect, so a start takes
// several times as long, and the program must not take SIGSEGV for itself.
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

static unsigned long code_lo, code_hi, code_offset;
static unsigned char* noted;
static struct sigaction previous;
static char out_path[4096];

static void on_fault(int sig, siginfo_t* info, void* context) {
  (void)sig;
  (void)context;
  unsigned long address = (unsigned long)info->si_addr;
  if (address >= code_lo && address < code_hi) {
    unsigned long page = address & ~4095UL;
    noted[(page - code_lo) / 4096] = 1;
    mprotect((void*)page, 4096, PROT_READ | PROT_EXEC);
    return;
  }
  // Not a page of ours: the handler that was there before takes this fault and the next.
  sigaction(SIGSEGV, &previous, NULL);
}

static void* writer(void* arg) {
  (void)arg;
  char temporary[4200];
  snprintf(temporary, sizeof temporary, "%s.part", out_path);
  const struct timespec period = {0, 200 * 1000 * 1000};
  for (;;) {
    nanosleep(&period, NULL);
    FILE* f = fopen(temporary, "w");
    if (f == NULL) continue;
    for (unsigned long i = 0; i < (code_hi - code_lo) / 4096; i++) {
      if (noted[i]) fprintf(f, "%lu\n", code_offset / 4096 + i);
    }
    if (fclose(f) == 0) rename(temporary, out_path);
  }
  return NULL;
}

__attribute__((constructor)) static void watch(void) {
  const char* program = getenv("TAVIX_TOUCHED_PAGES_EXE");
  const char* out = getenv("TAVIX_TOUCHED_PAGES_OUT");
  if (program == NULL || out == NULL || strlen(out) >= sizeof out_path) return;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  if (strcmp(exe, program) != 0) return;
  strcpy(out_path, out);
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return;
  char line[8192];
  while (fgets(line, sizeof line, maps) != NULL) {
    unsigned long lo, hi, offset;
    char perms[8], path[4096] = "";
    if (sscanf(line, "%lx-%lx %7s %lx %*s %*s %4095s", &lo, &hi, perms, &offset, path) < 4) continue;
    if (strcmp(path, exe) == 0 && perms[2] == 'x') {
      code_lo = lo;
      code_hi = hi;
      code_offset = offset;
    }
  }
  fclose(maps);
  if (code_lo == 0) return;
  noted = mmap(NULL, (code_hi - code_lo) / 4096 + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (noted == MAP_FAILED) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_fault;
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, &previous) != 0) return;
  // The writer takes no signal: the program's own threads wait for theirs.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t thread;
  int started = pthread_create(&thread, NULL, writer, NULL);
  pthread_sigmask(SIG_SETMASK, &before, NULL);
  if (started != 0) return;
  mprotect((void*)code_lo, code_hi - code_lo, PROT_NONE);
}
