// The process's heap allocator: the C library's, or jemalloc where the program was linked
// with it (the daemon's release build, docs/decisions.md "The daemon's allocator"). The
// calls here act on whichever one serves the process.
#pragma once

#include <string_view>

namespace pellix::process {

// "jemalloc" when jemalloc serves the process's allocations, "glibc" otherwise.
[[nodiscard]] std::string_view AllocatorName();

// Hands the heap's freed memory back to the system (the C library's trim of every arena,
// or jemalloc's purge of every arena's unused pages).
void ReleaseFreeMemory();

// Hands back the pages freed long enough ago (jemalloc's decay time, a second in the
// daemon): what the allocating threads' own calls would, for arenas whose threads went
// quiet. Cheap when nothing is due; nothing under the C library's allocator, whose trim
// is the whole of ReleaseFreeMemory.
void DecayFreeMemory();

// Caps the C library's arenas at `n` for the threads that start later; call early, before
// the threads exist. jemalloc takes its arenas from the program's settings at its start
// (the daemon sets the same cap there), so this does nothing under it.
void LimitArenas(int n);

}  // namespace pellix::process
