// The order of the steps that follow a configuration restore. The entries register their
// steps while they are built, in table order; the configuration backup runs them in the
// console's fixed order instead, which the step names place (config_backup.cpp).
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "cmd/tavix-drive/subsystems/wiring.h"

namespace tavix::cmd::subsystems {

// Every post-restore step by name, in the order they run. A name no entry registers (on
// this console, or not built) leaves its place empty.
inline constexpr std::array<std::string_view, 21> kPostRestoreOrder = {
    "groups",                          // the group service's refresh and reprovisioning
    "drop records of missing pools",   // pool readiness
    "provision pools again",           // pool readiness
    "snapshot",                        // the snapshot settings and schedules
    "drive encryption",                // the drive encryption manager's reset
    "storage profile names",           // the identity service told the profile names
    "user assignments",                // the identity service told the users' drives
    "clean up orphaned shadow users",  // the shadow accounts
    "sync users",                      // the user service's synchronisation
    "m365 user sync",                  // the Microsoft 365 applications' users
    "m365 cloud task report",          // the Microsoft 365 tasks reported to the cloud
    "rsync server",                    // the rsync service
    "recycle",                         // the SMB recycle bin
    "offsite notice",                  // the cloud storage's orphaned-data notice
    "acl admin credentials",           // the advanced ACLs' SMB administrator
    "acl",                             // the advanced ACL service
    "worm ledger rebuild",             // the WORM state of every drive
    "remote backup",                   // the remote backup tasks' remotes
    "cloud backup configurations",     // the cloud backup tasks' configurations pushed again
    "iscsi",                           // the iSCSI service
    "data scrubbing",                  // the data scrubbing schedules
};

// The steps in kPostRestoreOrder's order; steps of the same name keep their registration
// order, and steps of a name the list lacks follow all others, in registration order.
[[nodiscard]] std::vector<PostRestoreStep> OrderPostRestore(std::vector<PostRestoreStep> steps);

}  // namespace tavix::cmd::subsystems
