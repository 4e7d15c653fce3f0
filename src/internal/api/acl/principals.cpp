// The routes of one user's or group's entries across the ACL-managed drives: GET lists
// them per drive, PUT replaces the principal's complete set (drives not named lose its
// entries), PATCH adds, updates or removes them drive by drive; writes answer the jobs
// they started.
#include <map>

#include <boost/json.hpp>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/api/acl/acl.h"
#include "internal/api/acl/answers.h"
#include "internal/api/acl/payload.h"
#include "internal/api/failures.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::acl {
namespace {

namespace json = boost::json;
namespace core = tavix::acl;

PrincipalDriveACLAnswer EntryJSON(const core::DriveACLEntry& e) {
  PrincipalDriveACLAnswer o;
  o.driveId = tvorm::ToString(e.drive_id);
  o.driveName = e.drive_name;
  // Set only when the service has an effective mask for the drive, so that a mask it does not have
  // is not answered as one that grants nothing.
  if (e.has_effective) o.effectivePermissions = MaskAnswerOf(e.effective.bits);
  for (const auto& a : e.aces) {
    ACLEntryAnswer ace{.principal = PrincipalAnswerOf(a.principal),
                       .type = a.type == ntacl::kAccessDenied ? "deny" : "allow",
                       .mask = MaskAnswerOf(a.mask.bits),
                       .inherited = false};
    // 0x0F keeps the four inheritance flags: 0x13 still has 0x03 and gets flags, while 0x10, the
    // inherited flag alone, leaves them unset.
    if (a.flags.bits & 0x0F) ace.flags = FlagsAnswerOf(a.flags.bits);
    o.aces.push_back(std::move(ace));
  }
  return o;
}

json::value JobsJSON(const std::vector<core::DriveJobRef>& refs) {
  PrincipalDriveJobsAnswer out;
  for (const auto& r : refs) {
    out.driveAcls.push_back({tvorm::ToString(r.drive_id), r.drive_name, tvorm::ToString(r.job_id)});
  }
  return pellix::http::router::ToAnswer(out);
}

// Serves the three routes of one principal kind; kind_ selects the user or group call of the
// service and param_ is the route parameter with the id. PUT and PATCH turn the whole body into
// service input before the one call that writes, so a bad item anywhere refuses the request before
// that call. Convert and Hook are shared by both. No member changes after construction, so one
// instance can serve many requests.
class Principals {
 public:
  // f_ is bound through d_, not through the moved-from d, which needs d_ to be declared before f_:
  // members are initialised in the order of declaration.
  Principals(std::shared_ptr<const Deps> d, std::string kind, std::string param)
      : d_(std::move(d)), f_(*d_->filters), kind_(std::move(kind)), param_(std::move(param)) {}

  void Get(tree::Context& c) const {
    const std::string id = c.Param(param_);
    auto entries = kind_ == core::kKindUser ? d_->svc->UserDriveACLs(c.Req.ctx, id) : d_->svc->GroupDriveACLs(c.Req.ctx, id);
    if (!entries) return AbortWithACLError(c, f_, entries.error());
    PrincipalDriveACLsAnswer out;
    for (const auto& e : *entries) out.driveAcls.push_back(EntryJSON(e));
    c.JSON(200, pellix::http::router::ToAnswer(out));
  }

  void Put(tree::Context& c) const {
    const std::string id = c.Param(param_);
    auto body = tree::ReadJSONBody(c, 1 << 20);
    // An unreadable body, one that is no object and one without driveAcls all end as null here. An
    // empty list does pass, and stands for a principal with no entries on the managed drives.
    const json::value* items = body && body->is_object() ? body->as_object().if_contains("driveAcls") : nullptr;
    // The list is the principal's complete set: a body without it never wipes the
    // principal's entries from every drive.
    if (items == nullptr || !items->is_array()) return f_.AbortWithError(c, 400, "bind body failed", nullptr);
    Replace(c, id, items->as_array());
  }

  void Patch(tree::Context& c) const {
    const std::string id = c.Param(param_);
    auto body = tree::ReadJSONBody(c, 1 << 20);
    if (!body || !body->is_object()) return BadRequest(c, "invalid request body");
    auto patches = ParsePatch(c.Req.ctx, id, body->as_object());
    if (!patches) return AbortWithACLError(c, f_, patches.error());
    auto refs = kind_ == core::kKindUser
                    ? d_->svc->PatchUserDriveACLs(c.Req.ctx, id, *patches, Actor(c), Hook(c, id, *patches))
                    : d_->svc->PatchGroupDriveACLs(c.Req.ctx, id, *patches, Actor(c), Hook(c, id, *patches));
    if (!refs) return AbortWithACLError(c, f_, refs.error());
    c.JSON(202, JobsJSON(*refs));
  }

