/*
 * Keeps a process-wide, mutex-guarded table of callbacks keyed by a rising id; handles remove
 * their entry, and telling calls a snapshot of the table.
 */
#include "tavix-drive-config/client/quota_sets.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace tavix::drive_config::client {
namespace {

struct Watchers {
  std::mutex mu;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::shared_ptr<const QuotaSetFn>> fns;  // guarded by mu
};

Watchers& All() {
  static Watchers* all = new Watchers();  // outlives every static watch handle
  return *all;
}

}  // namespace

std::shared_ptr<void> WatchQuotaSets(QuotaSetFn fn) {
  Watchers& w = All();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(w.mu);
    id = ++w.next;
    w.fns.emplace(id, std::make_shared<const QuotaSetFn>(std::move(fn)));
  }
  // The pointer is null, yet shared_ptr still runs the deleter when the last copy goes, so test no
  // handle for null.
  return std::shared_ptr<void>(nullptr, [id](void*) {
    Watchers& all = All();
    std::lock_guard lock(all.mu);
    all.fns.erase(id);
  });
}

void TellQuotaSet(const std::string& path) {
  Watchers& w = All();
  std::vector<std::shared_ptr<const QuotaSetFn>> fns;
  {
    std::lock_guard lock(w.mu);
    // Copying the pointers keeps each function alive and lets callbacks add or drop watches
    // without deadlocking on mu.
    for (const auto& [_, fn] : w.fns) fns.push_back(fn);
  }
  for (const auto& fn : fns) (*fn)(path);
}

}  // namespace tavix::drive_config::client
