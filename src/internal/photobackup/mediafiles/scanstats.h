// One folder scan's statistics: counters of files and records, and the capture-date
// tool's crashes and runtime errors per file extension, reported once per scan.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace tavix::photobackup {

class ScanStats {
 public:
  struct Summary {
    std::int64_t total = 0;
    std::int64_t db_entries = 0;
    std::int64_t added = 0;
    std::int64_t removed = 0;
  };
  // Each does nothing on a null pointer, so callers outside a scan pass nullptr.
  static void RecordTotal(ScanStats* s);
  static void AddDBEntries(ScanStats* s, std::int64_t n);
  static void AddAdded(ScanStats* s, std::int64_t n);
  static void AddRemoved(ScanStats* s, std::int64_t n);
  static void RecordCrash(ScanStats* s, const std::string& key, const std::string& cause);
  static void RecordRuntimeError(ScanStats* s, const std::string& key, const std::string& message);

  [[nodiscard]] Summary Get() const;
  // The report's JSON text; the short form when the full one passes 1024 bytes. Empty
  // when there was neither a crash nor a runtime error.
  [[nodiscard]] std::string Report() const;
  // Sends "[photoBackup] imagemeta scan <report>" when there is a report.
  void Flush(const std::function<void(const std::string&)>& send) const;

  static constexpr std::size_t kReportLimit = 1024;

 private:
  mutable std::mutex mu_;  // guards everything below
  Summary sum_;
  std::map<std::string, std::int64_t> crashes_;
  std::set<std::string> crash_causes_;
  std::map<std::string, std::int64_t> runtime_errors_;
  std::set<std::string> runtime_error_messages_;
};

}  // namespace tavix::photobackup
