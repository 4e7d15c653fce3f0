// The ACL write routes of a drive root and of one file or folder: PUT starts an update or
// replace job over the subtree, PATCH switches the item's inheritance at once.
#include <boost/json.hpp>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/acl/eval/eval.h"
#include "internal/api/acl/acl.h"
#include "internal/api/acl/answers.h"
#include "internal/api/acl/payload.h"
#include "internal/api/failures.h"
#include "internal/api/urlpath.h"
#include "internal/utils/lookups.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::acl {
namespace {

namespace json = boost::json;
namespace core = tavix::acl;

// One const instance serves the three routes. Each route passes through Start, which either yields
// the item's ref or has already answered the request, so a handler that gets nullopt must return
// without writing a second answer.
class Writes {
 public:
  // The filters are reached through d_, not through the parameter, which is already moved from at
  // that point. This needs d_ declared before f_, because members are initialized in declaration
  // order.
  explicit Writes(std::shared_ptr<const Deps> d) : d_(std::move(d)), f_(*d_->filters) {}

  // Names no path, so the ref keeps an empty file_path, which stands for the drive's root.
  void PutDriveACL(tree::Context& c) const {
    auto ref = Start(c, /*with_path=*/false);
    if (!ref) return;
    Put(c, *ref);
  }

  void PutFileACL(tree::Context& c) const {
    auto ref = Start(c, /*with_path=*/true);
    if (!ref) return;
    Put(c, *ref);
  }

  // Unlike Put this starts no job: the switch is made during the request and the answer is 200
  // with the item's entries as read back afterwards.
  void PatchFileACL(tree::Context& c) const {
    auto ref = Start(c, /*with_path=*/true);
    if (!ref) return;
    auto body = tree::ReadJSONBody(c, 1 << 16);
    if (!body || !body->is_object()) return BadRequest(c, "invalid request body");
    const json::value* acl = body->as_object().if_contains("acl");
    // An acl that is not an object ends as a null pointer, like a missing key. So {"acl": 5} is
    // answered with "is required", while {"acl": {"inheritanceEnabled": "yes"}} gets as far as the
    // boolean check below.
    const json::value* on = acl != nullptr && acl->is_object() ? acl->as_object().if_contains("inheritanceEnabled") : nullptr;
    if (on == nullptr) return BadRequest(c, "acl.inheritanceEnabled is required");
    if (!on->is_bool()) return BadRequest(c, "acl.inheritanceEnabled must be a boolean");
    auto st = on->as_bool() ? d_->svc->EnableInheritance(c.Req.ctx, *ref) : d_->svc->DisableInheritance(c.Req.ctx, *ref);
    if (!st) return AbortWithACLError(c, f_, st.error());
    d_->log->Info("acl: inheritance {} on {}/{} by {}", on->as_bool() ? "enabled" : "disabled", tvorm::ToString(ref->drive_id),
                  ref->file_path, UserID(c));
    if (d_->activity) d_->activity(UserID(c), *ref, {.inheritance = on->as_bool()});
    auto payload = ReadPayload(c.Req.ctx, *ref);
    // The switch has already been made here, so a failed read-back is logged and answered with 200
    // and an empty entry list; an error would tell the client that the change had failed.
    if (!payload) {
      d_->log->Error("acl: patch succeeded but read-back failed: {}", payload.error());
      return c.JSON(200, pellix::http::router::ToAnswer(ACLEntriesAnswer{}));
    }
    c.JSON(200, pellix::http::router::ToAnswer(*payload));
  }

 private:
  static std::string UserID(tree::Context& c) { return brevane::service::http::auth::tavos::UserOf(c.Req).UniqueID; }

  void BadRequest(tree::Context& c, std::string msg) const {
    f_.AbortWithErrorCode(c, 400, "ACL_BAD_REQUEST", std::move(msg), nullptr);
  }

