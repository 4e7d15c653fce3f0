// The streaming manager: prepares the streamable forms of the videos in the drives.
// For now it holds the per-drive gate that stream generation registers under, so that a
// drive being encrypted or decrypted has its running generation cancelled and new
// generation refused until the drive is unlocked (see internal/drivegate).
//
//   auto mgr = std::make_shared<streaming::Manager>();
//   PX_ASSIGN_OR_RETURN(auto job, mgr->Register(ctx, video_full_path));
#pragma once

#include "internal/drivegate/drivegate.h"

namespace tavix::streaming {

class Manager final : public drivegate::Gate {
 public:
  using Gate::Gate;
};

}  // namespace tavix::streaming
