// Keeping system_events in shape: the one-time split of rows of the older layout (the
// whole event message in `data`) into `data` and `panel_data`, the move of events that
// now belong to the backups type onto it, and the retention that keeps system_events and
// sys_logs together under a row cap, oldest legacy rows first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/sysevent/registry.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/logger/logger.h"

namespace tavix::sysevent {

// The rows kept in system_events and sys_logs together, unless configured otherwise.
inline constexpr std::int64_t kDefaultRowCap = 5'000'000;

// Decodes bytes as the whole event message of that catalogue name.
[[nodiscard]] pellix::Result<std::unique_ptr<Message>> ParseEventProtoBytes(std::string_view name,
                                                                            std::string_view bytes);

// Splits rows of the older layout, 100 at a time; does nothing once the table has its
// `panel_data` column. A row that cannot be decoded keeps its content and is logged;
// a page without a convertible row is skipped.
[[nodiscard]] pellix::Status MigratePanelDataColumn(const pellix::Context& ctx, pellix::database::Service& db,
                                                    const pellix::logger::Logger& log);

// Moves stored events whose catalogue type is now backups off the older types (16, 20)
// in id windows of 10,000, newest first.
[[nodiscard]] pellix::Status MigrateBackupsEventType(const pellix::Context& ctx, pellix::database::Service& db,
                                                     const pellix::logger::Logger& log);

// Deletes the oldest rows above `row_cap` (both tables counted together): legacy rows
// first, then events.
[[nodiscard]] pellix::Status Retention(const pellix::Context& ctx, pellix::database::Service& db, std::int64_t row_cap,
                                       const pellix::logger::Logger& log);

}  // namespace tavix::sysevent
