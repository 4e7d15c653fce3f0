// Propagation of a DACL down a subtree over one SMB session: the target is written first,
// then every descendant, in walk order, gets the DACL computed from its parent's final
// one (merged with its own explicit entries, or, in replace mode, exactly what it
// inherits). Failures at descendants are counted and summed up in one error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/acl/interfaces.h"
#include "internal/acl/subtree.h"
#include "pellix/logger/logger.h"

namespace tavix::acl::nativesmb {

// The part of a session propagation uses.
class SDStore {
 public:
  virtual ~SDStore() = default;
  virtual pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context& ctx, const Target& target) = 0;
  virtual pellix::Status SetSD(const pellix::Context& ctx, const Target& target, const ntacl::SecurityDescriptor& sd) = 0;
};

using WalkFn = std::function<pellix::Result<Subtree>(const Target& target)>;

[[nodiscard]] pellix::Status PropagateSubtree(const pellix::Context& ctx, SDStore& store, const WalkFn& walk,
                                              const Target& target, const std::vector<ntacl::ACE>& aces,
                                              const SetOptions& opts, const pellix::logger::LoggerPtr& log);

// The key of a path: cleaned, without "/" at either end; "" for the share root.
std::string RelKey(std::string_view path);
Target ParentTarget(const Target& target);
bool AlreadyFinal(const ntacl::SecurityDescriptor& current, const ntacl::SecurityDescriptor& wanted);

}  // namespace tavix::acl::nativesmb
