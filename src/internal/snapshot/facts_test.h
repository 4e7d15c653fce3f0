// A console that is set up and keeps UTC, for the snapshot tests.
#pragma once

#include <string>
#include <vector>

#include "internal/snapshot/manager.h"

namespace tavix::snapshot::testing {

class SetUpSystem final : public SystemFacts {
 public:
  bool IsSetup() const override { return true; }
  std::string Timezone() const override { return "UTC"; }
};

// One provisioned pool "p1" with room to spare, holding no found storage; any pool asked
// for by id reads the same.
class OneProvisionedPool final : public PoolSource {
 public:
  pellix::Result<PoolUsage> GetStoragePool(const std::string& id) const override { return PoolUsage{id, 1000, 10}; }
  pellix::Result<std::vector<PoolUsage>> GetAllStoragePools() const override {
    return std::vector<PoolUsage>{{"p1", 1000, 10}};
  }
  int ProvisionState(const std::string&) const override { return kProvisioned; }
  pellix::Result<std::vector<std::string>> ServicePoolIDs() const override { return std::vector<std::string>{"p1"}; }
  pellix::Status CheckPoolNotStorageFound(const std::string&) const override { return pellix::Ok(); }
};

}  // namespace tavix::snapshot::testing
