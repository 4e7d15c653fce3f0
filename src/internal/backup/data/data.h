// The record services of the configuration backup: each one writes one section of the
// backup document from its tables and restores that section again, on the handle the
// backup service gives it (the plain database for a backup, the transaction of the
// current pass for a restore). Also the whole-table dump the table-copying services use,
// the sequence bump after restored ids, and the gate that skips a restore on hardware
// without a feature.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <variant>

#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::backup::data {

// An undo step; empty when there is nothing to undo.
using CancelFunc = std::function<void()>;

struct BackupOption {
  bool with_full_data = false;
  std::string dir;
  std::chrono::system_clock::time_point timestamp;
};

enum class RestorePhase : int { kMustSucceed = 0, kBestEffort = 1 };

// The console is not set up yet: one transaction for the whole document.
struct RestoreDuringSetup {};
// The console is set up: a must-succeed phase, then a best-effort phase. Any phase
// other than kMustSucceed counts as the best-effort phase.
struct RestoreAfterSetup {
  RestorePhase phase = RestorePhase::kMustSucceed;
};
using RestoreMode = std::variant<RestoreDuringSetup, RestoreAfterSetup>;

struct RestoreOption {
  std::string dir;
  RestoreMode mode;
};

struct BackupResult {
  std::string section;  // raw JSON; ignored when the service has no data record
  CancelFunc cancel;
};

class Service {
 public:
  virtual ~Service() = default;
  [[nodiscard]] virtual pellix::Result<BackupResult> Backup(const BackupOption& option, pellix::database::Querier& db) = 0;
  [[nodiscard]] virtual bool HasDataRecord() const = 0;
  [[nodiscard]] virtual std::string Name() const = 0;
  // `section` is the raw JSON of the service's section ("" when it writes none).
  [[nodiscard]] virtual pellix::Result<CancelFunc> Restore(const RestoreOption& option, pellix::database::Querier& db,
                                                           std::string_view section) = 0;
};

// One table's rows, each an object from column name to value (JSON keys "table", "rows").
struct TableDump {
  std::string table;
  std::string rows_json;  // a JSON array of objects
};

// Every row of `table` as JSON objects keyed by column name.
[[nodiscard]] pellix::Result<TableDump> BackupTable(pellix::database::Querier& db, std::string_view table);
// Empties `table` and inserts the dump's rows. The caller owns the table and has checked
// the dump's name against its own list. Columns the dump does not name take null.
[[nodiscard]] pellix::Status RestoreTable(pellix::database::Querier& db, const TableDump& dump);
// Inserts rows (a JSON array of objects keyed by column name) into `table`.
[[nodiscard]] pellix::Status InsertRecords(pellix::database::Querier& db, std::string_view table,
                                           std::string_view rows_json);
// The columns of `table`, in table order.
[[nodiscard]] pellix::Result<std::vector<std::string>> TableColumns(pellix::database::Querier& db, std::string_view table);
// INSERT INTO table (columns) SELECT … FROM the rows of `rows_json` (a JSON array of
// objects, bound as one parameter, each row seen as `r`) WHERE `where`. The columns are
// those of the table that any row names, so a column no row names takes its default;
// `fresh` columns are set to the current time instead. A table column named by no row
// and not fresh is left out.
[[nodiscard]] pellix::Status InsertRows(pellix::database::Querier& db, std::string_view table, std::string_view rows_json,
                                        std::string_view where, const std::vector<std::string>& fresh = {});
// Sets `sequence` to the largest `column` of `table` so that the next value is above every
// restored one; an empty table leaves the sequence alone. Names are the caller's constants.
[[nodiscard]] pellix::Status BumpSequence(pellix::database::Querier& db, const pellix::logger::LoggerPtr& log,
                                          std::string_view sequence, std::string_view table, std::string_view column);
// "name" as a PostgreSQL identifier.
[[nodiscard]] std::string QuoteIdent(std::string_view name);

// A record service whose restore runs only on hardware with `feature`; its section is
// written on every console.
class HardwareGatedService final : public Service {
 public:
  HardwareGatedService(std::shared_ptr<Service> inner, int feature, std::function<bool(int)> has_feature)
      : inner_(std::move(inner)), feature_(feature), has_feature_(std::move(has_feature)) {}
  [[nodiscard]] pellix::Result<BackupResult> Backup(const BackupOption& option, pellix::database::Querier& db) override {
    return inner_->Backup(option, db);
  }
  [[nodiscard]] bool HasDataRecord() const override { return inner_->HasDataRecord(); }
  [[nodiscard]] std::string Name() const override { return inner_->Name(); }
  [[nodiscard]] pellix::Result<CancelFunc> Restore(const RestoreOption& option, pellix::database::Querier& db,
                                                   std::string_view section) override {
    if (!has_feature_ || !has_feature_(feature_)) return CancelFunc{};
    return inner_->Restore(option, db, section);
  }

 private:
  std::shared_ptr<Service> inner_;
  int feature_;
  std::function<bool(int)> has_feature_;
};

}  // namespace tavix::backup::data
