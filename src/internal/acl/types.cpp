/*
 * Turns the outcome of a run into the status and code a job record keeps, and maps states and job
 * types to names and activities. DriveTerminalStatus sorts one drive's error and passes partial
 * writes on to TerminalStatus; NewSettledDriveMigrationJob puts that result into a job already
 * finished. Apart from one id parsed on first use, the functions depend on their arguments alone.
 */
#include "internal/acl/types.h"

#include "pkg/tvorm/codec.h"

namespace tavix::acl {

Uuid ServiceMigrationJobID() {
  static const Uuid id = *tvorm::ParseUuid(kServiceMigrationJobIDText);
  return id;
}

bool IsTerminalStatus(std::string_view s) {
  return s == kStatusSucceeded || s == kStatusPartiallySuccessful || s == kStatusFailed || s == kStatusSkipped ||
         s == kStatusCancelled;
}

std::pair<RunStatus, Code> TerminalStatus(std::int64_t failed, const pellix::Error* err) {
  if (err != nullptr) return {RunStatus(kStatusFailed), Code(CodeOf(*err))};
  if (failed <= 0) return {RunStatus(kStatusSucceeded), Code()};
  return {RunStatus(kStatusPartiallySuccessful), Code()};
}

std::pair<RunStatus, Code> DriveTerminalStatus(const pellix::Error* err) {
  if (err == nullptr) return {RunStatus(kStatusSucceeded), Code()};
  // Tested first, because TerminalStatus with an error would answer "failed". Passing the count
  // and no error makes 3 failures "partially-successful" with an empty code.
  if (const auto* pw = pellix::DetailOf<PartialWriteError>(*err)) return TerminalStatus(pw->failed, nullptr);
  if (IsErrCode(*err, kDriveDeactivated)) return {RunStatus(kStatusSkipped), Code(kDriveDeactivated.text())};
  return {RunStatus(kStatusFailed), Code(CodeOf(*err))};
}

Job NewSettledDriveMigrationJob(const pellix::Error* err, const Uuid& drive_id, Time now) {
  Job j;
  j.type = JobType(kJobDriveMigration);
  j.drive_id = drive_id;
  j.target_type = TargetType(kTargetDrive);
  j.finished_at = now;
  std::tie(j.status, j.error_code) = DriveTerminalStatus(err);
  return j;
}

namespace {
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
// The slash test keeps siblings apart: "docs/a" is below "docs", but "docs2" is not, as its
// character at index 4 is "2".
bool Below(std::string_view a, std::string_view b) { return a.size() > b.size() && a.starts_with(b) && a[b.size()] == '/'; }
}  // namespace

// Slashes at both ends are dropped first, so "/docs/" equals "docs" and "/" becomes the empty
// root, which overlaps everything.
bool PathsOverlap(std::string_view a, std::string_view b) {
  a = Trim(a);
  b = Trim(b);
  return a == b || a.empty() || b.empty() || Below(a, b) || Below(b, a);
}

std::string_view StateName(State s) { return s == State::kACL ? "acl" : "rbac"; }

std::string_view StatusName(Status s) {
  switch (s) {
    case Status::kMigrating: return "migrating";
    case Status::kUpdating: return "updating";
    case Status::kReplacing: return "replacing";
    case Status::kIdle: break;
  }
  return "idle";
}

Status ToStatus(std::string_view job_type) {
  if (job_type == kJobDriveMigration) return Status::kMigrating;
  if (job_type == kJobACLUpdate) return Status::kUpdating;
  if (job_type == kJobACLReplace) return Status::kReplacing;
  // Any other type, the empty one included, reads as idle.
  return Status::kIdle;
}

}  // namespace tavix::acl
