// The snapshot views of the system routes: every drive's summary and the schedule
// overview with its busy days for managers, the own personal drive's summary for anyone.
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "internal/api/failures.h"
#include "internal/api/errors.h"
#include "internal/api/snapshots/checks.h"
#include "internal/api/snapshots/settings/common.h"
#include "internal/drivepath/drivepath.h"
#include "pellix/http/responses/responses.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::snapshots::settings {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using namespace internal;

namespace {

// Shared base for both range failures in DayCount: digits that overflow the parse and numbers
// outside the accepted day range.
inline constexpr pellix::Sentinel kOutOfRange{"value out of range", pellix::Kind::kInvalid};

// Reads one optional day count. A missing key gives an empty optional, which callers can tell from
// a given 0; a key with an empty value is an error. The label only names the parameter in error
// texts.
pellix::Result<std::optional<int>> DayCount(const std::map<std::string, std::string>& params, const std::string& key,
                                            std::string_view label) {
  auto it = params.find(key);
  if (it == params.end()) return std::optional<int>();
  const std::string& text = it->second;
  long long v = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // std::from_chars takes no leading plus, so it is skipped here: "+7" reads as 7, while a lone
  // "+" leaves nothing to parse and fails as invalid syntax.
  if (begin != end && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, v);
  // Tested before the syntax check, so a number too long for long long is reported as out of
  // range, not as bad syntax.
  if (ec == std::errc::result_out_of_range) {
    return pellix::Fail(pellix::Wrap(kOutOfRange, fmt::format("{}: parsing {}", label, pellix::strconv::Quote(text))));
  }
  // p != end catches trailing characters: for "7d" from_chars succeeds with 7 but stops at the
  // "d".
  if (ec != std::errc() || p != end || text.empty()) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid,
                                      fmt::format("{}: parsing {}: invalid syntax", label, pellix::strconv::Quote(text))));
  }
  // The largest count let through is 2147483646, one below the 32-bit maximum. The bound also
  // keeps the cast to int below from losing anything.
  if (v < 0 || v > std::numeric_limits<std::int32_t>::max() - 1) {
    return pellix::Fail(pellix::Wrap(kOutOfRange, std::string(label)));
  }
  return std::optional<int>(static_cast<int>(v));
}

// Passes the caller check and the manager gate before it reads anything, then joins the drives'
// figures with the users' names.
void GetSnapshotOverview(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("get snapshot overview, userID: {}", tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kCause)) return;
  // The user source is optional. When it is not set, an error result stands in for it, so this
  // case shares the failure branch below.
  auto users = d.identity_users ? d.identity_users()
                                : pellix::Result<std::map<model::Uuid, model::TavosUser>>(
                                      pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no identity service")));
  if (!users) {
    d.log->Error("get tavos user map err: {}", users.error());
    return c.InternalError(kInternal);
  }
  auto overview = d.snapshots->GetSnapshotOverview(c.Req.ctx);
  if (!overview) {
    d.log->Error("get snapshot overview err: {}", overview.error());
    return c.InternalError(overview.error());
  }
  // By reference, because the names are written into the overview that is rendered afterwards.
  for (auto& s : overview->personal_drives) {
    auto it = users->find(s.user_id);
    // An unknown user does not fail the request: the drive stays in the answer without names
    // filled in from the user map.
    if (it == users->end()) {
      d.log->Warn("can't find user {} in zulm", tvorm::ToString(s.user_id));
      continue;
    }
    s.username = it->second.username;
    s.user_first_name = it->second.first_name;
    s.user_last_name = it->second.last_name;
  }
  Single(c, overview->ToDetail());
}

