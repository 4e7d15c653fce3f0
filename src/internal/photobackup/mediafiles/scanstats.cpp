// Scan statistics and their report.
#include "internal/photobackup/mediafiles/scanstats.h"

#include <boost/json.hpp>

namespace tavix::photobackup {

namespace json = boost::json;

// The recorders are static and take a pointer so that null can be tested before any member is
// touched; the lock has to come second, because mu_ lives inside *s.
void ScanStats::RecordTotal(ScanStats* s) {
  if (s == nullptr) return;
  std::lock_guard l(s->mu_);
  ++s->sum_.total;
}
void ScanStats::AddDBEntries(ScanStats* s, std::int64_t n) {
  if (s == nullptr) return;
  std::lock_guard l(s->mu_);
  s->sum_.db_entries += n;
}
void ScanStats::AddAdded(ScanStats* s, std::int64_t n) {
  if (s == nullptr) return;
  std::lock_guard l(s->mu_);
  s->sum_.added += n;
}
void ScanStats::AddRemoved(ScanStats* s, std::int64_t n) {
  if (s == nullptr) return;
  std::lock_guard l(s->mu_);
  s->sum_.removed += n;
}
void ScanStats::RecordCrash(ScanStats* s, const std::string& key, const std::string& cause) {
  if (s == nullptr) return;
  std::lock_guard l(s->mu_);
  // A key not yet in the map starts at zero, so its first crash gives 1.
  ++s->crashes_[key];
  // The set keeps one copy of a repeated cause: two crashes with the same cause count 2 above but
  // list one cause.
  s->crash_causes_.insert(cause);
}
void ScanStats::RecordRuntimeError(ScanStats* s, const std::string& key, const std::string& message) {
  if (s == nullptr) return;
  std::lock_guard l(s->mu_);
  ++s->runtime_errors_[key];
  s->runtime_error_messages_.insert(message);
}

ScanStats::Summary ScanStats::Get() const {
  std::lock_guard l(mu_);
  return sum_;
}

namespace {
// The map is read in ascending key order and a json::object keeps insertion order, so the same
// counts give the same text.
json::object Counts(const std::map<std::string, std::int64_t>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}
json::array Sorted(const std::set<std::string>& s) {
  json::array a;
  for (const auto& v : s) a.emplace_back(v);  // a std::set is in ascending order already
  return a;
}
}  // namespace

std::string ScanStats::Report() const {
  // mu_ is not recursive, so sum_ is read directly here; calling Get() would lock it a second
  // time.
  std::lock_guard l(mu_);
  if (crashes_.empty() && runtime_errors_.empty()) return {};
  json::object full{{"total", sum_.total}, {"db_entries", sum_.db_entries}, {"added", sum_.added},
                    {"removed", sum_.removed}};
  if (!crashes_.empty()) full["crashes"] = Counts(crashes_);
  if (!crash_causes_.empty()) full["crash_causes"] = Sorted(crash_causes_);
  if (!runtime_errors_.empty()) full["runtime_errors"] = Counts(runtime_errors_);
  if (!runtime_error_messages_.empty()) full["runtime_error_messages"] = Sorted(runtime_error_messages_);
  std::string text = json::serialize(full);
  // The limit counts bytes and is inclusive: 1024 bytes go out in full, 1025 lead to the short
  // form.
  if (text.size() <= kReportLimit) return text;
  // The short form keeps the totals and the counts per key but drops the cause and message texts,
  // which grow with each distinct text.
  json::object brief{{"total", sum_.total}, {"db_entries", sum_.db_entries}, {"added", sum_.added},
                     {"removed", sum_.removed}};
  if (!crashes_.empty()) brief["crashes"] = Counts(crashes_);
  if (!runtime_errors_.empty()) brief["runtime_errors"] = Counts(runtime_errors_);
  brief["truncated"] = true;
  return json::serialize(brief);
}

void ScanStats::Flush(const std::function<void(const std::string&)>& send) const {
  // Report() has released the lock by the time send runs, so a slow send does not hold up the
  // recorders.
  std::string report = Report();
  if (report.empty() || !send) return;
  send("[photoBackup] imagemeta scan " + report);
}

}  // namespace tavix::photobackup
