// The console's file services as the daemon switches them: SMB, Time Machine, NFS and
// the directory integration, each on or off by its row of "services" (a missing row is
// off). Other parts read a service's settings here and register hooks that run after a
// service's settings changed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/service.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::service {

inline constexpr std::string_view kSMB = "smb";
inline constexpr std::string_view kTimeMachine = "time-machine";
inline constexpr std::string_view kNFS = "nfs";
inline constexpr std::string_view kADIntegration = "ad-integration";

inline const pellix::Sentinel kUnknownService{"unknown service", pellix::Kind::kNotFound};

struct Settings {
  std::string name;
  bool enabled = false;
  bool operator==(const Settings&) const = default;
};

// Runs after the named service's settings changed; a failure is logged.
using PostServiceUpdateFn = std::function<pellix::Status(std::string_view service)>;

class Registry {
 public:
  Registry(std::shared_ptr<pellix::database::Service> db, pellix::logger::LoggerPtr log);

  // The service's settings as stored now; kUnknownService for a name not listed above.
  [[nodiscard]] pellix::Result<Settings> GetServiceSettings(const pellix::Context& ctx, std::string_view name) const;
  // Hooks of one service, run in the order added.
  void AddPostServiceUpdateFns(std::string_view name, std::vector<PostServiceUpdateFn> fns);
  // Switches the service, then runs its hooks.
  [[nodiscard]] pellix::Status SetEnabled(const pellix::Context& ctx, std::string_view name, bool enabled);

 private:
  std::shared_ptr<pellix::database::Service> db_;
  pellix::logger::LoggerPtr log_;
  mutable std::mutex mu_;  // guards hooks_
  std::map<std::string, std::vector<PostServiceUpdateFn>, std::less<>> hooks_;
};

// The services row of a service name; none for a name not listed above.
[[nodiscard]] const model::Service* RowOf(std::string_view name);

}  // namespace tavix::service
