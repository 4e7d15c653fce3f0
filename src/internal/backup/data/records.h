// The record services of the configuration backup, built from a few shapes:
//   RowsService         one table as an array of row objects (or the one row of a table)
//   TableDumpService    several tables as table dumps {"table": …, "rows": […]}
//   ConsoleIdentity     the id of the console that made the backup
//   SnapshotCollection  a drive kind's snapshots, checked against the restored limits
//   SystemService       the configuration service's own file beside the document
// Every name of a table, column or sequence is a constant of the service; the document
// only brings values, which reach the database as one bound JSON parameter.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/backup/data/data.h"

namespace tavix::backup::data {

inline constexpr pellix::Sentinel kNoValidData{"no valid data", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kNoSnapshotSetting{"drive doesn't have snapshot setting", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kSnapshotLimit{"snapshot count exceeds the limit", pellix::Kind::kInvalid};

// What a record service does in one pass of a restore.
enum class Action {
  kNothing,    // return at once
  kReplace,    // empty the table(s), insert the section's rows
  kReconcile,  // by id: drop rows the section lacks, add rows the console lacks, keep the rest
  kEmpty,      // delete every row
};

// The action for a mode: [during set-up, must-succeed phase, best-effort phase].
struct Actions {
  Action during_setup = Action::kReplace;
  Action must_succeed = Action::kReplace;
  Action best_effort = Action::kNothing;
  [[nodiscard]] Action For(const RestoreMode& mode) const;
};
inline constexpr Actions kReplaceUntilSetUp{};
inline constexpr Actions kReplaceThenReconcile{Action::kReplace, Action::kReconcile, Action::kNothing};
inline constexpr Actions kEmptyThenRefill{Action::kReplace, Action::kEmpty, Action::kReplace};

struct RowsSpec {
  std::string name;   // section key
  std::string table;
  Actions actions;
  bool single_row = false;  // the section is the table's one row as an object
  // Rows whose "type" is "default" are inserted after the others with these columns set
  // by the database to the current time.
  std::vector<std::string> default_rows_fresh;
  // Reconcile: an existing row whose id is in the section is still replaced when the
  // section's row is of type "default".
  bool reconcile_replaces_defaults = false;
  // A condition over the section's row `r` (and this table's neighbours) that a row must
  // meet to be inserted; empty: every row.
  std::string insert_filter;
  std::vector<std::string> also_empty;  // emptied before the table on replace
  struct Sequence {
    std::string sequence;
    std::string column;
  };
  std::optional<Sequence> bump;  // after the rows are in
  // Adjusts each row object of the section before it is written.
  std::function<void(boost::json::object&)> prepare;
  // Drops rows of the section that this console cannot take; true when `after` is to run.
  std::function<bool(boost::json::array&)> filter_rows;
  // Runs after a replace or reconcile on the same handle (the USB drive rows follow the
  // attached storage); its failure fails the restore.
  std::function<pellix::Status(pellix::database::Querier&)> after;
};

class RowsService final : public Service {
 public:
  RowsService(RowsSpec spec, pellix::logger::LoggerPtr log) : spec_(std::move(spec)), log_(std::move(log)) {}
  [[nodiscard]] pellix::Result<BackupResult> Backup(const BackupOption& option, pellix::database::Querier& db) override;
  [[nodiscard]] bool HasDataRecord() const override { return true; }
  [[nodiscard]] std::string Name() const override { return spec_.name; }
  [[nodiscard]] pellix::Result<CancelFunc> Restore(const RestoreOption& option, pellix::database::Querier& db,
                                                   std::string_view section) override;

 private:
  [[nodiscard]] pellix::Status Insert(pellix::database::Querier& db, const std::string& rows, bool only_absent);
  RowsSpec spec_;
  pellix::logger::LoggerPtr log_;
};

struct TableDumpSpec {
  std::string name;
  std::vector<std::string> tables;  // the tables this service owns, in section order
  Actions actions;
  // Columns removed from the rows of a table, on backup and on restore.
  std::vector<std::pair<std::string, std::string>> dropped_columns;  // (table, column)
};

class TableDumpService final : public Service {
 public:
  TableDumpService(TableDumpSpec spec, pellix::logger::LoggerPtr log) : spec_(std::move(spec)), log_(std::move(log)) {}
  [[nodiscard]] pellix::Result<BackupResult> Backup(const BackupOption& option, pellix::database::Querier& db) override;
  [[nodiscard]] bool HasDataRecord() const override { return true; }
  [[nodiscard]] std::string Name() const override { return spec_.name; }
  [[nodiscard]] pellix::Result<CancelFunc> Restore(const RestoreOption& option, pellix::database::Querier& db,
                                                   std::string_view section) override;

 private:
  TableDumpSpec spec_;
  pellix::logger::LoggerPtr log_;
};

// "console_identity": the backing-up console's device id, kept on restore under the key
// "last_restore_source_console_id".
class ConsoleIdentity final : public Service {
 public:
  ConsoleIdentity(std::function<std::string()> device_id, pellix::logger::LoggerPtr log)
      : device_id_(std::move(device_id)), log_(std::move(log)) {}
  [[nodiscard]] pellix::Result<BackupResult> Backup(const BackupOption& option, pellix::database::Querier& db) override;
  [[nodiscard]] bool HasDataRecord() const override { return true; }
  [[nodiscard]] std::string Name() const override { return "console_identity"; }
  [[nodiscard]] pellix::Result<CancelFunc> Restore(const RestoreOption& option, pellix::database::Querier& db,
                                                   std::string_view section) override;

 private:
  std::function<std::string()> device_id_;
  pellix::logger::LoggerPtr log_;
};

struct SnapshotSpec {
  std::string name;              // section key
  std::string table;             // the snapshots
  std::string settings_table;    // the drives' snapshot settings, restored before
  std::string drive_column;      // the column naming the drive in both tables
  std::string failure_log;       // warning logged when the collection is refused
};

// {"Snapshots": [rows], "Timestamp": RFC 3339}: replaced during set-up and in the
// best-effort phase, emptied in the must-succeed phase. No drive may end with more
// snapshots than its restored setting allows; the check is all or nothing.
class SnapshotCollection final : public Service {
 public:
  SnapshotCollection(SnapshotSpec spec, pellix::logger::LoggerPtr log) : spec_(std::move(spec)), log_(std::move(log)) {}
  [[nodiscard]] pellix::Result<BackupResult> Backup(const BackupOption& option, pellix::database::Querier& db) override;
  [[nodiscard]] bool HasDataRecord() const override { return true; }
  [[nodiscard]] std::string Name() const override { return spec_.name; }
  [[nodiscard]] pellix::Result<CancelFunc> Restore(const RestoreOption& option, pellix::database::Querier& db,
                                                   std::string_view section) override;

 private:
  [[nodiscard]] pellix::Status Check(pellix::database::Querier& db, const std::string& rows);
  SnapshotSpec spec_;
  pellix::logger::LoggerPtr log_;
};

// The configuration service's system backup (the Samba configuration).
class SystemBackup {
 public:
  virtual ~SystemBackup() = default;
  [[nodiscard]] virtual pellix::Status DriveBackup(const std::string& path) = 0;
  [[nodiscard]] virtual pellix::Status DriveRestore(const std::string& path) = 0;
};

inline constexpr std::string_view kFirmwareBackupFile = "firmware_backup";

// "firmware": no section; the configuration service writes and reads "firmware_backup"
// in the backup folder.
class SystemService final : public Service {
 public:
  SystemService(std::shared_ptr<SystemBackup> sys, pellix::logger::LoggerPtr log) : sys_(std::move(sys)), log_(std::move(log)) {}
  [[nodiscard]] pellix::Result<BackupResult> Backup(const BackupOption& option, pellix::database::Querier& db) override;
  [[nodiscard]] bool HasDataRecord() const override { return false; }
  [[nodiscard]] std::string Name() const override { return "firmware"; }
  [[nodiscard]] pellix::Result<CancelFunc> Restore(const RestoreOption& option, pellix::database::Querier& db,
                                                   std::string_view section) override;

 private:
  std::shared_ptr<SystemBackup> sys_;
  pellix::logger::LoggerPtr log_;
};

// The section as a JSON array of row objects (null and "" are the empty array); anything
// else is refused naming the section.
[[nodiscard]] pellix::Result<boost::json::array> DecodeRows(std::string_view name, std::string_view section);

}  // namespace tavix::backup::data
