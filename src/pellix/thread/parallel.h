// Runs one function over the indices 0..count-1 on at most `limit` threads at once (the
// caller's own thread is one of them) and returns when every index is done: for a handful
// of slow calls to another service made for one request, such as reading each drive's
// usage, without a thread per item or a batch waiting for its slowest member.
//
//   pellix::thread::ForEachBounded(drives.size(), 10, [&](std::size_t i) { drives[i].usage = Usage(drives[i]); });
//
// fn must not throw and must be safe to call from several threads at once for different
// indices; each index is given exactly once.
#pragma once

#include <cstddef>
#include <functional>

namespace pellix::thread {

void ForEachBounded(std::size_t count, std::size_t limit, const std::function<void(std::size_t)>& fn);

}  // namespace pellix::thread
