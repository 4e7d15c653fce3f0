// The database's own messages: failed statements and statements slower than a
// threshold, written raw (not as topic log entries) onto a writer, each record
// prefixed with the local date and time.
#pragma once

#include <chrono>
#include <memory>

#include "pellix/database/database.h"
#include "pellix/logger/logger.h"

namespace pellix::database {

inline constexpr std::chrono::milliseconds kSlowStatement{200};

// With trace false the adapter writes nothing for finished statements. With trace
// true it writes failed statements and statements that took longer than `slow`.
[[nodiscard]] std::shared_ptr<LogAdapter> NewLogAdapter(std::shared_ptr<logger::Writer> out, bool trace,
                                                        std::chrono::milliseconds slow = kSlowStatement);

}  // namespace pellix::database
