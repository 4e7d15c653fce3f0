// Answers of the ACL rows, as the handlers write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::acl {

// A background ACL job was started: follow it at GET /api/v2/acl/jobs/{jobId}.
struct ACLJobAnswer {
  std::string jobId;
  static pellix::http::router::BodyRules Rules() {
    // The first text of each pair has to equal the member's name, so renaming a member means
    // changing its rule as well.
    return {.about = {{"jobId", "the job's id: GET /api/v2/acl/jobs/{jobId} tells its state and, when it ends, its errors"}}};
  }
};
// Boost.Describe is what lets generic code see the members. A field missing from this list
// compiles but stays unknown to that code, so a new member has to be added here too.
BOOST_DESCRIBE_STRUCT(ACLJobAnswer, (), (jobId))

struct ACLJobsDeletedAnswer {
  // Starts at 0, which is also the answer when no job was deleted.
  std::int64_t deleted = 0;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"deleted", "how many of the jobs were deleted"}}}; }
};
BOOST_DESCRIBE_STRUCT(ACLJobsDeletedAnswer, (), (deleted))

struct ACLSettingsAnswer {
  bool enable = false;
  bool defaultOn = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"enable", "the Advanced ACL file service is on: shared drives made now are ACL-managed"},
                      {"defaultOn", "the settings mark Advanced ACL as on by default"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ACLSettingsAnswer, (), (enable, defaultOn))

// What a job works on.
struct ACLJobScopeAnswer {
  std::string driveId;
  // An optional member without a value is left out of the answer, not written as null or as empty
  // text. The optional members of the other structs here follow the same convention.
  std::optional<std::string> driveName;
  std::optional<std::string> filePath;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"driveId", "the drive's id; the all-zero id for a job of no drive"},
                      {"driveName", "left out when the drive's name is not known"},
                      {"filePath", "the item within the drive; left out for the drive's root"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ACLJobScopeAnswer, (), (driveId, driveName, filePath))

