// The quotas this process's configuration-service clients set, as a feed: whoever keeps a
// drive's figures between questions (the room ledger of the daemon's writers) hears of a
// new limit as soon as the service took it, and the next write into the drive meets it.
// The feed is the process's, beside the client rather than a member of it: every manager
// that sets quotas holds the one client, and a watcher needs no handle on it.
//
//   auto watch = drive_config::client::WatchQuotaSets([&](const std::string& path) { ledger.Changed(path); });
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tavix::drive_config::client {

using QuotaSetFn = std::function<void(const std::string& path)>;

// Registers fn for every quota set from now on; the watch ends when the handle goes. fn
// runs on the setting caller's thread, after the service's reply, with no lock held.
[[nodiscard]] std::shared_ptr<void> WatchQuotaSets(QuotaSetFn fn);

// Tells every watcher that the service took a quota of path (Client::DriveQuotaSet).
void TellQuotaSet(const std::string& path);

}  // namespace tavix::drive_config::client
