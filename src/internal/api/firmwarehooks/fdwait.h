// What the daemon itself holds open under a path (descriptors and memory mappings of
// its own /proc/self), and a wait until it holds nothing there, before a pool's volume
// is unmounted.
#pragma once

#include <string>
#include <vector>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::api::firmwarehooks {

struct SelfRefs {
  std::vector<std::string> fds;   // descriptor targets that begin with the path
  std::vector<std::string> maps;  // mapping lines that name the path
};

// `proc_self` is "/proc/self" except in tests. The path is a text prefix: pass a closing
// "/" to leave out siblings that begin with the same text and the directory itself.
[[nodiscard]] pellix::Result<SelfRefs> SelfRefsUnderPath(const std::string& path, const std::string& proc_self = "/proc/self");

// Scans at once, then 5 ms, 10 ms, ... up to 1 s apart until nothing is held under the
// path; fails when the context ends first, naming what is still held.
[[nodiscard]] pellix::Status WaitForFDsReleased(const pellix::Context& ctx, const std::string& path,
                                                const std::string& proc_self = "/proc/self");

}  // namespace tavix::api::firmwarehooks