 private:
  void BadRequest(tree::Context& c, std::string msg) const {
    f_.AbortWithErrorCode(c, 400, "ACL_BAD_REQUEST", std::move(msg), nullptr);
  }

  static core::Uuid Actor(tree::Context& c) {
    auto id = tvorm::ParseUuid(brevane::service::http::auth::tavos::UserOf(c.Req).UniqueID);
    return id ? *id : core::Uuid{};
  }

  // Each drive whose root entries were written records them as a permission activity of
  // its root (the principal's entries as written there; none for a removal).
  template <typename Item>
  std::vector<core::WriteOption> Hook(tree::Context& c, const std::string& id, const std::vector<Item>& written) const {
    // Keyed by drive, because a PATCH may name one drive several times: an add and an update of
    // the same drive put their entries together under one key. The entries are worked out now,
    // while the request's context is at hand.
    std::map<std::string, PermissionActivity> changes;
    if (d_->activity) {
      for (const auto& it : written) {
        auto& change = changes[tvorm::ToString(it.drive_id)];
        auto entries = ActivityEntries(c.Req.ctx, *d_->svc, it.aces);
        change.entries.insert(change.entries.end(), entries.begin(), entries.end());
      }
    }
    // The callback holds its own values, with no reference to c or to this, so it does not depend
    // on the request or the handler still being there when it runs.
    return {core::OnSucceeded([log = d_->log, kind = kind_, id, by = tvorm::ToString(Actor(c)), report = d_->activity,
                               changes = std::move(changes)](const core::Ref& r) {
      log->Info("acl: {} {} permissions set on drive {} by {}", kind, id, tvorm::ToString(r.drive_id), by);
      if (!report) return;
      // A drive can be missing here: a PUT also clears drives it does not name, and those are
      // reported with an empty activity. find is needed because changes is const inside the
      // lambda.
      auto it = changes.find(tvorm::ToString(r.drive_id));
      report(by, r, it == changes.end() ? PermissionActivity{} : it->second);
    })};
  }

  // The entries of a user or group row ({"type", "mask", "flags"}) as written for it.
  pellix::Result<std::vector<ntacl::ACE>> Convert(const pellix::Context& ctx, const std::string& id,
                                                  const json::value* aces) const {
    // Missing or null aces leave rows empty and give an empty set of entries, which in a PUT
    // clears that drive; PATCH has refused such an item before it comes here.
    json::array rows;
    if (aces != nullptr && !aces->is_null()) {
      if (!aces->is_array()) return pellix::Fail(core::NewError(core::kBadRequest, "aces must be a list"));
      for (const auto& a : aces->as_array()) {
        if (!a.is_object()) return pellix::Fail(core::NewError(core::kBadRequest, "invalid ace"));
        json::object row = a.as_object();
        // The principal is set over whatever the client sent, so a row cannot reach another user
        // or group than the route's. remove goes too, since this form of a row has no removal.
        row["principal"] = json::object{{"kind", kind_}, {"id", id}};
        row.erase("remove");
        rows.push_back(std::move(row));
      }
    }
    PX_ASSIGN_OR_RETURN(auto parsed, ParseACEWrites(json::value(std::move(rows))));
    return ConvertACLACEs(ctx, *d_->svc, parsed, d_->log);
  }

