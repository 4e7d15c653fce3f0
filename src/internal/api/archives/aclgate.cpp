/*
 * Builds the function through which the archive routes get a caller's reads of one drive. It
 * parses the drive id, asks the gate for the caller's view, and wraps that view in a check for
 * single paths and two filters for the walk. An error carries the answer to send, while an empty
 * optional means that the ACLs do not decide.
 */
#include "internal/api/archives/aclgate.h"

#include "internal/acl/gate.h"
#include "internal/api/acl/acl.h"
#include "internal/api/failures.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::archives {

namespace {

// The failure with the answer its ACL code gives.
pellix::Error Answered(pellix::Error err) {
  // Worked out first, because the next line moves err into the result.
  const auto e = api::acl::ACLErrToHTTPErr(err);
  return pellix::WithDetail(std::move(err), ACLAnswer{e.status, e.code, e.message});
}

}  // namespace

ACLReads NewServiceACLReads(std::shared_ptr<tavix::acl::CoreService> svc) {
  // A null function is what ReadsOf tests for to leave the decision to the drive's roles.
  if (!svc) return nullptr;
  return [svc](const pellix::Context& ctx, const pellix::Context& walk, const std::string& drive_id,
               const std::string& user_id, bool console_owner) -> pellix::Result<std::optional<DriveReads>> {
    if (console_owner) return std::optional<DriveReads>();  // never evaluated
    auto drive = tvorm::ParseUuid(drive_id);
    if (!drive) return pellix::Fail(Answered(pellix::Wrapf(drive.error(), "drive id {:?}", drive_id)));
    tavix::acl::Gate gate(*svc);
    tavix::acl::GateRequest r;
    auto view = gate.ViewOf(ctx, r, *drive, user_id, &walk);
    if (!view) return pellix::Fail(Answered(std::move(view).error()));
    if (!*view) return std::optional<DriveReads>();
    auto f = tavix::acl::WalkFiltersOf(*view);
    DriveReads reads{.require = [v = *view](const std::string& path, std::uint32_t mask) -> pellix::Status {
                       if (v->Allows(path, mask)) return pellix::Ok();
                       return pellix::Fail(pellix::WithDetail(pellix::Error(tavix::acl::kGateDenied, "access denied"),
                                                              ACLAnswer{403, "ACL_DENIED", "access denied"}));
                     },
                     .filter = std::move(f.filter),
                     .traversable = std::move(f.traversable)};
    return std::optional<DriveReads>(std::move(reads));
  };
}

}  // namespace tavix::api::archives
