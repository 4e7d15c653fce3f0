// The bodies of the snapshot routes as a client sends them: any bytes either bind or
// fail for each body, and what the checks accept keeps their documented rules — a name
// that passes is printable ASCII without '/', '@', '#' or space and at most 255 bytes; a
// maximum that binds lies in 1 to 256; a full settings upsert that passes has both its
// members; a WORM lock that passes names one of the three kinds, an immutable one with
// an action of "add" or "extend".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>

#include "internal/api/snapshots/checks.h"
#include "pellix/http/router/context.h"

namespace {

namespace snaps = tavix::api::snapshots;

void NameRules(const snaps::UpdateSnapshotReq& req) {
  if (!snaps::CheckUpdate(req) || !req.Name) return;
  const std::string& name = *req.Name;
  if (name.empty() || name.size() > 255) __builtin_trap();
  for (unsigned char ch : name) {
    if (ch < '!' || ch > '~' || ch == '/' || ch == '@' || ch == '#') __builtin_trap();
  }
}

void SettingRules(const snaps::SnapshotSettingReq& req) {
  if (!req.Validate()) return;
  if (req.MaxSnapshots && (*req.MaxSnapshots < 1 || *req.MaxSnapshots > 256)) __builtin_trap();
  if (snaps::CheckSetting(req, false) && (!req.Schedule || !req.MaxSnapshots)) __builtin_trap();
  (void)snaps::CheckSetting(req, true);
}

void WormRules(const snaps::SnapshotWormReq& req) {
  if (!snaps::CheckWorm(req)) return;
  const bool plain = req.lock_kind == "none" || req.lock_kind == "standard";
  const bool immutable = req.lock_kind == "immutable" && (req.action == "add" || req.action == "extend");
  if (!plain && !immutable) __builtin_trap();
  if (plain && (req.retention || req.extend_by || req.expires_at)) __builtin_trap();
  (void)req.ToConfig();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  const auto v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  snaps::UpdateSnapshotReq update;
  if (pellix::http::router::DecodeInto(v, update) && update.Validate()) NameRules(update);
  snaps::SnapshotSettingReq setting;
  if (pellix::http::router::DecodeInto(v, setting)) SettingRules(setting);
  if (auto worm = snaps::ParseSnapshotWormReq(v)) WormRules(*worm);
  snaps::UpdateSnapshotLockReq lock;
  if (pellix::http::router::DecodeInto(v, lock) && lock.Worm) WormRules(*lock.Worm);
  return 0;
}
