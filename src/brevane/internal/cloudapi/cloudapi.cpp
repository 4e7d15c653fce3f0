#include "brevane/internal/cloudapi/cloudapi.h"

namespace brevane::cloudapi {

void Manager::RegisterDM(std::shared_ptr<DMListener> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

std::tuple<int, std::string, std::optional<pellix::Error>> Manager::RequestDM(const pellix::Context& ctx,
                                                                              const std::string& message) {
  std::shared_ptr<DMListener> listener;
  {
    std::lock_guard lock(mu_);
    listener = listener_;
  }
  if (!listener) return {404, "", pellix::Error(kNoDMListener)};
  return listener->OnCloudDM(ctx, message);
}

}  // namespace brevane::cloudapi
