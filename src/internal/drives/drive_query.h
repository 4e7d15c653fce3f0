// One query over all drives: shared and USB drives (rows of shared_drives) and personal
// drives (personal storage profiles, owned by the user that has one applied), with
// filters applied to both halves and every value bound as a parameter.
#pragma once

#include <cstdint>
#include <string_view>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/model/shared_drive.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/database/readcache.h"
#include "pellix/error.h"

namespace tavix::drives {

// A member (user) or group of a shared or USB drive, with the name of its role.
struct DriveQueryResultMember {
  std::string id;
  std::string role;
  bool operator==(const DriveQueryResultMember&) const = default;
};
using DriveQueryResultGroup = DriveQueryResultMember;

struct DriveQueryResult {
  std::string id;
  std::string type;  // "shared", "usb" or "personal"
  std::string name;
  std::string on_disk_name;
  std::string status;
  std::string storage_pool_id;
  std::int64_t quota = 0;
  std::optional<model::DriveUSBInfo> usb;
  std::string owner_id;  // personal drives: the owner, empty when none; others: the nil UUID
  bool nfs_isolated = false;
  bool samba_recycle_enabled = false;
  std::string acl_type;
  std::string role;  // with ExpandNormalUserRole: the user's own member role
  std::string encryption_status;  // with ExpandEncryptionStatus; "unencrypted" when the drive has no record
  bool snapshot_enabled = false;  // with ExpandSnapshotEnabled
  std::int64_t member_count = 0;  // with ExpandMemberCount: members outside the managers group plus the managers; personal 1
  bool deduplication_ever_enabled = false;  // with ExpandDeduplicationEverEnabled
  std::vector<DriveQueryResultMember> members;  // with ExpandMembers (shared and USB drives)
  std::vector<DriveQueryResultGroup> groups;    // with ExpandGroups (shared and USB drives)
  const std::string& DirName() const { return on_disk_name.empty() ? name : on_disk_name; }
};

// The text of a PostgreSQL uuid[] value ("{a,b}"), bound as one parameter ($n::uuid[]).
[[nodiscard]] std::string UuidArray(std::span<const model::Uuid> ids);

class DriveQuery {
 public:
  DriveQuery(pellix::database::Service& db) : db_(db) {}  // NOLINT(google-explicit-constructor)

  // Only these drives; an empty list finds nothing.
  DriveQuery& SetDriveIDs(const std::vector<std::string>& ids);
  DriveQuery& SetStoragePoolID(const std::string& pool_id);
  // Active shared and USB drives, enabled personal drives.
  DriveQuery& SetActiveOnly();
  // The drives on which the user or one of the groups has a role, and the user's personal drive.
  DriveQuery& SetNormalUserAndGroups(const std::string& user_id, const std::vector<model::Uuid>& groups);
  // As SetNormalUserAndGroups, and every shared and USB drive for a member of the managers group.
  DriveQuery& SetUserAndGroups(const std::string& user_id, const std::vector<model::Uuid>& groups);
  DriveQuery& IgnoreZeroQuotaPersonalDrive();
  // Only drives with this NFS isolation flag; personal drives are never isolated.
  DriveQuery& FilterNFSIsolated(bool isolated);
  // The user's member role on each drive (after SetNormalUserAndGroups only).
  DriveQuery& ExpandNormalUserRole();
  DriveQuery& ExpandEncryptionStatus();
  DriveQuery& ExpandSnapshotEnabled();
  DriveQuery& ExpandMemberCount();
  DriveQuery& ExpandDeduplicationEverEnabled();
  // Member and group lists, each loaded by one more query over all the rows found.
  DriveQuery& ExpandMembers();
  DriveQuery& ExpandGroups();
  // Runs the drive statement through `reads` (null: on the database). Only for queries
  // that read nothing but drives, personal storage profiles, users, roles, grants and
  // group memberships, which the change channel covers.
  DriveQuery& ReadThrough(pellix::database::ReadCache* reads) {
    reads_ = reads;
    return *this;
  }

  [[nodiscard]] pellix::Result<std::vector<DriveQueryResult>> Find(const pellix::Context& ctx);
  // One row; a missing one is kDriveNotFound.
  [[nodiscard]] pellix::Result<DriveQueryResult> Get(const pellix::Context& ctx);

 private:
  std::string Arg(std::string value);
  // The user id, checked; an id that is not a UUID fails the query when it runs.
  std::string UserArg(const std::string& user_id);
  [[nodiscard]] pellix::Result<std::vector<DriveQueryResult>> Run(const pellix::Context& ctx, bool one);
  // Appends (id, role) pairs from `sql` (one uuid[] parameter) to the shared and USB rows.
  [[nodiscard]] pellix::Status LoadLists(const pellix::Context& ctx, std::vector<DriveQueryResult>& rows,
                                         std::string_view sql, std::string_view what, bool members);

  pellix::database::Service& db_;
  pellix::database::ReadCache* reads_ = nullptr;
  std::vector<pellix::database::Param> params_;
  std::string joins1_, joins2_;
  std::vector<std::string> conds1_, conds2_;
  bool normal_user_ = false;
  bool role_ = false;
  bool encryption_ = false, snapshot_ = false, member_count_ = false, dedup_ = false;
  bool members_ = false, groups_ = false;
  std::string manager_arg_;  // the managers group id's placeholder, with ExpandMemberCount
  std::optional<pellix::Error> invalid_;
};

}  // namespace tavix::drives