  // The checks both writes start with: the ids, the drive's mode and the caller's right
  // to change permissions on the item. Nullopt after answering.
  std::optional<core::Ref> Start(tree::Context& c, bool with_path) const {
    const std::string id = c.Param("driveId");
    auto drive = tvorm::ParseUuid(id);
    if (!drive) {
      BadRequest(c, fmt::format("invalid driveId {:?}", id));
      return std::nullopt;
    }
    core::Ref ref{*drive, "", false};
    if (with_path) {
      auto path = api::DecodeFilePathParam(c.Param("filePath"));
      if (!path) {
        BadRequest(c, fmt::format("invalid filePath: {}", path.error().message()));
        return std::nullopt;
      }
      // Leading slashes are dropped, so "/docs/a" becomes "docs/a", and a path of slashes alone
      // ends up empty, the same ref as the drive root's.
      ref.file_path = std::move(*path);
      while (!ref.file_path.empty() && ref.file_path.front() == '/') ref.file_path.erase(0, 1);
    }
    auto state = d_->svc->State(c.Req.ctx, ref);
    if (!state) {
      AbortWithACLError(c, f_, state.error());
      return std::nullopt;
    }
    // Tested before the state, so a migrating drive is answered with 423 whichever state it
    // reports, and not with the 409 below.
    if (state->status == core::Status::kMigrating) {
      f_.AbortWithErrorCode(c, 423, "DRIVE_MIGRATING", "drive is migrating to Advanced ACL", nullptr);
      return std::nullopt;
    }
    if (state->state != core::State::kACL) {
      f_.AbortWithErrorCode(c, 409, "ACL_NOT_ENABLED", "Advanced ACL is not enabled on this drive", nullptr);
      return std::nullopt;
    }
    // Two outcomes are kept apart: an error means the right could not be determined and is
    // answered as that error, while false is a definite refusal and gives 403.
    auto allowed = MayWriteDAC(c, ref);
    if (!allowed) {
      AbortWithACLError(c, f_, allowed.error());
      return std::nullopt;
    }
    if (!*allowed) {
      // The doubled braces are literal ones in fmt, so the message ends in the form {driveId path
      // false}.
      f_.AbortWithErrorCode(c, 403, "ACL_DENIED",
                            fmt::format("caller does not have WRITE_DAC on {{{} {} {}}}", tvorm::ToString(ref.drive_id),
                                        ref.file_path, ref.is_trash),
                            nullptr);
      return std::nullopt;
    }
    return ref;
  }

  // The console owner and the managers may change any item's permissions; anyone else
  // needs the change-permissions right the item's entries give them.
  // Whether the caller may change the item's permissions: the console owner and the
  // managers always, anyone else with the right the item's entries give them.
  pellix::Result<bool> MayWriteDAC(tree::Context& c, const core::Ref& ref) const {
    // The cheap answers come first: an owner needs no database lookup, and a manager needs no ACL
    // read. A failure in any later step is returned as an error and so does not count as
    // permission.
    const auto user = brevane::service::http::auth::tavos::UserOf(c.Req);
    if (user.IsOwner) return true;
    PX_ASSIGN_OR_RETURN(bool manager, utils::CheckManager(c.Req.ctx, *d_->db, user.UniqueID));
    if (manager) return true;
    PX_ASSIGN_OR_RETURN(auto caller, d_->svc->ResolveCaller(c.Req.ctx, user.UniqueID));
    PX_ASSIGN_OR_RETURN(auto sd, d_->svc->ReadACL(c.Req.ctx, ref));
    PX_ASSIGN_OR_RETURN(auto mask, core::eval::Evaluate(sd, caller.principal));
    return mask.Has(ntacl::kWriteDAC);
  }

  // Everything that can refuse the request runs before the job is started: the body's shape, the
  // rows, the read-only rows and the size. The client gets 202 with the job's id, as the work on
  // the subtree is the job's.
  void Put(tree::Context& c, const core::Ref& ref) const {
    auto body = tree::ReadJSONBody(c, 1 << 20);
    if (!body || !body->is_object()) return BadRequest(c, "invalid request body");
    const json::object& o = body->as_object();
    // The default stands when propagation or its mode is missing or null. Any other wrong type is
    // refused, so {"propagation": []} gives 400 and does not fall back to the default.
    std::string mode(kUpdateChildren);
    if (const json::value* p = o.if_contains("propagation"); p != nullptr && !p->is_null()) {
      if (!p->is_object()) return BadRequest(c, "invalid request body");
      if (const json::value* m = p->as_object().if_contains("mode"); m != nullptr && !m->is_null()) {
        if (!m->is_string()) return BadRequest(c, "invalid request body");
        mode = std::string(m->as_string());
      }
    }
    if (mode != kUpdateChildren && mode != kReplaceChildren) {
      return BadRequest(c, fmt::format("propagation.mode must be {:?} or {:?}, got {:?}", kUpdateChildren, kReplaceChildren, mode));
    }
    const json::value* aces = o.if_contains("aces");
    if (aces == nullptr) return BadRequest(c, "aces is required");
    auto rows = ParseACEWrites(*aces);
    if (!rows) return AbortWithACLError(c, f_, rows.error());
    auto w = BuildSDForWrite(c.Req.ctx, *d_->svc, *rows, d_->log);
    if (!w) return AbortWithACLError(c, f_, w.error());
    if (auto st = VerifyReadOnlyRows(c.Req.ctx, *d_->svc, *w, ref); !st) return AbortWithACLError(c, f_, st.error());
    // The whole list the item will hold must fit one ACL before anything is written.
    auto full = d_->svc->WithUnmanagedPreserved(c.Req.ctx, w->sd.dacl.aces, w->removals, ref);
    // The full list serves the size check alone. The job is given the caller's own entries, with
    // the removals passed beside them as an option.
    if (!full) return AbortWithACLError(c, f_, full.error());
    if (auto st = CheckDACLSize(*full, {}); !st) return AbortWithACLError(c, f_, st.error());

    const std::string user_id = UserID(c);
    // A user id that is not a UUID does not stop the write: the job then carries a default Uuid as
    // its creator, while the log and the activity report keep the id as text.
    auto created_by = tvorm::ParseUuid(user_id);
    std::vector<core::WriteOption> opts;
    if (!w->removals.empty()) opts.push_back(core::WithRemovals(w->removals));
    // The names are resolved now, while the request's context is at hand, and only if there is an
    // activity sink to receive them.
    PermissionActivity change{.entries = d_->activity ? ActivityEntries(c.Req.ctx, *d_->svc, w->sd.dacl.aces)
                                                      : std::vector<fileactivity::PermissionEntry>{},
                              .replaced_children = mode == kReplaceChildren};
    // Captures values only, neither this nor the request's context, so the callback does not
    // depend on how long either lives.
    opts.push_back(core::OnSucceeded([log = d_->log, user_id, change = std::move(change), report = d_->activity](const core::Ref& r) {
      log->Info("acl: permissions {} on {}/{} by {}", change.replaced_children ? "replaced" : "set",
                tvorm::ToString(r.drive_id), r.file_path, user_id);
      if (report) report(user_id, r, change);
    }));
    const core::Uuid by = created_by ? *created_by : core::Uuid{};
    auto job = mode == kReplaceChildren ? d_->svc->ReplaceChildren(c.Req.ctx, ref, w->sd.dacl.aces, by, opts)
                                        : d_->svc->UpdateChildren(c.Req.ctx, ref, w->sd.dacl.aces, by, opts);
    if (!job) return AbortWithACLError(c, f_, job.error());
    c.JSON(202, pellix::http::router::ToAnswer(ACLJobAnswer{tvorm::ToString(*job)}));
  }

