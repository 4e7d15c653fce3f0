// What the settings and overview route files share: the caller, the manager gate, the
// user lookups, the context of snapshot calls and the envelopes. Only the files of this
// folder include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/api/snapshots/checks.h"
#include "internal/api/snapshots/settings/settings.h"
#include "internal/drivepath/drivepath.h"
#include "pellix/http/responses/responses.h"
#include "internal/model/basic.h"
#include "pellix/http/router/context.h"

namespace tavix::api::snapshots::settings::internal {

using pellix::http::router::Context;

inline constexpr pellix::Sentinel kInternal{"internal error"};

// The caller's id; nullopt after the 403 of ParseAuthUser.
std::optional<model::Uuid> Caller(Context& c);

// How a failed manager check is answered: with the failure, or with "internal error".
enum class GateFailure { kCause, kInternal };
// True for a member of the managers group. Otherwise false after answering: a failed
// check 500 (logged as `prefix` "check manager err: ..."), a non-manager 403 (logged at
// warning level with `denied` when given, the caller's id filled in).
bool ManagerGate(Context& c, const Deps& d, const model::Uuid& caller, GateFailure failure, std::string_view prefix = "",
                 std::string_view denied = "");

// A drive user as the routes need it.
struct LocalUser {
  model::Uuid id{};
  std::string username;
  model::Uuid applied_policy_id{};
  bool has_policy = false;  // the applied profile exists
  std::int64_t quota = 0;
  bool policy_enable = false;
  std::string first_name, last_name;  // from the identity service (UserDetails only)
  [[nodiscard]] model::TavosUser ToTavosUser() const;
};

// The user's local record; the access error (api::kAccessProhibited) when the table has
// no such user or the id is empty, "invalid user id" when it is no UUID.
[[nodiscard]] pellix::Result<LocalUser> UserByID(const Context& c, const Deps& d, std::string_view id);
// The local record merged with the identity service's names.
[[nodiscard]] pellix::Result<LocalUser> UserDetails(const Context& c, const Deps& d, const model::Uuid& id);

// Answers 200 with the single envelope of a detail form, or 500 when it cannot be built.
void Single(Context& c, const pellix::Result<boost::json::value>& detail);
// Answers 200 with the collection of the records' detail forms, in their order.
template <typename T>
void DetailCollection(Context& c, const std::vector<T>& all) {
  boost::json::array out;
  for (const auto& s : all) {
    auto v = s.ToDetail();
    if (!v) return c.InternalError(v.error());
    out.push_back(std::move(*v));
  }
  c.JSON(200, pellix::http::responses::NewCollectionArbitraryResponse(std::move(out)));
}

// The setting controller of the drive whose snapshot area `area` is; nullptr after
// answering (403 for an area that cannot be made, the snapshot error map otherwise).
std::unique_ptr<snapshot::DriveController> SettingController(Context& c, const Deps& d,
                                                             const pellix::Result<drivepath::PathHelper>& area,
                                                             const model::Uuid& caller);
// The body bound and checked, full (a replacement) or partial (a change); nullopt after
// answering 400.
std::optional<SnapshotSettingReq> SettingBody(Context& c, const Deps& d, bool partial);
// The drive's stored setting; nullopt after answering through the snapshot error map.
// `drive` names the drive in the log ("personal drive ann").
std::optional<model::SnapshotSetting> StoredSetting(Context& c, const Deps& d, snapshot::DriveController& controller,
                                                    std::string_view drive);
// A replacement: a new record (stored under a new id), not paused.
model::SnapshotSetting Replacement(const SnapshotSettingReq& req);
// A change: a schedule replaces the stored one whole, a maximum the stored maximum.
void MergeInto(model::SnapshotSetting& stored, const SnapshotSettingReq& req);

}  // namespace tavix::api::snapshots::settings::internal
