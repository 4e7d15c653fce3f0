// The archive routes' reads over the advanced ACL service: per request the caller is
// resolved once, and the drive's view reads each folder's rights once through one SMB
// session (masks only), for the checks of the selection and for the walk alike.
//
//   deps.acl = api::archives::NewServiceACLReads(svc);
//
// A refusal is answered "ACL_DENIED" (403) with "access denied"; a caller or drive that
// cannot be resolved gets the answer of its ACL code. Managers and the console owner,
// and drives still on roles, get no reads: their roles decide.
#pragma once

#include <memory>

#include "internal/acl/service.h"
#include "internal/api/archives/archives.h"

namespace tavix::api::archives {

[[nodiscard]] ACLReads NewServiceACLReads(std::shared_ptr<acl::CoreService> svc);

}  // namespace tavix::api::archives
