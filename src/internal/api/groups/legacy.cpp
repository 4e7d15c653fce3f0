/*
 * Lists, creates, edits and deletes groups by direct SQL on groups and groups_users. LegacyRoutes
 * checks the dependencies once and binds the routes to one shared Legacy object, which keeps no
 * state per request. The writing handlers share one path: Manager admits the caller, the input is
 * checked, the database is changed, and ApplyPolicy runs for each user touched. That last step
 * must follow the write, because it works from the stored memberships. Manager and NameAllowed
 * answer the request themselves on refusal, so the handler just returns.
 */
#include "internal/api/groups/legacy.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/groups/answers.h"
#include "internal/api/groups/requests.h"
#include "internal/api/routes/routes.h"
#include "internal/model/group.h"
#include "internal/utils/lookups.h"
#include "pellix/http/router/context.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::groups {
namespace {

namespace json = boost::json;
namespace resp = pellix::http::responses;
using pellix::http::router::Context;
using model::Uuid;

const pellix::Sentinel kInvalidName{"invalid name", pellix::Kind::kInvalid};
const pellix::Sentinel kNameExists{"the name already exists", pellix::Kind::kConflict};

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// An empty string counts as blank too, since all_of holds for an empty range. The unsigned char
// parameter matters: isspace is undefined for negative values, which bytes of non-ASCII names can
// have.
bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Without members userIds stays unset and is sent as null; with an empty list it is set and sent
// as [].
json::value Detail(const Uuid& id, const std::string& name, const std::string& type,
                   const std::optional<std::vector<Uuid>>& members) {
  LegacyGroupAnswer a{.id = S(id), .name = name, .type = type, .userIds = {}};
  if (members) {
    a.userIds.value.emplace();
    for (const auto& m : *members) a.userIds.value->push_back(S(m));
  }
  return pellix::http::router::ToAnswer(a);
}

// The body of a create or edit: name and userIds, each optional at decoding.
struct Body {
  std::optional<std::string> name;
  // Absent and empty differ: on an edit, absent leaves the memberships alone and empty removes
  // them all.
  std::optional<std::vector<Uuid>> user_ids;
};

pellix::Result<Body> Decode(Context& c) {
  PX_ASSIGN_OR_RETURN(json::value v, c.ReadJSON());
  if (!v.is_object()) return pellix::Fail(pellix::Error(kInvalidRequestBody, "the body is no JSON object"));
  GroupReq req;
  try {
    ReadMembers(brevane::jsonwire::Reader(v), req);
  } catch (const std::exception& e) {
    return pellix::Fail(pellix::Error(kInvalidRequestBody, e.what()));
  }
  Body b;
  b.name = std::move(req.name);
  if (req.userIds) {
    std::vector<Uuid> out;
    std::set<Uuid> seen;
    // out keeps the order of first mention: bob, ann, bob becomes bob, ann. One bad id refuses the
    // whole list.
    for (const auto& e : *req.userIds) {
      auto id = tvorm::ParseUuid(e);
      if (!id) return pellix::Fail(pellix::Error(kInvalidRequestBody, "userIds holds a value that is no UUID"));
      // A member listed twice is one member.
      if (seen.insert(*id).second) out.push_back(*id);
    }
    b.user_ids = std::move(out);
  }
  return b;
}

class Legacy {
 public:
  explicit Legacy(std::shared_ptr<const LegacyDeps> d) : d_(std::move(d)) {}

  void GetGroups(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return;
    d_->log->Info("get groups by: {}", caller->unique_id);
    auto list = Groups(c.Req.ctx);
    if (!list) {
      d_->log->Error("get groups in db err: {}", list.error());
      return c.InternalError(list.error());
    }
    resp::Collection r;
    r.type = resp::kCollection;
    // The size must be read before the next line moves the list away.
    r.total = static_cast<std::uint32_t>(list->size());
    r.data = std::move(*list);
    c.JSON(200, std::move(r));
  }

