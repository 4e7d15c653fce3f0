/*
 * Checks share-link actions against the access-list service. Each check fetches the service anew
 * and builds its own gate and request state, so only the fetching function is kept between calls.
 * Gate failures pass through Answer, which puts them in the share-link routes' terms, and both
 * methods that need a drive's view share one private helper.
 */
#include "internal/api/filesharing/aclgate.h"

#include "internal/acl/errors.h"
#include "internal/acl/gate.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::filesharing {

namespace {

// The gate's answer in the share-link routes' terms.
pellix::Status Answer(pellix::Status st) {
  if (st) return st;
  // Tested before the code lookup, so a denial leaves as kErrACLDenied whatever FindCode would say
  // of it.
  if (pellix::Is(st.error(), acl::kGateDenied)) return pellix::Fail(pellix::Error(kErrACLDenied, "access denied"));
  if (acl::FindCode(st.error())) return st;
  return pellix::Fail(acl::NewError(acl::kInternal, "acl check failed", std::move(st).error()));
}

class ServiceGate final : public ACLGate {
 public:
  explicit ServiceGate(std::function<std::shared_ptr<acl::CoreService>()> service) : service_(std::move(service)) {}

  pellix::Status RequireAll(const pellix::Context& ctx, const model::Uuid& user, const model::Uuid& shared_drive,
                            std::string_view path, std::uint32_t mask) const override {
    // This local pointer keeps the service alive while the gate works on it, even if the provider
    // drops its own copy meanwhile.
    auto svc = service_();
    if (!svc) return pellix::Ok();
    acl::Gate gate(*svc);
    acl::GateRequest r;
    return Answer(gate.Require(ctx, r, shared_drive, tvorm::ToString(user), path, mask));
  }

  // The read mask on the item; a user other than the creator also needs one of the
  // attribute-write bits (asked one at a time: the gate asks for every bit it is given).
  pellix::Status RequireShareLinkMutate(const pellix::Context& ctx, const model::Uuid& user,
                                        const model::FileSharing& link) const override {
    auto svc = service_();
    if (!svc || !link.shared_drive_id) return pellix::Ok();
    acl::Gate gate(*svc);
    acl::GateRequest r;
    const std::string uid = tvorm::ToString(user);
    PX_TRY(Answer(gate.Require(ctx, r, *link.shared_drive_id, uid, link.resource_path, kShareLinkReadMask)));
    if (link.created_by == user) return pellix::Ok();
    pellix::Status st = pellix::Ok();
    // With 0x110 this asks for 0x10, then for 0x100 only if the first was denied; after bit 31 the
    // shift gives 0 and ends the loop.
    for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
      if ((kShareLinkOthersMutateBits & bit) == 0) continue;
      st = gate.Require(ctx, r, *link.shared_drive_id, uid, link.resource_path, bit);
      // The gate's own error is needed here: once through Answer, a denial would no longer match
      // kGateDenied and the second bit would go unasked. Any other failure stops the loop too, so
      // no later answer overwrites it.
      if (st || !pellix::Is(st.error(), acl::kGateDenied)) break;
    }
    return Answer(std::move(st));
  }

  pellix::Result<std::optional<std::uint32_t>> EffectiveMask(const pellix::Context& ctx, const model::Uuid& user,
                                                             const model::Uuid& shared_drive,
                                                             std::string_view path) const override {
    acl::GateRequest r;
    // The request state is passed by reference because its mode is read below when no view comes
    // back.
    PX_ASSIGN_OR_RETURN(auto view, View(ctx, r, user, shared_drive, nullptr));
    if (view) return std::optional<std::uint32_t>(view->Mask(path).bits);
    // No view: the drive's roles decide, or the user manages the drive.
    if (r.mode && r.mode->managed && !r.mode->migrating) return std::optional<std::uint32_t>(kFullControlMask);
    // An empty result leaves the decision to the roles, unlike a mask of 0, which grants nothing.
    return std::optional<std::uint32_t>();
  }

  pellix::Result<std::shared_ptr<acl::DriveView>> ViewOf(const pellix::Context& ctx, const model::Uuid& user,
                                                         const model::Uuid& shared_drive,
                                                         const pellix::Context* walk) const override {
    acl::GateRequest r;
    return View(ctx, r, user, shared_drive, walk);
  }

 private:
  pellix::Result<std::shared_ptr<acl::DriveView>> View(const pellix::Context& ctx, acl::GateRequest& r,
                                                       const model::Uuid& user, const model::Uuid& shared_drive,
                                                       const pellix::Context* walk) const {
    auto svc = service_();
    if (!svc) return std::shared_ptr<acl::DriveView>();
    acl::Gate gate(*svc);
    auto view = gate.ViewOf(ctx, r, shared_drive, tvorm::ToString(user), walk);
    // Answer takes a status, so the error is wrapped for it and taken out again; this relies on
    // Answer never turning a failure into success.
    if (!view) return pellix::Fail(Answer(pellix::Fail(std::move(view).error())).error());
    return std::move(*view);
  }

  std::function<std::shared_ptr<acl::CoreService>()> service_;
};

}  // namespace

std::shared_ptr<const ACLGate> NewServiceACLGate(std::function<std::shared_ptr<acl::CoreService>()> service) {
  return std::make_shared<const ServiceGate>(std::move(service));
}

}  // namespace tavix::api::filesharing
