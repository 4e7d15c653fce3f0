// The SMB access the ACL service is built with: descriptors read and written over SMB2,
// inheritance switched with the ACL tool; one fixed backend per operation, no fallback.
#pragma once

#include <memory>

#include "internal/acl/interfaces.h"

namespace tavix::acl::client {

// `smb2` serves Get, Set and sessions; `tool` the inheritance switches.
std::shared_ptr<Cmdable> NewHybrid(std::shared_ptr<Cmdable> smb2, std::shared_ptr<Cmdable> tool);

}  // namespace tavix::acl::client
