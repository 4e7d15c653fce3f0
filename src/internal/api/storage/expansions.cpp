// The expansion enclosures row of a ZFS console: `GET /api/v2/expansions/info` answers what
// the storage service knows of each enclosure, in its order.

#include <boost/json.hpp>

#include "internal/api/errors.h"
#include "internal/api/storage/pools.h"

namespace tavix::api::storage {

namespace json = boost::json;

namespace {

json::object ExpansionJSON(const pkg::storage::ExpansionInfo& e) {
  json::array rows;
  for (const auto& row : e.device_layout.data) {
    json::array slots;
    for (const auto& s : row) slots.push_back(json::object{{"slotId", s.slot_id}, {"type", s.type}});
    rows.push_back(std::move(slots));
  }
  // The layout's slot count and slot-id list stay inside the daemon.
  return json::object{{"isPresent", e.is_present},
                      {"index", e.index},
                      {"status", e.status},
                      {"connectionState", e.connection_state},
                      {"deviceLayout", json::object{{"version", e.device_layout.version}, {"data", std::move(rows)}}}};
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
    json::array expansions;
    for (const auto& e : *got) expansions.push_back(ExpansionJSON(e));
    c.JSON(200, json::object{{"expansions", std::move(expansions)}});
  };
  return out;
}

}  // namespace tavix::api::storage