// One ACL job as the job list and the job's read show it (a sub-job of the service
// migration has the same keys).
struct ACLSubJobAnswer {
  std::string jobId;
  std::string type;
  std::optional<std::string> targetType;
  // One of the words allowed in Rules below, which differ from those stored with the job: a stored
  // "in-progress" is not a valid value here.
  std::string status;
  std::optional<std::string> source;
  std::optional<ACLJobScopeAnswer> scope;
  // Optional, so that "nothing done yet" and "not counted" stay apart: a replace job that has not
  // started shows 0, while an update job shows no count at all.
  std::optional<std::int64_t> processed;
  std::optional<std::int64_t> total;
  std::optional<std::string> errorCode;
  std::optional<std::string> startedAt;
  std::optional<std::string> completedAt;
  static pellix::http::router::BodyRules Rules() {
    // A new job type, target type or status has to be added to these lists as well. "source" has
    // no such list; its values are named in its description alone.
    return {.allowed = {{"type", {"aclUpdate", "aclReplace", "driveMigration", "serviceMigration"}},
                        {"targetType", {"drive", "folder", "file"}},
                        {"status", {"pending", "running", "succeeded", "partiallySucceeded", "failed", "cancelled", "skip"}}},
            .about = {{"jobId", "the job's id; the service migration's is always ca2fa83d-8350-4fb8-9eaa-3493426c8944"},
                      {"type", "\"serviceMigration\" stands for the drives' migrations together, each of them a "
                               "\"driveMigration\" in its \"subJobs\""},
                      {"targetType", "what the job writes; left out when not stored"},
                      {"source", "update and replace jobs: where the write came from (\"drive\", \"user\", \"group\")"},
                      {"scope", "every job but the service migration"},
                      {"processed", "replace jobs: the items done so far (0 before it starts); the service migration: its "
                                    "drives that ended"},
                      {"total", "replace jobs: the items to do; the service migration: its drives"},
                      {"errorCode", "the ACL error code of a job that failed"},
                      {"startedAt", "RFC 3339; left out before the job starts"},
                      {"completedAt", "RFC 3339; left out until the job (every drive of the service migration) ends"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ACLSubJobAnswer, (),
                      (jobId, type, targetType, status, source, scope, processed, total, errorCode, startedAt, completedAt))

struct ACLJobStateAnswer : ACLSubJobAnswer {
  // The elements are of the base type, which has no subJobs member, so the nesting ends after one
  // level.
  std::optional<std::vector<ACLSubJobAnswer>> subJobs;
  static pellix::http::router::BodyRules Rules() {
    // This function hides the one of the base, so it starts from the base's rules and adds its
    // own; without that call the inherited keys would lose their descriptions and allowed values.
    auto r = ACLSubJobAnswer::Rules();
    r.about.emplace_back("subJobs", "the service migration: each drive's migration; left out when it has none");
    return r;
  }
};
// The base is named in the second argument so that its members are reached through the
// description; with an empty list there, subJobs would be the one key described.
BOOST_DESCRIBE_STRUCT(ACLJobStateAnswer, (ACLSubJobAnswer), (subJobs))

struct ACLJobListAnswer {
  // The fuller type is used for each job because the service migration in this list may carry
  // subJobs; for other jobs that member stays empty.
  std::vector<ACLJobStateAnswer> jobs;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"jobs", "newest first, the service migration (when there are drive migrations) ahead of the others; "
                               "empty when no job matches"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ACLJobListAnswer, (), (jobs))

// The rights of an access mask: each right the mask gives is true, the others are left out.
struct ACLMaskAnswer {
  // The keys are the same names a write accepts, so a mask that was read can be sent back as it
  // is. A bit without a member here, such as synchronise, does not show in the answer.
  std::optional<bool> listReadData;
  std::optional<bool> createFilesWrite;
  std::optional<bool> createFoldersAppend;
  std::optional<bool> readExtendedAttributes;
  std::optional<bool> writeExtendedAttributes;
  std::optional<bool> traverseExecute;
  std::optional<bool> deleteSubfolderFiles;
  std::optional<bool> readAttributes;
  std::optional<bool> writeAttributes;
  // "delete" is a C++ keyword and cannot name a member, hence the underscore.
  std::optional<bool> delete_;
  std::optional<bool> readPermissions;
  std::optional<bool> changePermissions;
  std::optional<bool> takeOwnership;
  // Without this renaming the answer would carry the key "delete_", which the write side refuses
  // as an unknown right.
  static pellix::http::router::BodyRules Rules() { return {.names = {{"delete_", "delete"}}}; }
};
BOOST_DESCRIBE_STRUCT(ACLMaskAnswer, (),
                      (listReadData, createFilesWrite, createFoldersAppend, readExtendedAttributes, writeExtendedAttributes,
                       traverseExecute, deleteSubfolderFiles, readAttributes, writeAttributes, delete_, readPermissions,
                       changePermissions, takeOwnership))

// How an entry is inherited: each flag set is true, the others are left out.
struct ACLFlagsAnswer {
  // These are the four flags a client can also set. Whether an entry was itself inherited is told
  // by ACLEntryAnswer::inherited instead.
  std::optional<bool> objectInherit;
  std::optional<bool> containerInherit;
  std::optional<bool> noPropagateInherit;
  std::optional<bool> inheritOnly;
};
BOOST_DESCRIBE_STRUCT(ACLFlagsAnswer, (), (objectInherit, containerInherit, noPropagateInherit, inheritOnly))

// Who an entry is for.
struct ACLPrincipalAnswer {
  std::optional<std::string> kind;
  // For a principal without kind and id this is what identifies it, and a write names such a
  // principal by sid alone.
  std::optional<std::string> sid;
  std::optional<std::string> id;
  std::optional<std::string> displayName;
  std::optional<std::string> windowsName;
  std::optional<std::string> category;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"kind", {"user", "group"}}},
            .about = {{"kind", "a drive user or group; left out for any other principal"},
                      {"sid", "the SID (\"S-1-…\"); left out only for an entry of the empty SID"},
                      {"id", "a drive user's or group's id"},
                      {"category", "what the principal is, as the ACL service tells (\"drive\", \"wellKnown\", \"ad\", "
                                   "\"localSystem\", \"unknown\")"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ACLPrincipalAnswer, (), (kind, sid, id, displayName, windowsName, category))

// One access-control entry.
struct ACLEntryAnswer {
  ACLPrincipalAnswer principal;
  std::string type;
  ACLMaskAnswer mask;
  // Optional as a whole, unlike the mask, which is present even when no named right is set and is
  // then an empty object.
  std::optional<ACLFlagsAnswer> flags;
  bool inherited = false;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"type", {"allow", "deny"}}},
            .about = {{"flags", "left out when the entry has no inheritance flag"},
                      {"inherited", "the entry comes from a folder above"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ACLEntryAnswer, (), (principal, type, mask, flags, inherited))

// An item's entries after its inheritance was switched.
struct ACLEntriesAnswer {
  std::vector<ACLEntryAnswer> aces;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"aces", "the item's entries as they are now, inherited ones included; empty when they could not be "
                               "read back (the switch was made)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ACLEntriesAnswer, (), (aces))

// A user's or group's explicit entries on the root of one ACL-managed drive.
struct PrincipalDriveACLAnswer {
  std::string driveId;
  std::string driveName;
  // Absent and empty mean different things: absent says the rights are not known or do not apply,
  // an empty object says the user has none of the named rights.
  std::optional<ACLMaskAnswer> effectivePermissions;
  // These need not add up to effectivePermissions, which also takes in entries that apply to the
  // user without being the user's own.
  std::vector<ACLEntryAnswer> aces;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"effectivePermissions", "a user's rights on the root with every entry that applies to the user; "
                                               "left out for a group, or where they could not be worked out"},
                      {"aces", "the principal's explicit entries (\"inherited\" always false)"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PrincipalDriveACLAnswer, (), (driveId, driveName, effectivePermissions, aces))

struct PrincipalDriveACLsAnswer {
  std::vector<PrincipalDriveACLAnswer> driveAcls;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"driveAcls", "the ACL-managed drives on whose root the principal has entries"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PrincipalDriveACLsAnswer, (), (driveAcls))

// The job a write started on one drive.
struct PrincipalDriveJobAnswer {
  std::string driveId;
  std::string driveName;
  // The same kind of id as in ACLJobAnswer, one for each drive that changes.
  std::string jobId;
};
BOOST_DESCRIBE_STRUCT(PrincipalDriveJobAnswer, (), (driveId, driveName, jobId))

struct PrincipalDriveJobsAnswer {
  // The key is the one PrincipalDriveACLsAnswer uses, but the elements are started jobs, not
  // entries.
  std::vector<PrincipalDriveJobAnswer> driveAcls;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"driveAcls", "one job a drive whose entries change (GET /api/v2/acl/jobs/{jobId}); a drive left "
                                    "unchanged has none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PrincipalDriveJobsAnswer, (), (driveAcls))

}  // namespace tavix::api::acl
