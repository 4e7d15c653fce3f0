// One file activity: a row of file_activities, what a reporting client puts on the
// service's queue, and the readers of its details (the "data" column, a message of
// fileactivity.proto chosen by the action).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fileactivity.pb.h"
#include "pellix/logger/logger.h"

namespace tavix::fileactivity {

// The schema's messages and enumerations (package "fileactivity") are this package's.
using namespace ::fileactivity;  // NOLINT(google-build-using-namespace)

// The user id that stands for the system acting on its own.
inline constexpr std::string_view kSystemUserID = "00000000-0000-0000-0000-000000000000";

struct FileActivity {
  std::int64_t ID = 0;  // assigned on insert; increasing
  std::chrono::system_clock::time_point CreatedAt{};
  std::string UserID;  // 36-character uuid text
  Action action = ACTION_UNSPECIFIED;
  std::int32_t SubAction = 0;
  bool IsSharedDrive = false;
  std::string DriveID;  // 36-character uuid text
  RootType root_type = ROOT_TYPE_UNSPECIFIED;
  std::string Path;  // inside the root named by root_type
  bool IsDir = false;
  std::uint64_t Ino = 0;
  std::uint64_t DirIno = 0;
  std::string Data;  // wire form of the action's detail message; empty for none
  Source source = SOURCE_UNSPECIFIED;
  std::optional<std::int32_t> PreviousRootType;
  std::optional<std::string> PreviousPath;
  std::optional<std::uint64_t> PreviousDirIno;
  // Held in memory only, never stored: the writer raises no event for this record.
  bool ignoreSystemEvent = false;

  [[nodiscard]] RootType GetPreviousRootType() const {
    return PreviousRootType ? static_cast<RootType>(*PreviousRootType) : ROOT_TYPE_UNSPECIFIED;
  }
  [[nodiscard]] std::string GetPreviousPath() const { return PreviousPath.value_or(""); }
  // A create a guest caused: a guest's folder or upload through a share link.
  [[nodiscard]] bool isGuestAttributed() const;

  // Detail readers that decode whatever Data holds; a failure is logged (see
  // SetDecodeLogger) and the message is given as far as it was filled.
  [[nodiscard]] Create_MoveFromOtherDrive GetCreateMoveFromOtherDrive() const;
  [[nodiscard]] Create_Upload GetCreateUpload() const;
  [[nodiscard]] Create_Create GetCreateCreate() const;
  [[nodiscard]] Create_Copy GetCreateCopy() const;
  [[nodiscard]] Create_SnapshotRestore GetCreateSnapshotRestore() const;
  [[nodiscard]] Create_XqsBackupRestore GetCreateXQSBackupRestore() const;
  [[nodiscard]] Delete_MoveToOtherDrive GetDeleteMoveToOtherDrive() const;
  [[nodiscard]] Info_Copied GetInfoCopied() const;
  [[nodiscard]] TakeSnapshot GetTakeSnapshot() const;
  [[nodiscard]] RestoreSnapshot GetRestoreSnapshot() const;
  [[nodiscard]] OwnershipChange GetOwnershipChange() const;
  [[nodiscard]] PermissionUpdate GetPermissionUpdate() const;
  // Readers bound to one action: nothing for a record of another action, or when the
  // details do not decode (logged).
  [[nodiscard]] std::optional<ItemLocked> GetItemLocked() const;
  [[nodiscard]] std::optional<ItemRetentionExtended> GetItemRetentionExtended() const;
  [[nodiscard]] std::optional<LockSnapshotImmutable> GetLockSnapshotImmutable() const;
  [[nodiscard]] std::optional<ImmutableSnapshotRetentionExtended> GetImmutableSnapshotRetentionExtended() const;
  [[nodiscard]] std::optional<CopiedFromSnapshotDestination> GetCopiedFromSnapshotDestination() const;
  [[nodiscard]] std::optional<LockSnapshot> GetLockSnapshot() const;
  [[nodiscard]] std::optional<UnlockSnapshot> GetUnlockSnapshot() const;
  [[nodiscard]] std::optional<CopiedFromSnapshotSource> GetCopiedFromSnapshotSource() const;
};

// Where the detail readers log a payload that does not decode; by default the
// process's standard error logger.
void SetDecodeLogger(pellix::logger::LoggerPtr log);

// The text events show for a source: "Web", "System", "SMB", or empty.
[[nodiscard]] std::string_view DisplayName(Source s);
// The value's name ("ACTION_CREATE"), or its decimal digits when it has none.
[[nodiscard]] std::string String(Action a);
[[nodiscard]] std::string String(RootType r);
[[nodiscard]] std::string String(Source s);
[[nodiscard]] std::string String(Create_Action a);
[[nodiscard]] std::string String(Delete_Action a);
[[nodiscard]] std::string String(Info_Action a);

}  // namespace tavix::fileactivity
