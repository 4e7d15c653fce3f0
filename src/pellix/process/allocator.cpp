#include "pellix/process/allocator.h"

#include <malloc.h>

#include <cstddef>

// jemalloc's control call, present only when the program was linked with jemalloc: a weak
// reference stays null under the C library's allocator.
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp, void* newp, std::size_t newlen)
    __attribute__((weak));

namespace pellix::process {
namespace {

bool Jemalloc() { return &mallctl != nullptr; }

}  // namespace

std::string_view AllocatorName() { return Jemalloc() ? "jemalloc" : "glibc"; }

void ReleaseFreeMemory() {
  if (Jemalloc()) {
    // 4096 (MALLCTL_ARENAS_ALL) names every arena at once.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

void DecayFreeMemory() {
  if (Jemalloc()) (void)mallctl("arena.4096.decay", nullptr, nullptr, nullptr, 0);
}

void LimitArenas(int n) {
  if (Jemalloc()) return;
  ::mallopt(M_ARENA_MAX, n);
}

}  // namespace pellix::process
