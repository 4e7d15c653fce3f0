#include "internal/api/remotebackup/requests.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "internal/api/failures.h"
#include "internal/rsyncclient/pieces.h"
#include "pellix/http/router/context.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::remotebackup {

namespace rb = tavix::remotebackup;
using pellix::http::router::IsBlank;

namespace {

constexpr std::string_view kRsyncTmpPrefix = "rsync-tmp-";

model::SnapshotSchedule ToSchedule(const snapshots::ScheduleReq& s) { return s.ToSchedule(); }

pellix::Status CheckScheduleReq(const snapshots::ScheduleReq& s) { return snapshots::CheckSchedule(s); }

}  // namespace

RemoteReq tag_invoke(const boost::json::value_to_tag<RemoteReq>&, const boost::json::value& v) {
  RemoteReq out;
  if (auto st = pellix::http::router::DecodeInto(v, out); !st) throw std::invalid_argument(st.error().message());
  return out;
}

pellix::Status RemoteReq::Validate() const {
  if (!Id.empty() && IsBlank(Id)) return pellix::Failf("remote id must not be blank");
  return pellix::Ok();
}

pellix::Status RemoteReq::ValidateRemote() const {
  if (Id.empty() && Type.empty()) return pellix::Failf("either id or type must be set");
  if (Id.empty()) {
    if (Type == model::kRemoteLocal || Type == model::kRemoteXQS) return pellix::Ok();
    return pellix::Failf("unsupported type {:?}", Type);
  }
  if (!Type.empty()) return pellix::Failf("only one of id or type can be set");
  return pellix::Ok();
}

std::string EffectiveType(const RemoteReq& remote) {
  if (!remote.Type.empty()) return remote.Type;
  if (remote.Id.starts_with(kRsyncTmpPrefix)) return std::string(model::kRemoteRsync);
  return {};
}

pellix::Status CreateTaskReq::Validate() const {
  if (!Name || IsBlank(*Name)) return pellix::Failf("name is required");
  if (!Schedule || Schedule->Blank()) return pellix::Failf("schedule is required");
  PX_TRY(Schedule->Validate());
  PX_TRY(Remote.Validate());
  if (!SourceDirs || SourceDirs->empty()) return pellix::Failf("sourceDirs must hold at least one entry");
  if (BwLimit && (*BwLimit < 0 || *BwLimit > std::numeric_limits<std::int32_t>::max()))
    return pellix::Failf("bwLimit must be between 0 and {}", std::numeric_limits<std::int32_t>::max());
  return pellix::Ok();
}

pellix::Status CreateTaskReq::ValidateRequest() const {
  PX_TRY(Remote.ValidateRemote());
  if (EffectiveType(Remote) == model::kRemoteXQS || !IsBlank(DestinationDir)) return CheckScheduleReq(*Schedule);
  return pellix::Failf("destinationDir must be set");
}

model::RemoteBackupTask CreateTaskReq::ToTask(const model::Uuid& caller) const {
  model::RemoteBackupTask t;
  t.id = tvorm::NewUuid();
  t.name = *Name;
  t.user_id = caller;
  t.remote.type = Remote.Type;
  t.remote.id = Remote.Id;
  t.schedule = ToSchedule(*Schedule);
  t.keep_destination_data = KeepDestinationData;
  t.source_dirs.items = *SourceDirs;
  t.destination_dir = EffectiveType(Remote) == model::kRemoteXQS ? std::string() : DestinationDir;
  t.bw_limit = static_cast<std::int32_t>(BwLimit.value_or(0));
  t.verify_checksum = VerifyChecksum;
  return t;
}

pellix::Status PatchTaskReq::Validate() const {
  if (Name && IsBlank(*Name)) return pellix::Failf("name must not be blank");
  if (Schedule) {
    if (Schedule->Blank()) return pellix::Failf("schedule must not be empty");
    PX_TRY(Schedule->Validate());
  }
  if (Remote) {
    if (Remote->Blank()) return pellix::Failf("remote must not be empty");
    PX_TRY(Remote->Validate());
  }
  if (SourceDirs && SourceDirs->empty()) return pellix::Failf("sourceDirs must hold at least one entry");
  if (BwLimit && (*BwLimit < 0 || *BwLimit > std::numeric_limits<std::int32_t>::max()))
    return pellix::Failf("bwLimit must be between 0 and {}", std::numeric_limits<std::int32_t>::max());
  return pellix::Ok();
}

pellix::Status PatchTaskReq::ValidateRequest() const {
  if (Remote) PX_TRY(Remote->ValidateRemote());
  if (Schedule) PX_TRY(CheckScheduleReq(*Schedule));
  return pellix::Ok();
}

pellix::Status PatchTaskReq::ValidateDestinationDir(std::string_view current_type) const {
  if (!DestinationDir) return pellix::Ok();
  const std::string type = Remote ? EffectiveType(*Remote) : std::string(current_type);
  if (type != model::kRemoteXQS && IsBlank(*DestinationDir)) return pellix::Failf("destinationDir must be set");
  return pellix::Ok();
}

rb::RemoteBackupTaskUpdate PatchTaskReq::ToTaskUpdate(std::string_view current_type) const {
  rb::RemoteBackupTaskUpdate u;
  u.name = Name;
  u.keep_destination_data = KeepDestinationData;
  u.source_dirs = SourceDirs;
  u.destination_dir = DestinationDir;
  u.destination_dir_rename_skipped = DestinationDirRenameSkipped;
  if (BwLimit) u.bw_limit = static_cast<std::int32_t>(*BwLimit);
  u.verify_checksum = VerifyChecksum;
  if (Schedule) u.schedule = ToSchedule(*Schedule);
  if (Remote) {
    model::RemoteBackupRemote r;
    r.type = EffectiveType(*Remote);
    r.id = Remote->Id;
    u.remote = std::move(r);
  }
  const std::string type = Remote ? EffectiveType(*Remote) : std::string(current_type);
  if (type == model::kRemoteXQS) {
    if (current_type != model::kRemoteXQS) {
      u.destination_dir = std::string();
    } else if (u.destination_dir && IsBlank(*u.destination_dir)) {
      u.destination_dir.reset();
    }
  }
  return u;
}

pellix::Status NormalizeRsyncSourceDirs(std::vector<std::string>& dirs) {
  for (auto& d : dirs) {
    if (d.starts_with('/')) d.erase(0, 1);
    if (d.empty()) return pellix::Fail(pellix::Error(kInvalidRequestBody, "invalid request body: empty source directory"));
    if (rsyncclient::HasDotDotSegment(d)) {
      return pellix::Fail(pellix::Error(
          kInvalidRequestBody, fmt::format("invalid request body: source directory contains path traversal: {:?}", d)));
    }
    if (!rsyncclient::IsPathText(d)) {
      return pellix::Fail(pellix::Error(
          kInvalidRequestBody, fmt::format("invalid request body: source directory contains invalid characters: {:?}", d)));
    }
  }
  return pellix::Ok();
}

}  // namespace tavix::api::remotebackup
