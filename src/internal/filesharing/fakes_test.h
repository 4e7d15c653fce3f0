// Stand-ins for the console's shared tokens, the revoker and the timers, for tests of the
// manager and of the share-link routes: tokens are numbered, revocations recorded, timers
// run when the test moves its fake clock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brevane/pkg/sharedtoken/sharedtoken.h"
#include "internal/filesharing/batch.h"
#include "internal/filesharing/revoker.h"
#include "pellix/clock/clock.h"

namespace tavix::filesharing::fstest {

class FakeTokens final : public brevane::sharedtoken::Manager {
 public:
  pellix::Result<std::string> Create(const pellix::Context&, const brevane::sharedtoken::Config& c) override {
    const std::lock_guard lock(mu_);
    if (refuse) return pellix::Fail(pellix::Error("core service down"));
    configs.push_back(c);
    return "token-" + std::to_string(configs.size());
  }
  pellix::Status Revoke(const pellix::Context&, const std::string&) override { return {}; }
  std::mutex mu_;
  bool refuse = false;
  std::vector<brevane::sharedtoken::Config> configs;
};

class RecordingRevoker final : public Revoker {
 public:
  void Revoke(const pellix::Context&, const std::vector<std::string>& tokens) override {
    const std::lock_guard lock(mu_);
    revoked.insert(revoked.end(), tokens.begin(), tokens.end());
  }
  std::vector<std::string> Revoked() {
    const std::lock_guard lock(mu_);
    return revoked;
  }
  std::mutex mu_;
  std::vector<std::string> revoked;
};

// Timers on the fake clock: they run when the test moves the clock past them.
class ManualTimers final : public Timers {
 public:
  explicit ManualTimers(pellix::clock::FakeClock& clock) : clock_(clock) {}
  void After(pellix::clock::Duration d, std::function<void()> fn) override {
    due_.emplace(clock_.Now() + d, std::move(fn));
  }
  void Advance(pellix::clock::Duration d) {
    clock_.Advance(d);
    while (!due_.empty() && due_.begin()->first <= clock_.Now()) {
      auto fn = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      fn();
    }
  }
  // Runs every armed timer now, whatever its time: a timer that fires late.
  std::vector<std::function<void()>> TakeAll() {
    std::vector<std::function<void()>> out;
    for (auto& [at, fn] : due_) out.push_back(std::move(fn));
    due_.clear();
    return out;
  }

 private:
  pellix::clock::FakeClock& clock_;
  std::multimap<pellix::clock::TimePoint, std::function<void()>> due_;
};

}  // namespace tavix::filesharing::fstest