  void Replace(tree::Context& c, const std::string& id, const json::array& items) const {
    // This pass skips items without a driveId string and leaves them to the loop below. The pool
    // check thus comes first: a request that fails it and also has a malformed item answers 403,
    // not 400.
    std::vector<std::string> ids;
    for (const auto& it : items) {
      const json::value* drive = it.is_object() ? it.as_object().if_contains("driveId") : nullptr;
      if (drive != nullptr && drive->is_string()) ids.emplace_back(drive->as_string());
    }
    if (f_.CheckSharedDrivesOnFoundPoolByIDs(c.Req.ctx, ids)) {
      return f_.AbortWithErrorCode(c, 403, "E_POOL_READ_ONLY", "Forbidden", nullptr);
    }
    std::vector<core::DriveACEsInput> inputs;
    for (const auto& it : items) {
      if (!it.is_object()) return f_.AbortWithError(c, 400, "bind body failed", nullptr);
      const json::value* drive = it.as_object().if_contains("driveId");
      const std::string text = drive != nullptr && drive->is_string() ? std::string(drive->as_string()) : "";
      auto parsed = tvorm::ParseUuid(text);
      if (!parsed) return BadRequest(c, fmt::format("invalid driveId {:?}", text));
      auto aces = Convert(c.Req.ctx, id, it.as_object().if_contains("aces"));
      if (!aces) return AbortWithACLError(c, f_, aces.error());
      inputs.push_back(core::DriveACEsInput{*parsed, std::move(*aces)});
    }
    auto refs = kind_ == core::kKindUser
                    ? d_->svc->ReplaceUserDriveACLs(c.Req.ctx, id, inputs, Actor(c), Hook(c, id, inputs))
                    : d_->svc->ReplaceGroupDriveACLs(c.Req.ctx, id, inputs, Actor(c), Hook(c, id, inputs));
    if (!refs) return AbortWithACLError(c, f_, refs.error());
    c.JSON(202, JobsJSON(*refs));
  }

  // A row of update or remove names one of this principal's SIDs.
  pellix::Status CheckPatchSID(const pellix::Context& ctx, const json::object& principal,
                               const std::vector<ntacl::SID>& mine) const {
    auto text = [&](std::string_view key) -> std::string {
      const json::value* v = principal.if_contains(key);
      return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
    };
    const std::string sid_text = text("sid");
    if (!text("id").empty() || sid_text.empty()) {
      return pellix::Fail(core::NewError(core::kBadRequest, "update and remove principal must be an existing row by sid"));
    }
    auto sid = ntacl::ParseSID(sid_text);
    if (!sid) return pellix::Fail(core::NewError(core::kBadRequest, fmt::format("invalid principal.sid {:?}", sid_text)));
    auto cls = d_->svc->ClassifySIDForWrite(ctx, *sid);
    if (!cls) {
      // The cause goes to the log and the client gets a general message, because a failed lookup
      // says nothing about whether the SID was right.
      d_->log->Error("acl: classify principal.sid {} for patch: {}", sid_text, cls.error());
      return pellix::Fail(core::NewError(core::kInternal, "permission backend temporarily unavailable"));
    }
    if (cls->cls != core::SIDWriteClass::kManaged) {
      return pellix::Fail(core::NewError(core::kBadRequest, fmt::format("principal.sid {} is not a Drive user or group", sid_text)));
    }
    // Being managed is not enough: another user's SID is managed too, and this comparison is what
    // keeps the patch to the principal of the route.
    for (const auto& s : mine) {
      if (s == *sid) return pellix::Ok();
    }
    return pellix::Fail(
        core::NewError(core::kBadRequest, fmt::format("principal.sid {} does not belong to this principal", sid_text)));
  }