  void CreateGroup(Context& c) const {
    if (!Manager(c)) return;
    auto body = Decode(c);
    if (!body) return c.BadRequest(body.error());
    if (!body->name || Blank(*body->name)) return c.BadRequest(pellix::Error(kInvalidRequestBody, "name is required"));
    d_->log->Info("create group: {}", *body->name);
    if (!NameAllowed(c, *body->name)) return;
    // The id is made here because the member rows and the answer need it as well as the group row.
    const Uuid id = tvorm::NewUuid();
    // One transaction for the group and its members: if the member insert fails, no half-filled
    // group stays behind.
    auto st = d_->db->WithTx(c.Req.ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
      PX_TRY(tx.Query("INSERT INTO groups (id, created_at, updated_at, name, type) VALUES ($1::uuid, now(), now(), $2, 'custom')",
                      S(id), *body->name));
      return InsertMembers(tx, id, body->user_ids);
    });
    if (!st) {
      TxFailure(c, st.error());
      return api::LogAnswered(*d_->log, c.Resp, "create group in db err: {}", st.error());
    }
    // Runs after the commit so that the new memberships are visible to it; without userIds the
    // loop has nothing to do.
    for (const auto& u : body->user_ids.value_or(std::vector<Uuid>{})) ApplyPolicy(c.Req.ctx, u);
    resp::BaseResponse r;
    r.type = std::string(resp::kSingle);
    r.data = Detail(id, *body->name, "custom", body->user_ids);
    c.JSON(201, std::move(r));
  }

