#include "internal/api/register.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "pellix/http/responses/responses.h"
#include "pellix/http/router/context.h"

namespace tavix::api {

namespace {

std::optional<model::Permission> PermissionOf(std::string_view label) {
  if (label == "perm:view") return model::kPermissionViewFiles;
  if (label == "perm:upload") return model::kPermissionUploadFiles;
  if (label == "perm:delete") return model::kPermissionDeleteFiles;
  if (label == "perm:members") return model::kPermissionEditDriveMembers;
  if (label == "perm:settings") return model::kPermissionEditDriveSettings;
  if (label == "perm:group-permissions") return model::kPermissionEditGroupPermissions;
  return std::nullopt;
}

bool IsCommonFilter(std::string_view label) {
  static constexpr std::string_view kCommon[] = {"manager", "owner", "pool-write", "not-acl-managed", "limit50",
                                                 "sharing-enabled"};
  return std::ranges::find(kCommon, label) != std::end(kCommon) || PermissionOf(label).has_value();
}

tree::Filter FilterOf(const Filters& f, std::string_view label) {
  if (label == "manager") return f.ManagerOnly();
  if (label == "owner") return f.OwnerOnly();
  if (label == "pool-write") return f.StorageFoundWriteDeny();
  if (label == "not-acl-managed") return f.ACLManagedDeny();
  if (label == "limit50") return f.ConcurrencyLimit("limit50", 50);
  if (label == "sharing-enabled") return f.SharingEnabled();
  if (auto p = PermissionOf(label)) return f.DrivePermission(std::string(label), *p);
  // A label that no family registers lets nothing through: such a row belongs to a family
  // that is not built (UnknownFilter refuses the start otherwise) and answers as its rows do.
  return {std::string(label), [](tree::Context& c) { GinError(c, 501, "not implemented"); }};
}

// Share-link guests carry no console user: their tokens and passwords are the checks.
bool IsGuestRoute(std::string_view path) { return path.starts_with("/api/v1/file-sharing/public/"); }
// The console's callbacks into the daemon.
bool IsConsoleCallback(std::string_view path) { return path == "/api/v2/alarms/actions/notify"; }

// A known path asked with a method it does not serve: 405, the methods it serves are in
// the "Allow" header the engine set.
void MethodNotAllowed(tree::Context& c) { GinError(c, 405, "method not allowed"); }

}  // namespace

std::shared_ptr<tree::Engine> NewTree(std::shared_ptr<const Filters> shared, const routes::Conditions& conditions,
                                      const Handlers& built, std::vector<tree::Filter> engine_filters) {
  auto e = std::make_shared<tree::Engine>();
  for (auto& f : engine_filters) e->Use(std::move(f));
  // The filters below point into `shared`; the not-found handler holds it for the engine.
  e->NoRoute([shared](tree::Context& c) { shared->NoRoute(c); });
  e->MethodNotAllowed(MethodNotAllowed);
  const Filters& filters = *shared;
  for (const auto& row : routes::TreeRows()) {
    if (!routes::Exists(row, conditions)) continue;
    std::vector<tree::Filter> chain;
    if (IsConsoleCallback(row.path)) {
      chain.push_back(filters.ConsoleCallback());
    } else if (!IsGuestRoute(row.path)) {
      chain.push_back(filters.RequireUser());
    }
    for (auto label : row.filters) {
      // A family may bring a filter of its own, keyed ("filter", label).
      if (auto it = built.find({"filter", std::string(label)}); it != built.end()) {
        chain.push_back({std::string(label), it->second});
      } else {
        chain.push_back(FilterOf(filters, label));
      }
    }
    // The drive gate comes after the row's filters, so that a caller without the row's
    // right never learns whether its drive is locked.
    if (auto naming = DriveNamingOf(row)) {
      const bool asked_roles = std::ranges::any_of(row.filters, [](std::string_view l) { return l.starts_with("perm:"); });
      const bool role = !asked_roles && !naming->handler_asks_rights;
      chain.push_back(filters.DriveGateFilter(std::move(*naming), role));
    }
    tree::HandlerFunc handler;
    if (auto it = built.find({std::string(row.family), std::string(row.handler)}); it != built.end()) {
      handler = it->second;
    } else {
      handler = [](tree::Context& c) { GinError(c, 501, "not implemented"); };
    }
    e->AddRoute(row.method, std::string(row.path), chain, std::move(handler));
  }
  return e;
}

bool RequireLegacyUser(pellix::http::router::Context& c) {
  if (HasResolvedUser(c.Req)) return true;
  pellix::http::responses::BaseResponse body;
  body.type = std::string(pellix::http::responses::kSingle);
  body.err = pellix::http::responses::NewError("invalid auth user ID");
  c.JSON(403, std::move(body));
  return false;
}

namespace {

// The legacy envelope of a gate's refusal.
void AnswerLegacy(pellix::http::router::Context& c, const GateRefusal& f) {
  pellix::http::responses::BaseResponse body;
  body.type = std::string(pellix::http::responses::kSingle);
  std::optional<boost::json::object> meta;
  if (!f.code.empty()) meta = boost::json::object{{"code", f.code}};
  body.err = pellix::http::responses::Error{f.msg, {}, std::move(meta)};
  c.JSON(f.status, std::move(body));
}

}  // namespace

bool PassLegacyDriveGate(pellix::http::router::Context& c, const DriveGate* gate, const DriveNaming& naming) {
  if (!gate) {
    // A drive row with no gate to ask is refused.
    c.InternalError(pellix::Error("no drive gate"));
    return false;
  }
  const auto& user = brevane::service::http::auth::tavos::UserRef(c.Req);
  GateCaller caller{user.UniqueID, user.IsOwner};
  GateRequest r{[&c](std::string_view name) {
                  auto it = c.Req.vars.find(std::string(name));
                  return it == c.Req.vars.end() ? std::string() : it->second;
                },
                &c.Req};
  auto refused = gate->CheckRow(c.Req.ctx, naming, caller, r, !naming.handler_asks_rights);
  if (!refused) {
    c.InternalError(refused.error());
    return false;
  }
  if (!*refused) return true;
  AnswerLegacy(c, **refused);
  return false;
}

std::vector<brevane::restful::API> GuardLegacyRows(std::vector<brevane::restful::API> apis,
                                                   std::shared_ptr<const DriveGate> gate) {
  struct Guard {
    std::optional<DriveNaming> drive;
  };
  std::map<std::tuple<std::string, std::string, bool>, Guard> guarded;
  for (const auto& row : routes::LegacyRows()) {
    if (routes::TakesCallerWithoutUser(row)) continue;
    guarded[{std::string(row.method), routes::LegacyPath(row), row.is_public}] = Guard{DriveNamingOf(row)};
  }
  for (auto& api : apis) {
    auto it = guarded.find({api.method, api.path, api.is_public});
    if (it == guarded.end()) continue;
    if (!it->second.drive) {
      api.handler = [next = std::move(api.handler)](pellix::http::router::Context& c) {
        if (RequireLegacyUser(c)) next(c);
      };
      continue;
    }
    api.handler = [next = std::move(api.handler), gate, naming = *it->second.drive](pellix::http::router::Context& c) {
      if (RequireLegacyUser(c) && PassLegacyDriveGate(c, gate.get(), naming)) next(c);
    };
  }
  return apis;
}

pellix::Status UnknownFilter(const routes::Conditions& conditions, const Handlers& built) {
  for (const auto& row : routes::TreeRows()) {
    if (!routes::Exists(row, conditions)) continue;
    if (!built.contains({std::string(row.family), std::string(row.handler)})) continue;
    // A row that asks a drive's file permissions reaches the drive's content: without its
    // drive text it would pass no lock.
    if (DriveNamingOf(row) == std::nullopt &&
        std::ranges::any_of(row.filters, [](std::string_view l) {
          return l == "perm:view" || l == "perm:upload" || l == "perm:delete";
        })) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInternal, fmt::format("route {} {} asks file permissions but names "
                                                                             "no drive for the drive gate",
                                                                             row.method, row.path)));
    }
    for (auto label : row.filters) {
      if (IsCommonFilter(label) || built.contains({"filter", std::string(label)})) continue;
      return pellix::Fail(pellix::Error(pellix::Kind::kInternal,
                                        fmt::format("route filter {:?} of {} {} is registered by no family", label,
                                                    row.method, row.path)));
    }
  }
  return pellix::Ok();
}

