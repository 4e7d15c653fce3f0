/*
 * Serves the two restore-mismatch routes over the callbacks in Deps. GetMismatches maps each
 * pending entry to its answer record, while Resolve checks the body, dismisses everything pending
 * and writes an audit line. Nothing is kept here between requests; the pending entries live behind
 * the callbacks.
 */
#include "internal/api/bodydecode.h"
#include "internal/api/snapshots/restore/restore_mismatch.h"

#include <string>

#include <boost/json.hpp>

#include "internal/api/errors.h"
#include "internal/api/snapshots/restore/answers.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::snapshots::restore {
namespace {

namespace json = boost::json;

constexpr std::string_view kService = "snapshot";
constexpr std::string_view kDismiss = "dismiss";

MismatchAnswer EntryAnswer(const Entry& e) {
  MismatchAnswer a{.id = tvorm::ToString(e.id),
                   .service = std::string(kService),
                   .reason = e.reason,
                   .snapshot = {.driveType = e.details.drive_type,
                                .driveId = tvorm::ToString(e.details.drive_id),
                                .driveName = e.details.drive_name,
                                .snapshots = {}}};
  // The nullable list is filled only when there are snapshots, so a drive without them is answered
  // as null and not as an empty array.
  if (!e.details.snapshots.empty()) {
    auto& list = a.snapshot.snapshots.value.emplace();
    for (const auto& s : e.details.snapshots) list.push_back({.id = tvorm::ToString(s.id), .createdAt = model::FormatRFC3339(s.created_at)});
  }
  return a;
}

}  // namespace

api::Handlers Handlers(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  api::Handlers h;
  h[{"restore", "GetMismatches"}] = [deps](tree::Context& c) {
    std::vector<MismatchAnswer> out;
    for (const auto& e : deps->mismatches()) out.push_back(EntryAnswer(e));
    c.JSON(200, pellix::http::router::ToAnswer(out));
  };
  h[{"restore", "Resolve"}] = [deps](tree::Context& c) {
    auto body = tree::ReadJSONBody(c);
    ResolveMismatchesReq req;
    // A body that is absent, not an object, undecodable, or has an empty service or action gets
    // the same 400. Only then are the values compared, service first: an unknown service with an
    // unknown action answers "unknown service".
    if (!body || !body->is_object() || !bodies::Decode(*body, req) || req.service.empty() || req.action.empty()) {
      return GinError(c, 400, "invalid request body");
    }
    const std::string* service = &req.service;
    const std::string* action = &req.action;
    if (*service != kService) return GinError(c, 400, "unknown service");
    if (*action != kDismiss) return GinError(c, 400, "unknown action for snapshot service");
    // The dismissal itself gives the count, so a repeated resolve gets 0 and a 404, with no audit
    // line.
    const std::size_t n = deps->dismiss();
    if (n == 0) return GinError(c, 404, "no pending mismatches for this service");
    deps->log->Info("security audit: restore mismatches resolved, service: {}, action: {}, count: {}",
                    std::string_view(*service), std::string_view(*action), n);
    c.JSON(200, json::object{{"resolved", n}});
  };
  return h;
}

}  // namespace tavix::api::snapshots::restore
