// Pool readiness in the daemon, with its collaborators named: the factories of
// storage_manager.cpp take them from the application, tests hand their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/tvpath/servicepath.h"

namespace tavix::cmd::subsystems {

// Sets the host root of the service paths, builds the pool-readiness manager (not
// started; the entries after it register their callbacks), switches the service paths
// to the pool layout with the manager's smallest pool, and appends the manager's steps
// after a configuration restore.
[[nodiscard]] std::shared_ptr<multipool::Manager> BuildPoolReadiness(const std::string& host_root,
                                                                     pellix::logger::LoggerPtr log,
                                                                     std::shared_ptr<multipool::Workspace> workspace,
                                                                     std::shared_ptr<tvpath::ServicePathDB> lookups,
                                                                     std::vector<PostRestoreStep>& post_restore);

// The late entry: starts the manager with the storage service, and at the stop logs
// "stopping storage manager..." on `log` and stops it.
[[nodiscard]] std::unique_ptr<subsystem::Subsystem> StorageManagerSubsystem(
    pellix::logger::LoggerPtr log, std::shared_ptr<multipool::Manager> manager,
    std::shared_ptr<pkg::storage::Service> storage);

}  // namespace tavix::cmd::subsystems
