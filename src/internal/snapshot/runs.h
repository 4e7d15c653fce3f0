// The record of one snapshot take: a row of the drive kind's run table, created pending
// when the controller hands the take over, marked in progress when the take starts and
// succeeded or failed when it ends. A take that starts also fails the drive's other runs
// still open, so a run cut off by a restart does not stay open.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/model/basic.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::snapshot {

inline constexpr std::string_view kRunTypeUser = "user";
inline constexpr std::string_view kRunTypeSharedDrive = "shared drive";

inline constexpr pellix::Sentinel kErrInvalidRunType{"invalid run type", pellix::Kind::kInvalid};

class SnapshotRunWriter {
 public:
  // run_type: "user" or "shared drive"; anything else refuses Create and makes the other
  // calls do nothing.
  SnapshotRunWriter(std::string run_type, std::shared_ptr<pellix::database::Service> db, pellix::logger::LoggerPtr logger,
                    model::Uuid drive_id);

  [[nodiscard]] pellix::Status Create(std::string_view trigger);
  [[nodiscard]] pellix::Status SetInProgress();
  // A nil snapshot id stores none.
  [[nodiscard]] pellix::Status SetSucceeded(const model::Uuid& snapshot_id);
  [[nodiscard]] pellix::Status SetFailed(const pellix::Error& err);
  [[nodiscard]] pellix::Status FixInvalidRunStatus();
  // FixInvalidRunStatus and SetInProgress in one statement: the drive's other open runs
  // are failed and this one is in progress, or neither.
  [[nodiscard]] pellix::Status Start();

  [[nodiscard]] const model::Uuid& RunID() const { return run_id_; }

 private:
  struct Table {
    std::string_view name, key;
  };
  [[nodiscard]] std::optional<Table> TableOf() const;
  [[nodiscard]] pellix::Status Update(std::string_view what, std::string_view set_clause, const std::string& extra);

  std::string run_type_;
  std::shared_ptr<pellix::database::Service> db_;
  pellix::logger::LoggerPtr logger_;
  model::Uuid drive_id_;
  model::Uuid run_id_{};
};

}  // namespace tavix::snapshot