std::shared_ptr<pellix::http::router::H> UnbuiltLegacyRouter(const Handlers& built) {
  auto r = pellix::http::router::New("");
  auto api = r->SubRouter("/api");
  auto pub = r->SubRouter("/public/api");
  for (const auto& row : routes::LegacyRows()) {
    if (built.contains({std::string(row.family), std::string(row.handler)})) continue;
    pellix::http::router::HandlerFunc h = [needs_user = !routes::TakesCallerWithoutUser(row),
                                          console = row.path.starts_with("/tavcore/")](pellix::http::router::Context& c) {
      // The caller guards come first: a signed-in user on the daemon's rows, the
      // console itself on its own rows; public rows have their own checks.
      if (console && !IsConsoleRequest(c.Req)) return c.Forbidden();
      if (needs_user && !RequireLegacyUser(c)) return;
      pellix::http::responses::BaseResponse body;
      body.err = pellix::http::responses::Error{"Not Implemented", {}, std::nullopt};
      body.type = std::string(pellix::http::responses::kSingle);
      c.JSON(501, std::move(body));
    };
    auto& sub = row.is_public ? *pub : *api;
    std::string path = routes::LegacyPath(row);
    if (row.method == "GET") sub.GET(path, h);
    if (row.method == "HEAD") sub.HEAD(path, h);
    if (row.method == "POST") sub.POST(path, h);
    if (row.method == "PUT") sub.PUT(path, h);
    if (row.method == "PATCH") sub.PATCH(path, h);
    if (row.method == "DELETE") sub.DELETE(path, h);
  }
  return r;
}

pellix::http::Handler MountUnderAPI(std::shared_ptr<pellix::http::router::H> legacy, std::shared_ptr<tree::Engine> tree) {
  auto mux = legacy->Router();
  // A path of the legacy table asked with another method is a known path too.
  tree->OtherRoutes([mux](const pellix::http::Request& r) { return mux->MethodsFor(r); });
  return [legacy, mux, tree](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
    if (mux->TryServe(w, r)) return;
    tree->ServeHTTP(w, r);
  };
}

}  // namespace tavix::api
