// The WORM guard of ACL writes: wraps the SMB backend and lets every call through; when a
// write is refused by the file server ("ACL_BACKEND_UNAVAILABLE") on an item that has a
// record in the WORM ledger, the failure becomes "ACL_WORM_RETENTION" with the same
// message and cause. It refuses nothing in advance, and every lookup of its decision
// fails towards "not locked".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/acl/interfaces.h"
#include "pellix/logger/logger.h"

namespace tavix::acl {

struct WormClassifier {
  std::shared_ptr<ACLStore> store;
  std::shared_ptr<WormLedger> ledger;
  // The inode of an absolute path.
  std::function<pellix::Result<std::uint64_t>(const std::string& path)> ino;
  // The absolute local path of an item of a share; unset: the shared drive of that name.
  std::function<pellix::Result<std::string>(const Target& target)> local_path;
  pellix::logger::LoggerPtr log;

  bool Locked(const pellix::Context& ctx, const Target& target) const;
  pellix::Error Classify(const pellix::Context& ctx, const Target& target, pellix::Error err) const;
};

// The guard around a backend (or, through WithSession, around a backend session).
std::shared_ptr<Cmdable> NewWormGuard(std::shared_ptr<Cmdable> backend, std::shared_ptr<const WormClassifier> worm);

}  // namespace tavix::acl
