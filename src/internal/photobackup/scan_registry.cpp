// The registry of running folder scans: one per folder, first scans told apart so that
// lookups can wait for them.
#include "internal/photobackup/internal.h"

namespace tavix::photobackup {

// Returns nullopt when the folder already has an entry. The check and the insertion share one
// lock, so of two simultaneous callers just one gets a registration.
std::optional<ScanningHandler::Registered> ScanningHandler::Create(const pellix::Context& parent,
                                                                   const std::string& folder, bool first_scan) {
  std::lock_guard l(mu_);
  if (ctrl_.contains(folder)) return std::nullopt;
  auto [ctx, cancel] = pellix::WithCancel(parent);
  auto finish = std::make_shared<Signal>();
  ctrl_[folder] = Control{first_scan, ctx, cancel, finish};
  return Registered{ctx, finish};
}

void ScanningHandler::WaitForFirstScan(const std::string& folder) {
  SignalPtr finish;
  {
    std::lock_guard l(mu_);
    auto it = ctrl_.find(folder);
    if (it == ctrl_.end() || !it->second.first_scan) return;
    // The signal is copied out so the wait runs without mu_. Destroy needs mu_ before it releases
    // the signal, so waiting under the lock would deadlock.
    finish = it->second.finish;
  }
  finish->Wait();
}

bool ScanningHandler::FirstScanReady(const std::string& folder) {
  std::lock_guard l(mu_);
  auto it = ctrl_.find(folder);
  if (it == ctrl_.end() || !it->second.first_scan) return true;
  return it->second.finish->Released();
}

void ScanningHandler::Destroy(const std::string& folder, const SignalPtr& finish) {
  {
    std::lock_guard l(mu_);
    auto it = ctrl_.find(folder);
    // The signal identifies the registration. After AbortIfNotFirstScan dropped an entry, a new
    // scan may own the folder, and the old scan's Destroy must leave it alone.
    if (it != ctrl_.end() && it->second.finish == finish) {
      it->second.cancel();
      ctrl_.erase(it);
    }
  }
  // Released even when the entry is gone: AbortByPrefix erases entries first and then waits for
  // these signals.
  if (finish) finish->Release();
}

// True means a first scan is running and was left untouched.
bool ScanningHandler::AbortIfNotFirstScan(const std::string& folder) {
  std::lock_guard l(mu_);
  auto it = ctrl_.find(folder);
  if (it == ctrl_.end()) return false;
  if (it->second.first_scan) return true;
  it->second.cancel();
  ctrl_.erase(it);
  return false;
}

void ScanningHandler::AbortByPrefix(const std::string& prefix) {
  std::vector<SignalPtr> wait;
  {
    std::lock_guard l(mu_);
    for (auto it = ctrl_.begin(); it != ctrl_.end();) {
      if (it->first.starts_with(prefix)) {
        it->second.cancel();
        wait.push_back(it->second.finish);
        it = ctrl_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& s : wait) s->Wait();
}

}  // namespace tavix::photobackup
