// Quota figures of the configuration service and the two requests that give them, behind
// a narrow interface so that callers and their tests need no protocol headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::tvdc::quota {

// Bytes, as the service gives them.
struct Quota {
  std::int64_t avail = 0;
  std::int64_t limit = 0;
  std::int64_t usage = 0;
  bool operator==(const Quota&) const = default;
};

// Quota groups of a pool's service folder.
enum class Group : int { kGlobal = 1, kPersonalDrive = 2, kSharedDrive = 3 };

class Source {
 public:
  virtual ~Source() = default;
  // The live quota of a drive folder.
  [[nodiscard]] virtual pellix::Result<Quota> DriveQuotaGet(const pellix::Context& ctx, const std::string& path,
                                                            bool with_writes_uncommitted) = 0;
  // The quota of one group of a service folder.
  [[nodiscard]] virtual pellix::Result<Quota> DriveQuotaGroupGet(const pellix::Context& ctx, const std::string& path,
                                                                 Group group, bool with_writes_uncommitted) = 0;
};

// The requests over the configuration-service client; a reply without figures reads as
// zeros.
[[nodiscard]] std::shared_ptr<Source> NewClientSource(std::shared_ptr<drive_config::client::Client> client);

}  // namespace tavix::tvdc::quota
