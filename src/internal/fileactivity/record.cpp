/*
 * Reads the protobuf details carried in an activity's Data bytes and turns enum values into text.
 * The detail getters go through one of two templates: Any decodes without looking at the action,
 * while Bound first requires a given action. Both use Decode, which sends its warnings to one
 * process-wide logger that SetDecodeLogger can replace at any time. Nothing is cached, so each
 * getter call parses again, and a broken payload warns again.
 */
#include "internal/fileactivity/record.h"

#include <memory>
#include <mutex>
#include <utility>

namespace tavix::fileactivity {
namespace {

// Guards the logger slot returned by DecodeLog; hold it for both reading and replacing the slot.
std::mutex g_log_mu;
// Returns a reference to the slot itself, so the caller must hold g_log_mu while using it. The
// function-local static is built on first use, which makes it usable whatever the order of static
// initialization.
pellix::logger::LoggerPtr& DecodeLog() {
  static pellix::logger::LoggerPtr log =
      pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, pellix::logger::StdoutWriter());
  return log;
}

// Hands out a copy taken under the lock, so the mutex is not held while a warning is written.
pellix::logger::LoggerPtr CurrentLog() {
  std::lock_guard lock(g_log_mu);
  return DecodeLog();
}

// Decodes the details into `m`; false (and a warning) when they do not decode.
template <typename M>
bool Decode(const FileActivity& a, M& m, std::string_view name) {
  // No details counts as success: `m` keeps the default values it was constructed with and nothing
  // is logged.
  if (a.Data.empty()) return true;
  if (m.ParseFromString(a.Data)) return true;
  CurrentLog()->Warn("fileactivity: failed to unmarshal {} data for activity {}: {}", name, a.ID,
                     "invalid wire data");
  return false;
}

// Drops the decode result, so the caller gets a message even after a failure. The action is not
// checked either: an Info_Copied payload read as Create_Copy yields whatever fields share the same
// wire numbers. Callers should look at action and SubAction first.
template <typename M>
M Any(const FileActivity& a, std::string_view name) {
  M m;
  (void)Decode(a, m, name);
  return m;
}

template <typename M>
std::optional<M> Bound(const FileActivity& a, Action action, std::string_view name) {
  // Tested before decoding, so asking a record of another action is silent rather than a logged
  // failure. With the right action and empty Data the result is an engaged optional holding a
  // default message.
  if (a.action != action) return std::nullopt;
  M m;
  if (!Decode(a, m, name)) return std::nullopt;
  return m;
}

template <typename E, typename NameFn>
std::string EnumString(E v, NameFn name) {
  // Protobuf's generated name functions return an empty string for a number the schema does not
  // define, so an Action of 99 falls through and comes out as "99".
  const std::string& n = name(v);
  if (!n.empty()) return n;
  return std::to_string(static_cast<int>(v));
}

}  // namespace

// The pointer must not be null, because Decode calls through it without a check.
void SetDecodeLogger(pellix::logger::LoggerPtr log) {
  std::lock_guard lock(g_log_mu);
  DecodeLog() = std::move(log);
}

// The sub-action picks which message type to decode, since guest_name is read from a different
// message for each. A create-upload with guest_name "Gina" gives true; the same bytes under a copy
// sub-action give false without being decoded.
bool FileActivity::isGuestAttributed() const {
  if (action != ACTION_CREATE || Data.empty()) return false;
  switch (SubAction) {
    case Create_Action_UNSPECIFIED:
      return !GetCreateCreate().guest_name().empty();
    case Create_Action_UPLOAD:
      return !GetCreateUpload().guest_name().empty();
    default:
      return false;
  }
}

