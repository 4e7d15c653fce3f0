// Used and available space of the minimum pool by quota group.
#pragma once

#include <cstdint>

#include "internal/tvdc/quota/quota.h"

namespace tavix::tvdc::quotagroup {

struct GroupUsage {
  std::int64_t personal_usage = 0;  // group "personal drives"
  std::int64_t shared_usage = 0;    // group "shared drives"
  std::int64_t other_usage = 0;     // global minus both, not clamped at zero
  std::int64_t global_avail = 0;
  bool operator==(const GroupUsage&) const = default;
};

// Asks for all three groups of the minimum pool's service folder, in the order global,
// personal, shared. A failed group counts as zeros and its failure joins the result's;
// the figures are given also with a failure.
[[nodiscard]] std::pair<GroupUsage, pellix::Status> GetMinPoolGroupUsage(const pellix::Context& ctx,
                                                                         quota::Source& source);

}  // namespace tavix::tvdc::quotagroup
