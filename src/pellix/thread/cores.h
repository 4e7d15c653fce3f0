// How many cores the process may run on: those of its first thread, which no part of the
// daemon binds, rather than the calling thread's (an event loop's thread is bound to one
// core, and a pool sized from it would get one worker).
//
//   const int walkers = 2 * pellix::thread::ProcessCores();
#pragma once

namespace pellix::thread {

// At least 1.
[[nodiscard]] int ProcessCores();

}  // namespace pellix::thread
