// The event report of a retention change a manager made: the snapshots the new setting
// removed, one event each for one or two, one event with the count for more.
#pragma once

#include <vector>

#include "internal/api/snapshots/settings/settings.h"
#include "internal/model/shared_drive.h"
#include "internal/model/snapshot.h"

namespace tavix::api::snapshots::settings::internal {

// A personal drive's removed snapshots (the caller and the drive's owner as the identity
// service knows them). Nothing when the list is empty or caller and owner are the same.
void ReportPersonalDeletions(const Deps& d, const model::TavosUser& caller, const model::TavosUser& owner,
                             const std::vector<model::Snapshot>& removed);
// A shared drive's removed snapshots.
void ReportSharedDeletions(const Deps& d, const model::TavosUser& caller, const model::SharedDrive& drive,
                           const std::vector<model::Snapshot>& removed);

}  // namespace tavix::api::snapshots::settings::internal
