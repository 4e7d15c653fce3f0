// Write-once retention. WormSeal and WormAutolockRollAndDiff turn some reply statuses
// into fixed errors that the retention engine recognises.
#include "tavix-drive-config/client/wire.h"

namespace tavix::drive_config::client {
namespace {

// The status of the reply, 0 when none came.
int StatusOf(const std::optional<v1::Reply>& reply) { return reply ? reply->status_code() : 0; }

}  // namespace

// retention_atime_sec is in seconds since the epoch and ends up as the file's access time:
// 1900000000 is read back as exactly that.
pellix::Status Client::WormSeal(const pellix::Context& ctx, const std::string& path, bool append_only, std::int64_t retention_atime_sec) {
  auto req = NewRequest(v1::OP_WORM_SEAL);
  auto* m = req.mutable_worm_seal();
  m->set_path(path);
  m->set_append_only(append_only);
  m->set_retention_atime_sec(retention_atime_sec);
  auto ex = Send(ctx, req);
  // The reply's code is looked at before ex.status, because a refusal also makes the status fail
  // and its general error would hide which refusal it was. Without a reply the code is 0 and the
  // default branch returns the status from Send.
  switch (StatusOf(ex.reply)) {
    case v1::STATUS_CODE_NOT_FOUND:
      return pellix::Fail(kErrWormFileGone);
    case v1::STATUS_CODE_LOCKED:
      return pellix::Fail(kErrWormFileOpenForWrite);
    default:
      return ex.status;
  }
}

// Refusals are not translated here. An earlier time than the one on the file comes back as the
// general error STATUS_CODE_FORBIDDEN, not as one of the fixed WORM errors.
pellix::Status Client::WormExtend(const pellix::Context& ctx, const std::string& path, std::int64_t retention_atime_sec) {
  auto req = NewRequest(v1::OP_WORM_EXTEND);
  req.mutable_worm_extend()->set_path(path);
  req.mutable_worm_extend()->set_retention_atime_sec(retention_atime_sec);
  return Call(ctx, req);
}

// Repeating the call is not harmless to the result: a file that is immutable already gives a
// failure.
pellix::Status Client::WormConvertImmutable(const pellix::Context& ctx, const std::string& path) {
  auto req = NewRequest(v1::OP_WORM_CONVERT_IMMUTABLE);
  req.mutable_worm_convert_immutable()->set_path(path);
  return Call(ctx, req);
}

pellix::Result<WormAutolockRollResult> Client::WormAutolockRollAndDiff(const pellix::Context& ctx, const std::string& data_root,
                                                                       bool advance_previous) {
  auto req = NewRequest(v1::OP_WORM_AUTOLOCK_ROLL_AND_DIFF);
  req.mutable_worm_autolock_roll_and_diff()->set_data_root(data_root);
  req.mutable_worm_autolock_roll_and_diff()->set_advance_previous(advance_previous);
  auto ex = Send(ctx, req);
  // As in WormSeal, these codes must be matched before the general status check below, or the
  // caller could not tell a diff over the cap from a canceled or timed out one.
  switch (StatusOf(ex.reply)) {
    case v1::STATUS_CODE_PAYLOAD_TOO_LARGE:
      return pellix::Fail(kErrWormDiffOverCap);
    case v1::STATUS_CODE_CLIENT_CLOSED_REQUEST:
      return pellix::Fail(kErrWormRollCanceled);
    case v1::STATUS_CODE_GATEWAY_TIMEOUT:
      return pellix::Fail(kErrWormDiffTimedOut);
    default:
      break;
  }
  // Other failures, a missing reply among them, leave here; the code below dereferences reply and
  // depends on a good status meaning there is one.
  if (!ex.status) return pellix::Fail(ex.status.error());
  WormAutolockRollResult result;
  // A good reply with a different payload, or none, gives the default result and no error.
  if (ex.reply->msg_case() != v1::Reply::kWormAutolockRollAndDiff) return result;
  const auto& r = ex.reply->worm_autolock_roll_and_diff();
  result.cold_seed_required = r.cold_seed_required();
  result.not_mounted = r.not_mounted();
  // The braces fill the change record by position, so this order must match its members; old_path
  // comes last.
  for (const auto& c : r.changes()) result.changes.push_back({c.change_type(), c.file_type(), c.path(), c.old_path()});
  return result;
}

pellix::Status Client::WormAutolockReset(const pellix::Context& ctx, const std::string& data_root) {
  auto req = NewRequest(v1::OP_WORM_AUTOLOCK_RESET);
  req.mutable_worm_autolock_reset()->set_data_root(data_root);
  return Call(ctx, req);
}

pellix::Status Client::WormSnapshotHold(const pellix::Context& ctx, const std::string& path, const std::string& name, std::int64_t expiry_sec) {
  auto req = NewRequest(v1::OP_WORM_SNAPSHOT_HOLD);
  auto* m = req.mutable_worm_snapshot_hold();
  m->set_path(path);
  m->set_name(name);
  m->set_expiry_sec(expiry_sec);
  return Call(ctx, req);
}

// An empty vector is a success, given both for an empty list of holds and for a reply without this
// payload. Failures come back as the error from Send.
pellix::Result<std::vector<WormSnapshotHoldInfo>> Client::WormSnapshotHoldGet(const pellix::Context& ctx, const std::string& path,
                                                                                 const std::string& name) {
  auto req = NewRequest(v1::OP_WORM_SNAPSHOT_HOLD_GET);
  req.mutable_worm_snapshot_hold_get()->set_path(path);
  req.mutable_worm_snapshot_hold_get()->set_name(name);
  auto ex = Send(ctx, req);
  if (!ex.status) return pellix::Fail(ex.status.error());
  if (ex.reply->msg_case() != v1::Reply::kWormSnapshotHoldGet) return std::vector<WormSnapshotHoldInfo>();
  const auto& holds = ex.reply->worm_snapshot_hold_get().holds();
  // holds refers into ex.reply, so the records are copied out before ex goes out of scope.
  return FromWireList<WormSnapshotHoldInfo>(holds);
}

}  // namespace tavix::drive_config::client
