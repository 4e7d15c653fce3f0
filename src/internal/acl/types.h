// The records the advanced ACL service shares with its store and its callers: the ACL job
// record with its types, statuses and small rules, the drive queries' records, the
// per-drive state, and the references to a node of a shared drive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acl/errors.h"
#include "internal/model/basic.h"

namespace tavix::acl {

using model::Time;
using model::Uuid;

// --- jobs ---

using JobType = std::string;
inline constexpr std::string_view kJobACLUpdate = "aclUpdate";
inline constexpr std::string_view kJobACLReplace = "aclReplace";
inline constexpr std::string_view kJobDriveMigration = "driveMigration";

using TargetType = std::string;
inline constexpr std::string_view kTargetDrive = "drive";
inline constexpr std::string_view kTargetFolder = "folder";
inline constexpr std::string_view kTargetFile = "file";

using RunStatus = std::string;
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusInProgress = "in-progress";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusPartiallySuccessful = "partially-successful";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusSkipped = "skipped";

// The fixed id of the service-wide migration: never a row of its own.
inline constexpr std::string_view kServiceMigrationJobIDText = "ca2fa83d-8350-4fb8-9eaa-3493426c8944";
Uuid ServiceMigrationJobID();

bool IsTerminalStatus(std::string_view status);

struct Job {
  Uuid id{};
  JobType type;
  Uuid drive_id{};
  std::string file_path;  // inside the drive, no leading "/"; empty for the root
  TargetType target_type;
  Uuid created_by{};   // all zero: no creator
  std::string source;  // "drive", "user", "group"; empty reads as "drive"
  RunStatus status;
  std::int64_t processed = 0;
  std::int64_t total = 0;
  Code error_code;
  std::string error_list_path;  // "<job id>/errors.csv" below the pool's job-log folder
  Time started_at = model::kZeroTime;
  std::optional<Time> finished_at;
  Time created_at = model::kZeroTime;
  Time updated_at = model::kZeroTime;

  bool IsTerminal() const { return IsTerminalStatus(status); }
  std::string WireSource() const { return source.empty() ? "drive" : source; }
  friend bool operator==(const Job&, const Job&) = default;
};

struct Filter {
  std::vector<JobType> types;       // empty: all
  std::vector<RunStatus> statuses;  // empty: all
  std::optional<Uuid> drive_id;
};

// The terminal status and code of a run: with an error "failed" and its code; without one
// "succeeded", or "partially-successful" when items failed.
std::pair<RunStatus, Code> TerminalStatus(std::int64_t failed, const pellix::Error* err);
// The same for one drive of the migration: a partial write counts its failures, a
// deactivated drive is "skipped".
std::pair<RunStatus, Code> DriveTerminalStatus(const pellix::Error* err);

// A migration job that is already finished with the outcome of `err`.
Job NewSettledDriveMigrationJob(const pellix::Error* err, const Uuid& drive_id, Time now);

// Whether two in-drive paths overlap: equal, one empty (the root), or one below the other.
bool PathsOverlap(std::string_view a, std::string_view b);

// --- drives ---

enum class State : std::uint8_t { kRBAC = 0, kACL = 1 };
enum class Status : std::uint8_t { kIdle = 0, kMigrating = 1, kUpdating = 2, kReplacing = 3 };
std::string_view StateName(State s);    // "rbac", "acl"
std::string_view StatusName(Status s);  // "idle", "migrating", "updating", "replacing"
Status ToStatus(std::string_view job_type);

struct DriveState {
  State state = State::kRBAC;
  Status status = Status::kIdle;
  State expected = State::kRBAC;
  friend bool operator==(const DriveState&, const DriveState&) = default;
};

struct ActiveDrive {
  Uuid id{};
  std::string name;
  bool acl_mode = false;
  friend bool operator==(const ActiveDrive&, const ActiveDrive&) = default;
};

struct DriveUser {
  Uuid id{};
  std::string username;
  friend bool operator==(const DriveUser&, const DriveUser&) = default;
};

struct GroupGrant {
  Uuid group_id{};
  Uuid role_id{};
  friend bool operator==(const GroupGrant&, const GroupGrant&) = default;
};

struct RoleAssignment {
  Uuid user_id{};
  Uuid role_id{};
  std::string username;
  friend bool operator==(const RoleAssignment&, const RoleAssignment&) = default;
};

struct MigrationCandidate {
  Uuid id{};
  std::string status;
  friend bool operator==(const MigrationCandidate&, const MigrationCandidate&) = default;
};

// --- references ---

// A node of a shared drive.
struct Ref {
  Uuid drive_id{};
  std::string file_path;  // slash-separated inside the drive; empty for the root
  bool is_trash = false;
};

// The same node as the SMB side addresses it.
struct Target {
  std::string server;
  std::string share;
  std::string rel_path;  // always beginning with "/"
  friend bool operator==(const Target&, const Target&) = default;
};

struct ResolvedPath {
  std::string fs_path;
  Target target;
  std::optional<pellix::Error> err;
};

}  // namespace tavix::acl
