// Records which functions of a program the program runs, for the layout of its release link
// (bench/idle_footprint.sh with TAVIX_BENCH_CODE_ORDER=1). Preloaded into every process of a
// run; only the program named by TAVIX_TOUCHED_FUNCTIONS_EXE (its absolute path, as
// /proc/self/exe reads) is watched. TAVIX_TOUCHED_FUNCTIONS_LIST names a file of the program's
// function addresses (hexadecimal, as nm prints them, one a line). Before any of the program's
// own code runs, the first byte of each of those functions becomes a breakpoint (int3); the
// first call of a function traps, the function is noted, its byte is put back and the call goes
// on where it was. A thread of the recorder writes the noted addresses, one a line in the list's
// notation, to TAVIX_TOUCHED_FUNCTIONS_OUT every 200 ms (written beside it and renamed over it).
//
// Unlike a record of touched pages, this one tells the functions that ran from those that only
// share a page with one: a list made from it holds what ran and nothing beside.
//
// A measuring aid only: the program's code is left writable for the whole run, every first call
// costs a signal, and the program must not take SIGTRAP for itself.
#define _GNU_SOURCE
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

static uintptr_t* addresses;  // run-time addresses, sorted
static unsigned char* originals;
static volatile unsigned char* noted;
static size_t count;
static uintptr_t bias;
static struct sigaction previous;
static char out_path[4096];

static long find(uintptr_t address) {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (addresses[mid] < address) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < count && addresses[lo] == address ? (long)lo : -1;
}

static void on_trap(int sig, siginfo_t* info, void* context) {
  ucontext_t* uc = context;
  uintptr_t at = (uintptr_t)uc->uc_mcontext.gregs[REG_RIP] - 1;  // int3 leaves rip past itself
  long i = find(at);
  if (i >= 0) {
    // Another thread may have put the byte back already; writing it again is harmless.
    *(volatile unsigned char*)at = originals[i];
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    noted[i] = 1;
    uc->uc_mcontext.gregs[REG_RIP] = (greg_t)at;
    return;
  }
  // Not a breakpoint of ours: the handler that was there before takes it.
  sigaction(SIGTRAP, &previous, NULL);
  if (previous.sa_flags & SA_SIGINFO) {
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  } else {
    uc->uc_mcontext.gregs[REG_RIP] = (greg_t)at + 1;  // default action: taken again, not ours
  }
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
    for (size_t i = 0; i < count; i++) {
      if (noted[i]) fprintf(f, "%lx\n", (unsigned long)(addresses[i] - bias));
    }
    if (fclose(f) == 0) rename(temporary, out_path);
  }
  return NULL;
}

static int main_program(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  if (info->dlpi_name == NULL || info->dlpi_name[0] == '\0') {  // the program comes first, unnamed
    *(uintptr_t*)data = info->dlpi_addr;
    return 1;
  }
  return 0;
}

static int by_address(const void* a, const void* b) {
  uintptr_t x = *(const uintptr_t*)a, y = *(const uintptr_t*)b;
  return x < y ? -1 : x > y;
}

__attribute__((constructor)) static void watch(void) {
  const char* program = getenv("TAVIX_TOUCHED_FUNCTIONS_EXE");
  const char* list = getenv("TAVIX_TOUCHED_FUNCTIONS_LIST");
  const char* out = getenv("TAVIX_TOUCHED_FUNCTIONS_OUT");
  if (program == NULL || list == NULL || out == NULL || strlen(out) >= sizeof out_path) return;
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  if (strcmp(exe, program) != 0) return;
  strcpy(out_path, out);
  dl_iterate_phdr(main_program, &bias);

  // The program's code mappings, made writable for the breakpoints and their undoing.
  uintptr_t code_lo[16], code_hi[16];
  int segments = 0;
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) return;
  char line[8192];
  while (fgets(line, sizeof line, maps) != NULL && segments < 16) {
    unsigned long lo, hi, offset;
    char perms[8], path[4096] = "";
    if (sscanf(line, "%lx-%lx %7s %lx %*s %*s %4095s", &lo, &hi, perms, &offset, path) < 4) continue;
    if (strcmp(path, exe) == 0 && perms[2] == 'x') {
      code_lo[segments] = lo;
      code_hi[segments] = hi;
      segments++;
    }
  }
  fclose(maps);
  if (segments == 0) return;

  FILE* f = fopen(list, "r");
  if (f == NULL) return;
  size_t capacity = 1 << 16;
  addresses = malloc(capacity * sizeof *addresses);
  while (addresses != NULL && fgets(line, sizeof line, f) != NULL) {
    uintptr_t at = (uintptr_t)strtoull(line, NULL, 16) + bias;
    int inside = 0;
    for (int s = 0; s < segments; s++) inside |= at >= code_lo[s] && at < code_hi[s];
    if (!inside) continue;
    if (count == capacity) {
      capacity *= 2;
      addresses = realloc(addresses, capacity * sizeof *addresses);
      if (addresses == NULL) break;
    }
    addresses[count++] = at;
  }
  fclose(f);
  if (addresses == NULL || count == 0) return;
  qsort(addresses, count, sizeof *addresses, by_address);
  size_t unique = 0;
  for (size_t i = 0; i < count; i++) {
    if (unique == 0 || addresses[unique - 1] != addresses[i]) addresses[unique++] = addresses[i];
  }
  count = unique;
  originals = malloc(count);
  noted = calloc(count, 1);
  if (originals == NULL || noted == NULL) return;

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_trap;
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGTRAP, &action, &previous) != 0) return;
  for (int s = 0; s < segments; s++) {
    if (mprotect((void*)code_lo[s], code_hi[s] - code_lo[s], PROT_READ | PROT_WRITE | PROT_EXEC) != 0) return;
  }
  for (size_t i = 0; i < count; i++) {
    originals[i] = *(unsigned char*)addresses[i];
    *(unsigned char*)addresses[i] = 0xcc;
  }
  // The writer takes no signal and runs none of the program's code.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t thread;
  pthread_create(&thread, NULL, writer, NULL);
  pthread_sigmask(SIG_SETMASK, &before, NULL);
}
