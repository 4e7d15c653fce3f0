/*
 * Lists what the process holds open below a path by reading its proc folder, and repeats that scan
 * with growing pauses until it comes back empty. Nothing is carried from one round to the next, so
 * something opened during the wait counts as well. A scan that fails ends the wait at once.
 */
#include "internal/api/firmwarehooks/fdwait.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tavix::api::firmwarehooks {

pellix::Result<SelfRefs> SelfRefsUnderPath(const std::string& path, const std::string& proc_self) {
  const std::string fd_dir = proc_self + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return pellix::Failf("open {}: {}", fd_dir, std::strerror(errno));
  std::vector<std::string> names;
  // The listing includes the descriptor of the listing itself; with the directory closed before
  // the links are read, that entry normally has no link left and is skipped below.
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  SelfRefs refs;
  for (const auto& name : names) {
    char target[4096];
    // readlink writes no closing zero, so the length comes from `n`.
    const ssize_t n = ::readlink((fd_dir + "/" + name).c_str(), target, sizeof target);
    if (n < 0) continue;  // closed meanwhile
    std::string t(target, static_cast<std::size_t>(n));
    if (t.starts_with(path)) refs.fds.push_back(std::move(t));
  }
  std::ifstream maps(proc_self + "/maps");
  if (!maps) return pellix::Failf("read {}/maps: {}", proc_self, std::strerror(errno));
  std::string line;
  while (std::getline(maps, line)) {
    // The path stands after the address and other columns, hence a search within the line and not
    // a prefix test.
    if (!line.empty() && line.find(path) != std::string::npos) refs.maps.push_back(line);
  }
  if (maps.bad()) return pellix::Failf("read {}/maps: {}", proc_self, std::strerror(errno));
  return refs;
}

pellix::Status WaitForFDsReleased(const pellix::Context& ctx, const std::string& path, const std::string& proc_self) {
  auto interval = std::chrono::milliseconds(5);
  for (;;) {
    auto refs = SelfRefsUnderPath(path, proc_self);
    if (!refs) return pellix::Fail(pellix::Wrapf(refs.error(), "scan /proc/self for {}", path));
    if (refs->fds.empty() && refs->maps.empty()) return pellix::Ok();
    // The scan comes first, so even a context that has already ended gets one scan.
    if (!ctx.SleepFor(interval)) {
      auto cause = ctx.Check();
      const std::string why = cause ? std::string("context ended") : cause.error().message();
      return pellix::Failf("fds still held under {}: {} (fds=[{}] maps=[{}])", path, why, fmt::join(refs->fds, " "),
                           fmt::join(refs->maps, " "));
    }
    // 5, 10, 20 and so on to 640 ms; the next doubling, 1280, is cut to 1000.
    interval = std::min(interval * 2, std::chrono::milliseconds(1000));
  }
}

}  // namespace tavix::api::firmwarehooks
