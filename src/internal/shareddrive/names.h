// Names a shared drive cannot take because the file servers keep them for their own
// sections: a share of that name would be read by the SMB server as its global, home or
// printer settings (or the IPC share), and by the rsync server as its global section.
#pragma once

#include <string_view>

#include "internal/model/shared_drive.h"
#include "pellix/database/database.h"
#include "pellix/error.h"

namespace tavix::shareddrive {

// The reserved section names, compared without case.
inline constexpr std::string_view kReservedShareNames[] = {"global", "homes", "printers", "print$", "ipc$"};

// Whether the name, without regard to case or surrounding blanks, is one of them.
[[nodiscard]] bool IsReservedShareName(std::string_view name);

// Whether a shared drive other than `self` holds the name in any letter case: the file
// servers take share names without regard to case, so "Team" and "team" would be one
// share. Every creation and rename of a shared drive asks here before its row is written
// (older states may still hold names that differ only in case; they are left as they are).
// Asked inside a transaction, the answer holds until the transaction ends: creations and
// renames ask one at a time. USB drives keep their device labels and are not counted.
[[nodiscard]] pellix::Result<bool> SharedDriveNameTaken(pellix::database::Querier& q, std::string_view name,
                                                        const model::Uuid& self = {});

}  // namespace tavix::shareddrive
