// Location-path helpers for many drives at once (the snapshot, encryption and backup
// managers name drives by id): one query per kind of drive, then one helper per drive at
// the root of its data. Drives that do not exist are listed in `missing` (each a
// drives::kDriveNotFound) while the others are still returned.
#pragma once

#include <map>
#include <optional>
#include <span>

#include "internal/drivepath/drivepath.h"
#include "internal/model/basic.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::utils {

struct PathHelperMap {
  std::map<model::Uuid, drivepath::PathHelper> helpers;
  std::optional<pellix::Error> missing;  // the ids not found, joined; absent when all were
};

// Personal drives by storage-profile id. A removed user's drive is found by its profile
// name, in place or in the pool's trash of removed users; a profile with neither user nor
// name fails the call ("invalid personal drive").
[[nodiscard]] pellix::Result<PathHelperMap> GetPersonalDrivePathHelperMap(const pellix::Context& ctx,
                                                                          pellix::database::Service& db,
                                                                          std::span<const model::Uuid> ids);
[[nodiscard]] pellix::Result<PathHelperMap> GetSharedDrivePathHelperMap(const pellix::Context& ctx,
                                                                        pellix::database::Service& db,
                                                                        std::span<const model::Uuid> ids);

}  // namespace tavix::utils
