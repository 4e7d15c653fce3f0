// The search gate over the advanced ACL service: per search, the caller is resolved once
// and each ACL-managed drive searched gets one view that reads every folder's rights once
// through one SMB session (masks only), so hits cost no session or identity look-up each.
//
//   deps.acl = api::searchroutes::NewServiceACLGate(svc);
//
// A hit is shown when the caller may traverse every folder above it and read it; its
// rights go with it, and without the right to read attributes its size and times are
// hidden. Managers and the console owner see every hit with every right; drives still on
// roles are not filtered.
#pragma once

#include <memory>

#include "internal/acl/service.h"
#include "internal/api/searchroutes/searchroutes.h"

namespace tavix::api::searchroutes {

[[nodiscard]] std::shared_ptr<const ACLGate> NewServiceACLGate(std::shared_ptr<acl::CoreService> svc);

}  // namespace tavix::api::searchroutes
