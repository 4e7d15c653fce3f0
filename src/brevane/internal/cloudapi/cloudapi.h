// The framework's cloud API manager: hands direct messages from the cloud to the one
// listener the daemon registers.
#pragma once

#include <memory>
#include <mutex>

#include "brevane/pkg/cloudapi/cloudapi.h"
#include "pellix/logger/logger.h"

namespace brevane::cloudapi {

inline const pellix::Sentinel kNoDMListener{"no DM listener registered"};

class Manager {
 public:
  explicit Manager(pellix::logger::LoggerPtr log) : log_(std::move(log)) {}

  // Sets or replaces the listener.
  void RegisterDM(std::shared_ptr<DMListener> listener);
  // The listener's answer; 404 with kNoDMListener while none is registered.
  std::tuple<int, std::string, std::optional<pellix::Error>> RequestDM(const pellix::Context& ctx,
                                                                       const std::string& message);

 private:
  pellix::logger::LoggerPtr log_;
  std::mutex mu_;
  std::shared_ptr<DMListener> listener_;
};

}  // namespace brevane::cloudapi
