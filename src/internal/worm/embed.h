// The "worm" block of listed items, file details and changed entries: for a file, its
// ledger state ("lockStatus", "expiresAt") or, without a row, "editable" with the moment
// its automatic lock falls due ("autoLockAt"); for a folder, whether a locked file lies
// anywhere beneath it ("containsLocked"). One configuration read, one ledger query per
// 512 files and one for all folders, whatever the number of items; all judged at one now.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/model/worm.h"
#include "internal/worm/store.h"
#include "pellix/logger/logger.h"

namespace tavix::worm {

struct EmbedItem {
  std::int64_t ino = 0;
  bool is_dir = false;
  Time last_change{};  // the later of modification and status-change time
  // When the file came to be (its birth time); the zero time when the file system keeps
  // none. A ledger row is the file's only when the file existed when the row's lock was
  // made: a file made later at a freed inode number (a new file at a locked name after
  // the old one went) is another file, and editable.
  Time born{};
};

// Whether the ledger row `row` is that of the file born at `born` (see EmbedItem::born).
[[nodiscard]] bool RowIsFiles(const model::WormFile& row, Time born);

// The block of each item, in order; every block is empty for a drive without retention,
// and when the configuration or the ledger cannot be read (logged at error level).
[[nodiscard]] std::vector<std::optional<model::WormFileEmbed>> WormBlocks(const pellix::Context& ctx, Store& store,
                                                                          const pellix::logger::Logger& log,
                                                                          const std::string& drive_id,
                                                                          const std::vector<EmbedItem>& items, Time now);

}  // namespace tavix::worm