  pellix::Result<ACLEntriesAnswer> ReadPayload(const pellix::Context& ctx, const core::Ref& ref) const {
    PX_ASSIGN_OR_RETURN(auto sd, d_->svc->ReadACL(ctx, ref));
    ACLEntriesAnswer out;
    for (const auto& ace : sd.dacl.aces) {
      ACLEntryAnswer a;
      // The empty SID names nobody: its principal is empty.
      if (!ace.sid.IsZero()) a.principal = PrincipalAnswerOf(d_->svc->FromSID(ctx, ace.sid));
      // Any type other than kAccessDenied is shown as "allow".
      a.type = ace.type == ntacl::kAccessDenied ? "deny" : "allow";
      a.mask = MaskAnswerOf(ace.mask.bits);
      // Flags are given only if one of the low four bits is set: bits of 0x13 leave 0x03 and are
      // reported, bits of 0x10 leave 0 and the field stays at its default.
      if (ace.flags.bits & 0x0F) a.flags = FlagsAnswerOf(ace.flags.bits);
      a.inherited = !ace.flags.IsExplicit();
      out.aces.push_back(std::move(a));
    }
    return out;
  }

  // Owns the dependencies f_ refers into, so it must stay declared first.
  std::shared_ptr<const Deps> d_;
  const Filters& f_;
};

}  // namespace

// Turns entries into activity records, one for each and in the same order. An entry with the empty
// SID is kept, with neither name nor user id set.
std::vector<fileactivity::PermissionEntry> ActivityEntries(const pellix::Context& ctx, core::CoreService& svc,
                                                         const std::vector<ntacl::ACE>& aces) {
  std::vector<fileactivity::PermissionEntry> out;
  out.reserve(aces.size());
  for (const auto& ace : aces) {
    fileactivity::PermissionEntry e;
    if (!ace.sid.IsZero()) {
      const auto who = svc.FromSID(ctx, ace.sid);
      // Falls back from the display name to the Windows name and then to the SID's text, so a
      // principal that resolves to no name can still be told apart.
      e.set_name(!who.display_name.empty() ? who.display_name : !who.windows_name.empty() ? who.windows_name : ace.sid.String());
      // Only a user's id is recorded; a group or another kind is known by its name alone.
      if (who.kind == core::kKindUser) e.set_user_id(who.id);
    }
    e.set_deny(ace.type == ntacl::kAccessDenied);
    e.set_mask(ace.mask.bits);
    e.set_scope(ace.flags.bits & 0x0F);
    out.push_back(std::move(e));
  }
  return out;
}

// The dependencies are checked before Writes is built, because its constructor already
// dereferences the filters. Each handler holds a share of the one instance and so keeps it alive.
api::Handlers WriteHandlers(std::shared_ptr<const Deps> deps) {
  pellix::MustHave(deps->Check());
  auto w = std::make_shared<const Writes>(std::move(deps));
  // The family and operation names are the ones BodySchemas lists for these routes; rename them in
  // both places.
  return {
      {{"drives", "putDriveACL"}, [w](tree::Context& c) { w->PutDriveACL(c); }},
      {{"files", "putFileACL"}, [w](tree::Context& c) { w->PutFileACL(c); }},
      {{"files", "patchFileACL"}, [w](tree::Context& c) { w->PatchFileACL(c); }},
  };
}

}  // namespace tavix::api::acl
