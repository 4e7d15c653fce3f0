// Builds the daemon's router from the route table: every row that exists under the
// conditions, with its caller guard (signed-in user, share-link guest, or console
// callback), its filters in the table's order, and its family's handler, or 501 while
// the family is not built. Also the legacy rows of families not built, for the
// framework's router, answering 501 in the legacy envelope, and the one caller check in
// front of every legacy row.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "brevane/pkg/restful/restful.h"
#include "pellix/http/router/router.h"
#include "internal/api/filters.h"
#include "internal/api/gate.h"
#include "internal/api/routes/routes.h"
#include "internal/api/tree/tree.h"

namespace tavix::api {

// Handlers of the built families, keyed by (family, handler) of the route table.
using Handlers = std::map<std::pair<std::string, std::string>, tree::HandlerFunc>;

// A fresh engine with `engine_filters` first on every route, the not-found answer, and
// every row of the table. The engine keeps `filters` alive.
std::shared_ptr<tree::Engine> NewTree(std::shared_ptr<const Filters> filters, const routes::Conditions& conditions,
                                      const Handlers& built, std::vector<tree::Filter> engine_filters = {});

// The caller check of the legacy rows that need a console user: a request whose
// "X-UserId" is missing, no UUID or no console user (HasResolvedUser) is answered 403
// "invalid auth user ID" in the legacy envelope and false is returned; the handler does
// not run.
bool RequireLegacyUser(pellix::http::router::Context& c);

// The routes handed to the framework's router with RequireLegacyUser in front of every
// one that is a legacy row outside routes::LegacyRowsWithoutUser(), and the drive gate
// after it on every row with a drive text; routes that are no legacy row pass as they
// are. Without a gate the drive rows refuse every request.
std::vector<brevane::restful::API> GuardLegacyRows(std::vector<brevane::restful::API> apis,
                                                   std::shared_ptr<const DriveGate> gate);
// The drive gate of one legacy row: true when the request may go on; otherwise it has
// answered (in the legacy envelope).
bool PassLegacyDriveGate(pellix::http::router::Context& c, const DriveGate* gate, const DriveNaming& naming);
// Refuses a table whose built rows name a filter label that neither the common filters nor
// any family (key ("filter", label)) provide, naming the label; rows of families that are
// not built answer 501 whatever their filters.
[[nodiscard]] pellix::Status UnknownFilter(const routes::Conditions& conditions, const Handlers& built);

// The legacy rows whose (family, handler) is not in `built`, on a router of their own,
// each answering 501 in the legacy envelope behind its caller guard.
std::shared_ptr<pellix::http::router::H> UnbuiltLegacyRouter(const Handlers& built);

// What the daemon mounts under "/api": a legacy row not built yet answers before the
// daemon's router (a legacy row wins when method and path are equal); the rows that
// families register on the framework's router come before the mount and win over both.
pellix::http::Handler MountUnderAPI(std::shared_ptr<pellix::http::router::H> legacy, std::shared_ptr<tree::Engine> tree);

}  // namespace tavix::api
