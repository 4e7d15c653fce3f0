// How many snapshot deletions are still pending, per drive the caller may see.
#include "internal/api/failures.h"
#include "internal/api/errors.h"
#include "internal/api/snapshots/checks.h"
#include "internal/api/snapshots/resources/resources.h"
#include "pellix/http/responses/responses.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::snapshots::resources {

namespace resp = pellix::http::responses;
using pellix::http::router::Context;

namespace {

// Works in two steps: the names still queued, then the tracker's counts of them for this caller.
// The first failure is answered and ends the request. Unlike the listing and the restoration, it
// never asks storage_ready.
void GetDeletion(Context& c, const Deps& d) {
  auto caller = api::ParseAuthUser(c);
  if (!caller) return;
  const std::string user_id = tvorm::ToString(caller->id);
  d.log->Info("get snapshot deletion, userID: {}", user_id);
  // An absent member becomes a kUnavailable error, so absence and a failed read share the branch
  // below.
  auto pending = d.pending_deletions
                     ? d.pending_deletions()
                     : pellix::Result<std::vector<std::string>>(
                           pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no deferred-deletion cleaner")));
  if (!pending) {
    // Answer first, then log: LogAnswered is handed the response.
    SendSnapshotError(c, pending.error());
    return api::LogAnswered(*d.log, c.Resp, "getDeletion: failed to get snapshot deletion: {}", pending.error());
  }
  auto deletion = d.deletions ? d.deletions->GetSnapshotDeletion(c.Req.ctx, *pending, user_id)
                              : pellix::Result<model::SnapshotDeletion>(
                                    pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no deletion tracker")));
  if (!deletion) {
    SendSnapshotError(c, deletion.error());
    return api::LogAnswered(*d.log, c.Resp, "failed to get snapshot deletion: {}", deletion.error());
  }
  auto detail = deletion->ToDetail();
  if (!detail) return SendSnapshotError(c, detail.error());
  c.JSON(200, resp::BaseResponse(resp::NewSingleArbitraryResponse(std::move(*detail))));
}

}  // namespace

std::vector<NamedRoute> DeletionRoutes(std::shared_ptr<const Deps> deps) {
  // Required members are checked once, while the routes are built, not at each request.
  pellix::MustHave(deps->Check());
  // The handler holds its own shared pointer, so Deps lives as long as the route does.
  return {{"getDeletion", {"GET", "/v1/snapshot-deletion", [deps](Context& c) { GetDeletion(c, *deps); }, false}}};
}

std::vector<NamedRoute> Routes(std::shared_ptr<const Deps> deps) {
  // Resource routes come first: getResources, restoreResource, then getDeletion. Both builders get
  // the same Deps.
  auto out = ResourceRoutes(deps);
  for (auto& r : DeletionRoutes(deps)) out.push_back(std::move(r));
  return out;
}

}  // namespace tavix::api::snapshots::resources
