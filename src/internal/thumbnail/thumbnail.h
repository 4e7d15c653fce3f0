// The thumbnail manager: generates the previews of pictures and videos in the drives.
// For now it holds the per-drive gate that thumbnail work registers under, so that a
// drive being encrypted or decrypted has its running generation cancelled and new
// generation refused until the drive is unlocked (see internal/drivegate).
//
//   auto mgr = std::make_shared<thumbnail::Manager>();
//   PX_ASSIGN_OR_RETURN(auto job, mgr->Register(ctx, picture_full_path));
#pragma once

#include "internal/drivegate/drivegate.h"

namespace tavix::thumbnail {

class Manager final : public drivegate::Gate {
 public:
  using Gate::Gate;
};

}  // namespace tavix::thumbnail
