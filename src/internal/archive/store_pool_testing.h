// The store's pool for tests whose archive store lies on no storage pool: the pool cannot
// be told, so the retention list fails and nothing is removed by age.
#pragma once

#include <functional>
#include <string>

#include "pellix/error.h"

namespace tavix::archive {

inline std::function<pellix::Result<std::string>()> NoStorePool() {
  return [] { return pellix::Result<std::string>(pellix::Failf("the archive store lies on no storage pool")); };
}

}  // namespace tavix::archive
