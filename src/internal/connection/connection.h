// How many clients are connected right now, in three figures: web clients of the
// internal websocket (a user from one address counts once), clients of the identity
// apps, and SMB sessions plus NFS clients together. The counts are worked out at most
// once every five seconds; callers in between get the last ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/json/fwd.hpp>

#include "brevane/pkg/notification/notification.h"
#include "internal/fileservice/fileservice.h"
#include "pellix/clock/clock.h"
#include "pellix/logger/logger.h"

namespace tavix::connection {

struct ActiveConnections {
  std::int64_t web = 0;           // "web"
  std::int64_t identity = 0;      // "identity"
  std::int64_t file_services = 0;  // "fileServices"
  bool operator==(const ActiveConnections&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const ActiveConnections& c);

// Required: none (each member says what its absence means).
struct Options {
  pellix::logger::LoggerPtr log = pellix::logger::Discard();  // null: nothing is logged
  std::shared_ptr<const brevane::notification::Manager> web;      // absent: no web clients
  std::shared_ptr<const fileservice::SambaSessionService> smb;    // absent: no SMB sessions
  std::shared_ptr<const fileservice::NFSConnectionService> nfs;   // absent: no NFS clients
  pellix::clock::Clock* clock = nullptr;                          // the steady clock when null
};

// Safe to call from any thread.
class Manager {
 public:
  explicit Manager(Options options);
  ActiveConnections Current();

 private:
  ActiveConnections Count() const;

  Options opt_;
  pellix::clock::Clock& clock_;
  std::mutex mu_;  // guards the two below, and one count at a time
  std::optional<pellix::clock::TimePoint> last_;
  ActiveConnections cache_;
};

// The client platforms of the identity apps.
bool IsIdentityPlatform(std::string_view platform);

}  // namespace tavix::connection
