#include "internal/api/room.h"

#include "internal/api/failures.h"

namespace tavix::api {

pellix::Status CheckRoom(const pellix::Context& ctx, tvdc::quota::Source& quota, const std::string& drive_folder,
                         std::int64_t size) {
  if (drive_folder.empty()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "invalid destination"));
  auto q = quota.DriveQuotaGet(ctx, drive_folder, false);
  if (!q) return pellix::Fail(pellix::Wrap(std::move(q).error(), "failed to get quota"));
  if (q->avail < size) {
    return pellix::Fail(pellix::Error(kInsufficientDiskQuota));
  }
  return pellix::Ok();
}

}  // namespace tavix::api