  void EditGroup(Context& c) const {
    if (!Manager(c)) return;
    auto body = Decode(c);
    if (!body) return c.BadRequest(body.error());
    if (body->name && Blank(*body->name)) return c.BadRequest(pellix::Error(kInvalidRequestBody, "name is blank"));
    auto id = tvorm::ParseUuid(c.Req.vars["groupId"]);
    if (!id) return c.BadRequest(id.error());
    d_->log->Info("edit group: {}", S(*id));
    // This comes before the check for a missing name, so an edit of the managers group without one
    // is answered as forbidden, not as a bad request.
    if (*id == model::kManagerGroupID) {
      d_->log->Info("cannot edit manager group");
      return c.Forbidden();
    }
    // Every edit writes the name, so an edit without one is refused as an invalid name.
    if (!body->name) return c.BadRequest(pellix::Error(kInvalidName));
    if (!NameAllowed(c, *body->name)) return;
    // Read before the transaction, whose DELETE would otherwise hide the members being removed.
    auto current = Members(c.Req.ctx, *id);
    if (!current) {
      d_->log->Error("get current group users err: {}", current.error());
      return c.InternalError(current.error());
    }
    auto st = d_->db->WithTx(c.Req.ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
      PX_TRY(tx.Query("UPDATE groups SET name = $1, updated_at = now() WHERE id = $2::uuid", *body->name, S(*id)));
      // Without userIds only the name changes. With it the members are replaced as a whole, not
      // merged.
      if (!body->user_ids) return pellix::Ok();
      PX_TRY(tx.Query("DELETE FROM groups_users WHERE group_id = $1::uuid", S(*id)));
      return InsertMembers(tx, *id, body->user_ids);
    });
    if (!st) {
      TxFailure(c, st.error());
      return api::LogAnswered(*d_->log, c.Resp, "update group in db err: {}", st.error());
    }
    // Former and new members together, each once: ann replaced by bob gives ann and bob, since ann
    // may lose a profile and bob gain one. With only a new name, the current members are still
    // recomputed.
    std::set<Uuid> affected(current->begin(), current->end());
    if (body->user_ids) affected.insert(body->user_ids->begin(), body->user_ids->end());
    for (const auto& u : affected) ApplyPolicy(c.Req.ctx, u);
    c.JSON(200, json::value(nullptr));
  }

  void DeleteGroup(Context& c) const {
    if (!Manager(c)) return;
    auto id = tvorm::ParseUuid(c.Req.vars["groupId"]);
    if (!id) return c.BadRequest(id.error());
    d_->log->Info("delete group: {}", S(*id));
    if (*id == model::kManagerGroupID) {
      d_->log->Info("cannot delete default group");
      return c.Forbidden();
    }
    auto found = d_->db->QueryRow(c.Req.ctx, "SELECT id FROM groups WHERE id = $1::uuid", S(*id));
    std::optional<std::vector<Uuid>> members;
    if (found && *found) {
      // The members are collected while their rows still exist, because deleting the group removes
      // them.
      auto m = Members(c.Req.ctx, *id);
      if (!m) {
        // A failed read of the members is carried in found, so the block below answers it along
        // with a failed lookup. Past that block members is therefore set, which the loop at the
        // end relies on.
        found = pellix::Fail(std::move(m).error());
      } else {
        members = std::move(*m);
      }
    }
    if (!found || !*found) {
      const pellix::Error err = found ? pellix::Error(pellix::database::kResourceNotFound) : found.error();
      // A group that is not there is the caller's mistake; a failed lookup is ours.
      if (found) {
        d_->log->Info("get group in db err: {}", err);
      } else {
        d_->log->Error("get group in db err: {}", err);
      }
      return c.NotFound(err.message());
    }
    // The memberships and storage-profile links go with the row (cascading keys).
    if (auto del = d_->db->Query(c.Req.ctx, "DELETE FROM groups WHERE id = $1::uuid", S(*id)); !del) {
      d_->log->Error("delete group in db err: {}", del.error());
      return c.InternalError(del.error());
    }
    for (const auto& u : *members) ApplyPolicy(c.Req.ctx, u);
    c.JSON(200, json::value(nullptr));
  }

 private:
  // The caller, who must be a manager; false after answering.
  bool Manager(Context& c) const {
    auto caller = ParseAuthUser(c);
    if (!caller) return false;
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, caller->unique_id);
    if (!manager) {
      d_->log->Error("check manager in db err: {}", manager.error());
      c.InternalError(manager.error());
      return false;
    }
    if (!*manager) {
      c.Forbidden();
      return false;
    }
    return true;
  }

  bool NameAllowed(Context& c, const std::string& name) const {
    if (!d_->checkers) return true;
    auto checker = d_->checkers->Get(strchecker::kGroupName);
    // A checker that cannot be had or cannot run is an internal error; only a name it really
    // turned down is a bad request.
    if (!checker) {
      c.InternalError(checker.error());
      return false;
    }
    auto ok = (*checker)->Check(name);
    if (!ok) {
      c.InternalError(ok.error());
      return false;
    }
    if (!*ok) {
      c.BadRequest(pellix::Error(kInvalidName));
      return false;
    }
    return true;
  }

  void TxFailure(Context& c, const pellix::Error& err) const {
    // 23505 is PostgreSQL's code for a unique violation. Any such violation in the transaction is
    // answered as a taken name.
    if (pellix::database::SqlState(err) == "23505") return c.BadRequest(pellix::Error(kNameExists));
    c.InternalError(err);
  }

  static pellix::Status InsertMembers(pellix::database::Tx& tx, const Uuid& group,
                                      const std::optional<std::vector<Uuid>>& members) {
    if (!members || members->empty()) return pellix::Ok();
    std::vector<std::string> ids;
    for (const auto& u : *members) ids.push_back(S(u));
    // unnest turns the array into rows, so two ids become two memberships in one statement. now()
    // is the transaction's start time, so they share one created_at.
    PX_TRY(tx.Query("INSERT INTO groups_users (group_id, user_id, created_at, updated_at) "
                    "SELECT $1::uuid, u, now(), now() FROM unnest($2::uuid[]) AS u",
                    S(group), ids));
    return pellix::Ok();
  }

  pellix::Result<std::vector<Uuid>> Members(const pellix::Context& ctx, const Uuid& group) const {
    PX_ASSIGN_OR_RETURN(auto rows, d_->db->Query(ctx, "SELECT user_id::text FROM groups_users WHERE group_id = $1::uuid", S(group)));
    std::vector<Uuid> out;
    for (const auto& r : rows) {
      PX_ASSIGN_OR_RETURN(Uuid id, tvorm::ParseUuid(r[0].Text()));
      out.push_back(id);
    }
    return out;
  }

  pellix::Result<json::array> Groups(const pellix::Context& ctx) const {
    PX_ASSIGN_OR_RETURN(auto rows, d_->db->Query(ctx, "SELECT id::text, name, type FROM groups ORDER BY created_at, id"));
    // Members added together have the same created_at, so user_id settles their order.
    PX_ASSIGN_OR_RETURN(auto links, d_->db->Query(ctx, "SELECT group_id::text, user_id::text FROM groups_users ORDER BY created_at, user_id"));
    // Keyed by the id's text form, which both queries select, so the lists can be joined here
    // without a query per group.
    std::map<std::string, std::vector<Uuid>> members;
    for (const auto& l : links) {
      PX_ASSIGN_OR_RETURN(Uuid u, tvorm::ParseUuid(l[1].Text()));
      members[std::string(l[0].Text())].push_back(u);
    }
    json::array out;
    for (const auto& r : rows) {
      PX_ASSIGN_OR_RETURN(Uuid id, tvorm::ParseUuid(r[0].Text()));
      // operator[] gives a group without links an empty list, so userIds is [] here, where a
      // create without userIds answers null.
      out.push_back(Detail(id, std::string(r[1].Text()), std::string(r[2].Text()), members[std::string(r[0].Text())]));
    }
    return out;
  }

  // Recomputes the user's storage profile from the stored memberships and applies it;
  // failures are logged, the change stands.
  void ApplyPolicy(const pellix::Context& ctx, const Uuid& id) const {
    // A failure from here on ends in a log line, since the callers have already committed and go
    // on to answer success.
    auto conn = d_->db->Acquire(ctx);
    if (!conn) {
      d_->log->Error("get user {} in db err: {}", S(id), conn.error());
      return;
    }
    auto user = tvorm::First(*conn, model::UserTable(), "WHERE id = $1", id);
    if (!user) {
      d_->log->Error("get user {} in db err: {}", S(id), user.error());
      return;
    }
    user->CalcBestPolicy(*d_->log, *conn);
    if (!d_->policy_targets) return;
    if (auto st = user->ApplyNewPolicy(*conn, d_->policy_targets(ctx)); !st) {
      d_->log->Error("apply user {} new policy err: {}", user->username, st.error());
    }
  }

  std::shared_ptr<const LegacyDeps> d_;
};

std::string PathOf(std::string_view handler) {
  // The group handlers are listed in the route table under the family users. A name with no row
  // gives an empty path.
  for (const auto& row : routes::LegacyRows()) {
    if (row.family == "users" && row.handler == handler) return routes::LegacyPath(row);
  }
  return {};
}

}  // namespace

std::vector<brevane::restful::API> LegacyRoutes(std::shared_ptr<const LegacyDeps> deps) {
  pellix::MustHave(deps->Check());
  auto api = std::make_shared<const Legacy>(std::move(deps));
  // Each lambda holds its own reference to the Legacy object, which therefore lives as long as the
  // routes do.
  return {
      {"GET", PathOf("getGroups"), [api](Context& c) { api->GetGroups(c); }, false},
      {"POST", PathOf("createGroup"), [api](Context& c) { api->CreateGroup(c); }, false},
      {"PATCH", PathOf("editGroup"), [api](Context& c) { api->EditGroup(c); }, false},
      {"DELETE", PathOf("deleteGroup"), [api](Context& c) { api->DeleteGroup(c); }, false},
  };
}

}  // namespace tavix::api::groups
