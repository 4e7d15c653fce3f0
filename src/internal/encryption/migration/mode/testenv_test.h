// For the mode package's tests: a host root in a temporary folder with pools laid out as
// "<root>/volume/<pool>/.srv/.tavix-drive", and the path lookups pointed at it.
#pragma once

#include <memory>
#include <string>

#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::encryption::migration::mode::testing {

class PoolRoot {
 public:
  explicit PoolRoot(std::shared_ptr<tvpath::ServicePathDB> lookups = nullptr)
      : lookups_(lookups ? std::move(lookups) : std::make_shared<tvpath::tvpathtest::FakeLookups>()) {
    tvpath::SetHostRoot(dir_.path().string());
    tvpath::InitMultiPool(lookups_, [] { return pellix::Result<std::string>(std::string("p1")); });
  }
  ~PoolRoot() { tvpath::SetHostRoot("/"); }

  // The pool's service directory (not created).
  [[nodiscard]] std::string Srv(const std::string& pool) const {
    return tvpath::GetServicePathByStoragePoolID(pool).String();
  }
  [[nodiscard]] const pellix::testing::TempDir& dir() const { return dir_; }

 private:
  pellix::testing::TempDir dir_{"modecenter"};
  std::shared_ptr<tvpath::ServicePathDB> lookups_;
};

}  // namespace tavix::encryption::migration::mode::testing
