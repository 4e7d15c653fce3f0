// The detail readers of file activities over any bytes of the "data" column: none may
// crash, and a payload that a bound reader accepts writes bytes that read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/fileactivity/record.h"

namespace fa = tavix::fileactivity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    fa::SetDecodeLogger(pellix::logger::Discard());
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  fa::FileActivity a;
  a.action = static_cast<fa::Action>(data[0] % 20);
  a.SubAction = data[0] / 20;
  a.Data.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)a.isGuestAttributed();
  (void)a.GetCreateMoveFromOtherDrive();
  (void)a.GetCreateUpload();
  (void)a.GetCreateCreate();
  (void)a.GetCreateCopy();
  (void)a.GetCreateSnapshotRestore();
  (void)a.GetCreateXQSBackupRestore();
  (void)a.GetDeleteMoveToOtherDrive();
  (void)a.GetInfoCopied();
  (void)a.GetTakeSnapshot();
  (void)a.GetRestoreSnapshot();
  (void)a.GetOwnershipChange();
  (void)a.GetPermissionUpdate();
  (void)a.GetItemRetentionExtended();
  (void)a.GetLockSnapshotImmutable();
  (void)a.GetImmutableSnapshotRetentionExtended();
  (void)a.GetCopiedFromSnapshotDestination();
  (void)a.GetLockSnapshot();
  (void)a.GetUnlockSnapshot();
  (void)a.GetCopiedFromSnapshotSource();
  if (auto locked = a.GetItemLocked()) {
    fa::FileActivity again = a;
    again.Data = locked->SerializeAsString();
    auto back = again.GetItemLocked();
    if (!back || back->SerializeAsString() != again.Data) __builtin_trap();
  }
  return 0;
}