// Has no manager gate. The drive path is built from the caller's own user record, and nothing in
// the request can name another drive.
void GetPersonalDriveSnapshotSummary(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("get personal drive snapshot summary, userID: {}", tvorm::ToString(*caller));
  auto user = UserDetails(c, d, *caller);
  if (!user) {
    d.log->Error("failed to get user details: {}", user.error());
    return c.InternalError(user.error());
  }
  auto ph = drivepath::NewPathHelperFromMyDriveSnapshot(user->username, "", "");
  if (!ph) {
    d.log->Warn("user ({}) tries to access invalid path", tvorm::ToString(*caller));
    return c.Forbidden();
  }
  auto controller = d.snapshots->DriveSummaryController(*ph);
  if (!controller) {
    // The answer goes out first, since the log call is handed c.Resp and should find the response
    // already filled.
    SendSnapshotError(c, controller.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get drive summary controller: {}", controller.error());
  }
  auto summary = (*controller)->GetSnapshotSummary(c.Req.ctx);
  if (!summary) {
    SendSnapshotError(c, summary.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get snapshot summary of personal drive {}: {}", user->username, summary.error());
  }
  model::PersonalDriveSnapshotSummary out;
  // Assigns the base part only: the snapshot figures come from the controller, the user and
  // storage profile fields from the user record below.
  static_cast<model::SnapshotSummary&>(out) = *summary;
  out.user_id = *caller;
  out.username = user->username;
  out.user_first_name = user->first_name;
  out.user_last_name = user->last_name;
  // Without a policy, both storage profile fields keep the defaults of the model.
  if (user->has_policy) {
    out.storage_profile_id = user->applied_policy_id;
    out.storage_profile_enable = user->policy_enable;
  }
  Single(c, out.ToDetail());
}

void GetSnapshotScheduleOverview(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("get snapshot schedule overview, userID: {}", tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kInternal, "",
                   "non-admin user {} tries to access snapshot schedule overview")) {
    return;
  }
  auto params = ParseScheduleParams(api::ParamsOf(c.Req));
  if (!params) {
    d.log->Warn("snapshot schedule overview: invalid params, {}", params.error());
    return c.BadRequest(params.error());
  }
  std::vector<snapshot::ScheduleOverviewOption> options;
  // An option is added only for a parameter that was given, so a missing one leaves the choice to
  // the service, while a given 0 is passed on.
  if (params->past_days) options.push_back(snapshot::WithPastDays(*params->past_days));
  if (params->future_days) options.push_back(snapshot::WithFutureDays(*params->future_days));
  auto overview = d.snapshots->GetScheduleOverview(c.Req.ctx, options);
  // A window past the limits is the caller's mistake.
  if (!overview && pellix::KindOf(overview.error()) == pellix::Kind::kInvalid) return c.BadRequest(overview.error());
  if (!overview) {
    d.log->Error("get snapshot schedule overview err: {}", overview.error());
    return c.InternalError(kInternal);
  }
  auto brief = overview->ToBrief();
  if (!brief) return c.InternalError(kInternal);
  c.JSON(200, resp::BaseResponse(resp::NewSingleArbitraryResponse(std::move(*brief))));
}

// Takes the same parameters as the schedule overview but always passes both options: no futureDays
// means 30 days ahead, futureDays=7 means 7, and futureDays=0 stays 0 because value_or replaces
// only a missing value.
void GetSnapshotScheduleBusyDays(Context& c, const Deps& d) {
  auto caller = Caller(c);
  if (!caller) return;
  d.log->Info("get snapshot schedule busy days, userID: {}", tvorm::ToString(*caller));
  if (!ManagerGate(c, d, *caller, GateFailure::kInternal, "getSnapshotScheduleBusyDays: ",
                   "getSnapshotScheduleBusyDays: non-admin user {} tries to access snapshot schedule busy days")) {
    return;
  }
  auto params = ParseScheduleParams(api::ParamsOf(c.Req));
  if (!params) {
    d.log->Warn("getSnapshotScheduleBusyDays: invalid params, {}", params.error());
    return c.BadRequest(params.error());
  }
  // Only the days ahead count; a given past-day count was checked and has no effect.
  std::vector<snapshot::ScheduleOverviewOption> options{snapshot::WithPastDays(0),
                                                        snapshot::WithFutureDays(params->future_days.value_or(30))};
  auto days = d.snapshots->GetScheduleBusyDays(c.Req.ctx, options);
  if (!days && pellix::KindOf(days.error()) == pellix::Kind::kInvalid) return c.BadRequest(days.error());
  if (!days) {
    d.log->Error("get snapshot schedule busy days: {}", days.error());
    return c.InternalError(kInternal);
  }
  json::array out;
  // The whole list is rendered before anything is sent, so one day that fails to render turns the
  // answer into an error instead of a partial list. No busy days gives an empty collection with
  // status 200.
  for (const auto& day : *days) {
    auto v = day.ToBrief();
    if (!v) return c.InternalError(kInternal);
    out.push_back(std::move(*v));
  }
  auto body = resp::NewCollectionArbitraryResponse(std::move(out));
  c.JSON(200, std::move(body));
}

}  // namespace

// Both schedule handlers read their query through this, so they refuse the same input. The macro
// returns at the first failure: if both counts are bad, only the past days are reported.
pellix::Result<ScheduleParams> ParseScheduleParams(const std::map<std::string, std::string>& params) {
  ScheduleParams out;
  PX_ASSIGN_OR_RETURN(out.past_days, DayCount(params, "pastDays", "past days"));
  PX_ASSIGN_OR_RETURN(out.future_days, DayCount(params, "futureDays", "future days"));
  return out;
}

// The dependencies are checked once, while the routes are built, not on each request.
std::vector<NamedRoute> OverviewRoutes(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  // Each handler captures its own copy of the shared pointer, which keeps the dependencies alive
  // for as long as the route exists.
  auto bind = [deps](void (*fn)(Context&, const Deps&)) { return [deps, fn](Context& c) { fn(c, *deps); }; };
  return {
      {"getSnapshotOverview", {"GET", "/v1/systems/snapshot", bind(GetSnapshotOverview), false}},
      {"getPersonalDriveSnapshotSummary",
       {"GET", "/v1/systems/snapshot/mydrive", bind(GetPersonalDriveSnapshotSummary), false}},
      {"getSnapshotScheduleOverview",
       {"GET", "/v1/systems/snapshot/schedule-overview", bind(GetSnapshotScheduleOverview), false}},
      {"getSnapshotScheduleBusyDays",
       {"GET", "/v1/systems/snapshot/schedule-overview/busy-days", bind(GetSnapshotScheduleBusyDays), false}},
  };
}

// Joins the three groups in a fixed order: personal, shared, then overview. The entries are moved
// out of the temporary lists.
std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps) {
  auto out = PersonalRoutes(deps);
  for (auto& r : SharedRoutes(deps)) out.push_back(std::move(r));
  for (auto& r : OverviewRoutes(deps)) out.push_back(std::move(r));
  return out;
}

}  // namespace tavix::api::snapshots::settings
