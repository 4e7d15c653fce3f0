/*
 * Turns the ACL service's answers into the views that a search filters its hits with. For each
 * drive, One gives a view over the caller's computed rights, a view that grants everything, or a
 * null view when the drive's ACLs do not decide. A failure takes only its own drive's place in the
 * list, so the other drives still get their views.
 */
#include "internal/api/searchroutes/aclgate.h"

#include "internal/acl/gate.h"
#include "internal/api/acl/acl.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::searchroutes {

namespace {

namespace ntacl = tavix::acl::ntacl;

class View final : public ACLView {
 public:
  explicit View(std::shared_ptr<tavix::acl::DriveView> view) : view_(std::move(view)) {}
  Access Resolve(std::string_view path) override {
    const ntacl::AccessMask mask = view_->Reach(path);
    // Without this right the answer carries no read_data, and ACLFilter::Allows drops the hit.
    if (!mask.Has(tavix::acl::kGateRead)) return Access{};
    return Access{.read_data = true,
                  .read_attributes = mask.Has(ntacl::kReadAttributes),
                  .permissions = boost::json::value(api::acl::MaskBits(mask.bits))};
  }

 private:
  std::shared_ptr<tavix::acl::DriveView> view_;
};

// Managers and the console owner: every right on every item.
class Privileged final : public ACLView {
 public:
  Access Resolve(std::string_view) override {
    // ACLFilter::Allows returns as soon as it sees privileged, so permissions is the only other
    // field it uses from here.
    return Access{.privileged = true,
                  .read_data = true,
                  .read_attributes = true,
                  .permissions = boost::json::value(api::acl::MaskBits(ntacl::kMaskFull))};
  }
};

class ServiceGate final : public ACLGate {
 public:
  explicit ServiceGate(std::shared_ptr<tavix::acl::CoreService> svc) : svc_(std::move(svc)) {}

  std::vector<pellix::Result<std::shared_ptr<ACLView>>> ViewsOf(const pellix::Context& ctx,
                                                                const std::vector<std::string>& drive_ids,
                                                                const std::string& user_id,
                                                                bool console_owner) const override {
    tavix::acl::Gate gate(*svc_);
    tavix::acl::GateRequest r;  // one caller resolution for every drive
    std::vector<pellix::Result<std::shared_ptr<ACLView>>> out;
    out.reserve(drive_ids.size());
    // Errors are kept in the list too: the caller matches views[i] to ids[i], so the order and the
    // length must follow drive_ids.
    for (const auto& id : drive_ids) out.push_back(One(ctx, gate, r, id, user_id, console_owner));
    return out;
  }

 private:
  pellix::Result<std::shared_ptr<ACLView>> One(const pellix::Context& ctx, tavix::acl::Gate& gate,
                                               tavix::acl::GateRequest& r, const std::string& id,
                                               const std::string& user_id, bool console_owner) const {
    auto drive = tvorm::ParseUuid(id);
    if (!drive) return pellix::Fail(pellix::Wrapf(drive.error(), "drive id {:?}", id));
    if (console_owner) {
      // The owner is never evaluated; only whether the drive's ACLs decide is asked.
      PX_ASSIGN_OR_RETURN(auto st, svc_->State(ctx, tavix::acl::Ref{*drive, "", false}));
      // A null view is a success meaning "do not filter": ACLFilter::New removes such a drive from
      // its roots.
      if (st.state != tavix::acl::State::kACL) return std::shared_ptr<ACLView>();
      return std::shared_ptr<ACLView>(std::make_shared<Privileged>());
    }
    PX_ASSIGN_OR_RETURN(auto view, gate.ViewOf(ctx, r, *drive, user_id));
    if (view) return std::shared_ptr<ACLView>(std::make_shared<View>(std::move(view)));
    // Must come after ViewOf, which fills r.mode. No view on a managed drive that is not migrating
    // means the caller sees everything; in the remaining cases the ACLs do not decide.
    if (r.mode && r.mode->managed && !r.mode->migrating) return std::shared_ptr<ACLView>(std::make_shared<Privileged>());
    return std::shared_ptr<ACLView>();
  }

  std::shared_ptr<tavix::acl::CoreService> svc_;
};

}  // namespace

std::shared_ptr<const ACLGate> NewServiceACLGate(std::shared_ptr<tavix::acl::CoreService> svc) {
  // A null gate makes ACLFilter::New return no filter at all.
  if (!svc) return nullptr;
  return std::make_shared<const ServiceGate>(std::move(svc));
}

}  // namespace tavix::api::searchroutes
