// The NFS feature's reports handed to the daemon's event center.
#pragma once

#include <functional>

#include <memory>
#include <string>
#include <vector>

#include "internal/service/nfs/nfs.h"
#include "internal/userservice/events.h"

namespace tavix::service::nfs {

// Texts joined as a readable list: "a", "a and b", "a, b and c".
[[nodiscard]] std::string FormatList(const std::vector<std::string>& names);

// Every report as the center takes it: legacy form and catalogue message together, the
// squash change as a catalogue message only. The enabled notification goes to
// `notify_enabled`; without one it is logged on log.
[[nodiscard]] std::shared_ptr<Events> NewCenterEvents(std::shared_ptr<userservice::EventCenter> center,
                                                      pellix::logger::LoggerPtr log,
                                                      std::function<void()> notify_enabled = {});

}  // namespace tavix::service::nfs
