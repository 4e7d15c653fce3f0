// Stand-ins for the console's shared tokens and the revoker, for tests of the manager
// and of the share-link routes: tokens are numbered, revocations recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "brevane/pkg/sharedtoken/sharedtoken.h"
#include "internal/filesharing/revoker.h"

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

}  // namespace tavix::filesharing::fstest
