// For tests that hand the pool-readiness manager a storage picture: a pool that counts as
// usable (mounted, fully operational).
#pragma once

#include <string>

#include "pkg/storage/records.h"

namespace tavix::multipool::pooltest {

inline pkg::storage::Pool UsablePool(std::string id, int number, std::string mount_point) {
  pkg::storage::Pool p;
  p.id = std::move(id);
  p.number = number;
  p.status = "fullyOperational";
  p.mount_status = "mounted";
  p.mount_point = std::move(mount_point);
  return p;
}

}  // namespace tavix::multipool::pooltest