Create_MoveFromOtherDrive FileActivity::GetCreateMoveFromOtherDrive() const {
  return Any<Create_MoveFromOtherDrive>(*this, "CreateMoveFromOtherDrive");
}
Create_Upload FileActivity::GetCreateUpload() const { return Any<Create_Upload>(*this, "CreateUpload"); }
Create_Create FileActivity::GetCreateCreate() const { return Any<Create_Create>(*this, "CreateCreate"); }
Create_Copy FileActivity::GetCreateCopy() const { return Any<Create_Copy>(*this, "CreateCopy"); }
Create_SnapshotRestore FileActivity::GetCreateSnapshotRestore() const {
  return Any<Create_SnapshotRestore>(*this, "CreateSnapshotRestore");
}
Create_XqsBackupRestore FileActivity::GetCreateXQSBackupRestore() const {
  return Any<Create_XqsBackupRestore>(*this, "CreateXQSBackupRestore");
}
Delete_MoveToOtherDrive FileActivity::GetDeleteMoveToOtherDrive() const {
  return Any<Delete_MoveToOtherDrive>(*this, "DeleteMoveToOtherDrive");
}
Info_Copied FileActivity::GetInfoCopied() const { return Any<Info_Copied>(*this, "InfoCopied"); }
TakeSnapshot FileActivity::GetTakeSnapshot() const { return Any<TakeSnapshot>(*this, "TakeSnapshot"); }
RestoreSnapshot FileActivity::GetRestoreSnapshot() const { return Any<RestoreSnapshot>(*this, "RestoreSnapshot"); }
OwnershipChange FileActivity::GetOwnershipChange() const { return Any<OwnershipChange>(*this, "OwnershipChange"); }
PermissionUpdate FileActivity::GetPermissionUpdate() const {
  return Any<PermissionUpdate>(*this, "PermissionUpdate");
}

// This and the getters below pair a message type with the one action it belongs to; a mismatched
// pair would decode the wrong payload without an error.
std::optional<ItemLocked> FileActivity::GetItemLocked() const {
  return Bound<ItemLocked>(*this, ACTION_ITEM_LOCKED, "ItemLocked");
}
std::optional<ItemRetentionExtended> FileActivity::GetItemRetentionExtended() const {
  return Bound<ItemRetentionExtended>(*this, ACTION_ITEM_RETENTION_EXTENDED, "ItemRetentionExtended");
}
std::optional<LockSnapshotImmutable> FileActivity::GetLockSnapshotImmutable() const {
  return Bound<LockSnapshotImmutable>(*this, ACTION_LOCK_SNAPSHOT_IMMUTABLE, "LockSnapshotImmutable");
}
std::optional<ImmutableSnapshotRetentionExtended> FileActivity::GetImmutableSnapshotRetentionExtended() const {
  return Bound<ImmutableSnapshotRetentionExtended>(*this, ACTION_IMMUTABLE_SNAPSHOT_RETENTION_EXTENDED,
                                                   "ImmutableSnapshotRetentionExtended");
}
std::optional<CopiedFromSnapshotDestination> FileActivity::GetCopiedFromSnapshotDestination() const {
  return Bound<CopiedFromSnapshotDestination>(*this, ACTION_COPIED_FROM_SNAPSHOT_DESTINATION,
                                              "CopiedFromSnapshotDestination");
}
std::optional<LockSnapshot> FileActivity::GetLockSnapshot() const {
  return Bound<LockSnapshot>(*this, ACTION_LOCK_SNAPSHOT, "LockSnapshot");
}
std::optional<UnlockSnapshot> FileActivity::GetUnlockSnapshot() const {
  return Bound<UnlockSnapshot>(*this, ACTION_UNLOCK_SNAPSHOT, "UnlockSnapshot");
}
std::optional<CopiedFromSnapshotSource> FileActivity::GetCopiedFromSnapshotSource() const {
  return Bound<CopiedFromSnapshotSource>(*this, ACTION_COPIED_FROM_SNAPSHOT_SOURCE, "CopiedFromSnapshotSource");
}

// The views point at string literals, so they stay valid for the whole run. Unlike String, an
// unknown value gives empty text, not digits.
std::string_view DisplayName(Source s) {
  switch (s) {
    case SOURCE_WEB:
      return "Web";
    case SOURCE_SYSTEM:
      return "System";
    case SOURCE_SMB:
      return "SMB";
    default:
      return "";
  }
}

// The lambda is there because protobuf may generate Action_Name as a function template, which
// cannot be passed as an argument by its bare name.
std::string String(Action a) {
  return EnumString(a, [](Action v) -> const std::string& { return Action_Name(v); });
}
std::string String(RootType r) {
  return EnumString(r, [](RootType v) -> const std::string& { return RootType_Name(v); });
}
std::string String(Source s) {
  return EnumString(s, [](Source v) -> const std::string& { return Source_Name(v); });
}
// Values of the nested enums print without a prefix, for example "RESTORE_FROM_SNAPSHOT".
std::string String(Create_Action a) {
  return EnumString(a, [](Create_Action v) -> const std::string& { return Create_Action_Name(v); });
}
std::string String(Delete_Action a) {
  return EnumString(a, [](Delete_Action v) -> const std::string& { return Delete_Action_Name(v); });
}
std::string String(Info_Action a) {
  return EnumString(a, [](Info_Action v) -> const std::string& { return Info_Action_Name(v); });
}

}  // namespace tavix::fileactivity
