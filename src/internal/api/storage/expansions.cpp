// The expansion enclosures row of a ZFS console: `GET /api/v2/expansions/info` answers what
// the storage service knows of each enclosure, in its order.

#include <boost/json.hpp>

#include "internal/api/errors.h"
#include "internal/api/storage/pools.h"

namespace tavix::api::storage {

namespace {

ExpansionInfoAnswer ExpansionOf(const pkg::storage::ExpansionInfo& e) {
  // The layout's slot count and slot-id list stay inside the daemon.
  ExpansionInfoAnswer a{.isPresent = e.is_present,
                        .index = e.index,
                        .status = e.status,
                        .connectionState = e.connection_state,
                        .deviceLayout = {.version = e.device_layout.version, .data = {}}};
  for (const auto& row : e.device_layout.data) {
    auto& slots = a.deviceLayout.data.emplace_back();
    for (const auto& s : row) slots.push_back({.slotId = s.slot_id, .type = s.type});
  }
  return a;
}

}  // namespace

api::Handlers ExpansionHandlers(std::shared_ptr<const PoolDeps> deps) {
  api::Handlers out;
  out[{"expansion", "getExpansionsInfo"}] = [d = std::move(deps)](tree::Context& c) {
    const Aborter abort(d->log);
    auto got = d->storage ? d->storage->GetExpansionInfos()
                          : pellix::Result<std::vector<pkg::storage::ExpansionInfo>>(
                                pellix::Fail(pellix::Error("no storage service")));
    if (!got) {
      d->log->Error("failed to get expansions info: {}", got.error());
      return abort.AbortWithInternalError(c, 500, "failed to get expansions info", &got.error());
    }
    ExpansionsAnswer out;
    for (const auto& e : *got) out.expansions.push_back(ExpansionOf(e));
    c.JSON(200, pellix::http::router::ToAnswer(out));
  };
  return out;
}

}  // namespace tavix::api::storage