  pellix::Result<std::vector<core::DriveACEsPatch>> ParsePatch(const pellix::Context& ctx, const std::string& id,
                                                               const json::object& body) const {
    // Missing and null both mean no items, so a client may send one of the three lists alone;
    // another type is an error, not an empty list.
    auto list = [&](std::string_view key) -> pellix::Result<json::array> {
      const json::value* v = body.if_contains(key);
      if (v == nullptr || v->is_null()) return json::array();
      if (!v->is_array()) return pellix::Fail(core::NewError(core::kBadRequest, "invalid request body"));
      return v->as_array();
    };
    PX_ASSIGN_OR_RETURN(auto add, list("add"));
    PX_ASSIGN_OR_RETURN(auto update, list("update"));
    PX_ASSIGN_OR_RETURN(auto remove, list("remove"));
    if (add.empty() && update.empty() && remove.empty()) {
      return pellix::Fail(core::NewError(core::kBadRequest, "at least one of add, update, remove is required"));
    }
    std::vector<ntacl::SID> mine;
    if (!update.empty() || !remove.empty()) {
      // The SIDs are looked up once for the request, and not for a patch of adds alone, which
      // names its principal by kind and id.
      PX_ASSIGN_OR_RETURN(mine, d_->svc->ToSIDs(ctx, kind_, id));
    }
    std::vector<core::DriveACEsPatch> out;
    auto each = [&](const json::array& items, std::string_view op) -> pellix::Status {
      for (const auto& it : items) {
        if (!it.is_object()) return pellix::Fail(core::NewError(core::kBadRequest, "invalid request body"));
        const json::object& o = it.as_object();
        const json::value* drive = o.if_contains("driveId");
        const std::string text = drive != nullptr && drive->is_string() ? std::string(drive->as_string()) : "";
        auto drive_id = tvorm::ParseUuid(text);
        if (!drive_id) return pellix::Fail(core::NewError(core::kBadRequest, fmt::format("invalid driveId {:?}", text)));
        static const json::object kEmpty;
        const json::value* p = o.if_contains("principal");
        // The reference needs an object that outlives this statement, hence the static. A missing
        // principal then reads as one without keys, which both branches below refuse.
        const json::object& principal = p != nullptr && p->is_object() ? p->as_object() : kEmpty;
        const json::value* aces = o.if_contains("aces");
        const bool has_aces = aces != nullptr && aces->is_array() && !aces->as_array().empty();
        core::DriveACEsPatch patch{.drive_id = *drive_id};
        if (op == "add") {
          auto field = [&](std::string_view key) -> std::string {
            const json::value* v = principal.if_contains(key);
            return v != nullptr && v->is_string() ? std::string(v->as_string()) : "";
          };
          // Both ids are compared as parsed values, not as text, and a route id that is no UUID
          // refuses the add as well.
          auto pid = tvorm::ParseUuid(field("id"));
          auto own = tvorm::ParseUuid(id);
          if (!field("sid").empty() || field("kind") != kind_ || !pid || !own || *pid != *own) {
            return pellix::Fail(core::NewError(core::kBadRequest, fmt::format("add principal must be this {} by kind and id", kind_)));
          }
        } else {
          PX_TRY(CheckPatchSID(ctx, principal, mine));
        }
        if (op == "remove") {
          if (has_aces) return pellix::Fail(core::NewError(core::kBadRequest, fmt::format("remove on drive {} takes no aces", text)));
        } else {
          // A remove goes out as a patch with empty aces, and an add with an empty list would look
          // just the same. Refusing it keeps add and update from clearing a drive by accident.
          if (!has_aces) {
            return pellix::Fail(core::NewError(
                core::kBadRequest, fmt::format("{} on drive {} requires aces; use remove to clear", op, text)));
          }
          // The SID served to check the principal; the entries are written by kind and id. An
          // update naming a user's account SID therefore covers the shadow account too.
          PX_ASSIGN_OR_RETURN(patch.aces, Convert(ctx, id, aces));
          patch.require_existing = op == "update";
        }
        out.push_back(std::move(patch));
      }
      return pellix::Ok();
    };
    // Patches keep this order in the output whatever the order of keys in the body. The first bad
    // item ends the reading, so a bad add is reported before a bad remove.
    PX_TRY(each(add, "add"));
    PX_TRY(each(update, "update"));
    PX_TRY(each(remove, "remove"));
    return out;
  }

  std::shared_ptr<const Deps> d_;
  const Filters& f_;
  const std::string kind_;
  const std::string param_;
};

}  // namespace

api::Handlers PrincipalHandlers(std::shared_ptr<const Deps> deps) {
  // Has to come before the constructors below, which dereference filters.
  pellix::MustHave(deps->Check());
  auto users = std::make_shared<const Principals>(deps, std::string(core::kKindUser), "userId");
  auto groups = std::make_shared<const Principals>(deps, std::string(core::kKindGroup), "groupId");
  // Each lambda holds its own shared_ptr copy, so the two Principals live as long as the handlers
  // that use them.
  return {
      {{"users", "getV2UserDriveACLs"}, [users](tree::Context& c) { users->Get(c); }},
      {{"users", "putV2UserDriveACLs"}, [users](tree::Context& c) { users->Put(c); }},
      {{"users", "patchV2UserDriveACLs"}, [users](tree::Context& c) { users->Patch(c); }},
      {{"groups", "getGroupDriveACLs"}, [groups](tree::Context& c) { groups->Get(c); }},
      {{"groups", "putGroupDriveACLs"}, [groups](tree::Context& c) { groups->Put(c); }},
      {{"groups", "patchGroupDriveACLs"}, [groups](tree::Context& c) { groups->Patch(c); }},
  };
}

}  // namespace tavix::api::acl
