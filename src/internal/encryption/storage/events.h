// The manager's system events: a password change, the removal of a pool's encryption and
// the unlock of a pool's encrypted drives, each as a legacy event with its catalogue
// message, naming the acting user and the pool ("Storage Pool <number>").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/encryption/storage/manager.h"
#include "pkg/storage/records.h"

namespace tavix::storageevent {
class Reporter;
}

namespace tavix::encryption::storage {

// The pool's record as the pool-readiness manager has it.
using PoolRecordFn = std::function<pellix::Result<pkg::storage::Pool>(const std::string& pool_id)>;

// A pool whose record cannot be read gets no event (logged at warning level).
[[nodiscard]] std::shared_ptr<Events> NewSystemEvents(std::shared_ptr<storageevent::Reporter> reporter, PoolRecordFn pool_record,
                                                      pellix::logger::LoggerPtr log);

}  // namespace tavix::encryption::storage
