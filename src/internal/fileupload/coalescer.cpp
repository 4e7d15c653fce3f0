/*
 * Keeps a map entry for each busy key: Submit adds it and starts a pool task or, when the entry
 * exists, leaves the function in it for the running task to pick up. An empty function in an entry
 * means that nothing follows yet.
 */
#include "internal/fileupload/coalescer.h"

#include <utility>

namespace tavix::fileupload {

Coalescer::Coalescer(pellix::executor::Pool& pool, pellix::logger::LoggerPtr log) : log_(std::move(log)), group_(pool) {}

Coalescer::~Coalescer() { Stop(); }

void Coalescer::Stop() { group_.Stop(); }

std::size_t Coalescer::Busy() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size();
}

void Coalescer::Submit(const std::string& key, Fn fn) {
  {
    std::lock_guard lock(state_->mu);
    auto [it, fresh] = state_->waiting.try_emplace(key);
    if (!fresh) {  // a run is under way: this one follows it
      it->second = std::move(fn);
      return;
    }
  }
  Start(key, std::move(fn));
}

// The key is marked busy: runs fn, then what waits for the key, until nothing does.
void Coalescer::Start(const std::string& key, Fn fn) {
  auto st = group_.Go([state = state_, key, fn = std::move(fn)](const pellix::Context& ctx) mutable {
    for (;;) {
      fn(ctx);
      // The lock covers both the look for a follower and the erase, so a Submit either leaves its
      // function in time to be seen here or finds no entry and starts a new run. fn itself runs
      // unlocked.
      std::lock_guard lock(state->mu);
      auto it = state->waiting.find(key);
      if (it == state->waiting.end() || !it->second || ctx.Done()) {
        if (it != state->waiting.end()) state->waiting.erase(it);
        return;
      }
      fn = std::exchange(it->second, nullptr);
    }
  });
  if (!st) {
    {
      std::lock_guard lock(state_->mu);
      // No task will run to erase the entry, and one left behind would keep the key busy for good.
      state_->waiting.erase(key);
    }
    if (log_ && !pellix::Is(st.error(), pellix::executor::kStopped)) log_->Warn("{} left out: {}", key, st.error());
  }
}

}  // namespace tavix::fileupload
