// The console's file services as the daemon switches them: SMB, Time Machine, NFS, the
// directory integration and Advanced ACL. Each service is a kind behind Service, stored
// as one row of "services" with a fixed id (a missing row is off, a read never writes
// one). The registry (Manager) records which service needs which, refuses to switch a
// service on while one it needs is off, switches dependents off before the service
// itself, and runs post-update hooks on its own task group after every change.
// Switches run one at a time and every call into a kind carries the caller's context,
// so a configuration service that hangs fails the switch at the caller's deadline.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/service.h"
#include "internal/model/tavos_user.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"

namespace tavix::service {

inline constexpr std::string_view kSMB = "smb";
inline constexpr std::string_view kTimeMachine = "time-machine";
inline constexpr std::string_view kNFS = "nfs";
inline constexpr std::string_view kADIntegration = "ad-integration";
inline constexpr std::string_view kACL = "acl";

// A name that is not registered ("service %s: not found"; the endpoints answer 501).
inline constexpr pellix::Sentinel kNotFound{"not found", pellix::Kind::kNotFound};
// A dependency that is off ("dependency %s: not activated"; the endpoints answer 424).
inline constexpr pellix::Sentinel kNotActivated{"not activated", pellix::Kind::kConflict};
// Kept for readers written before the kinds: the same value as kNotFound.
inline constexpr const pellix::Sentinel& kUnknownService = kNotFound;

// One file service. Every operation carries the caller's context; kinds that push the
// stored switch to the system do it on every read (IsActivated, Settings).
class Service {
 public:
  virtual ~Service() = default;
  // Switch on with every system effect, on behalf of user.
  [[nodiscard]] virtual pellix::Status Activate(const pellix::Context& ctx, const model::TavosUser& user) = 0;
  // Switch on while no pool exists: store the switch, skip what needs storage.
  [[nodiscard]] virtual pellix::Status ActivateWithoutStorage(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Status Deactivate(const pellix::Context& ctx, const model::TavosUser& user) = 0;
  // Services that must be on before this one may be switched on.
  [[nodiscard]] virtual std::vector<std::string> Dependencies() const = 0;
  // Re-applies the stored switch.
  [[nodiscard]] virtual pellix::Status EnsureState(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<bool> IsActivated(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual std::string Name() const = 0;
  // The stored row ({fixed id, row name, false} when there is none).
  [[nodiscard]] virtual pellix::Result<model::Service> Settings(const pellix::Context& ctx) = 0;
};

// Runs after the named service's settings changed, on the registry's task group with its
// context; a failure is logged. Hooks may call back into the registry.
using PostServiceUpdateFn = std::function<pellix::Status(std::string_view service)>;

class Manager {
 public:
  virtual ~Manager() = default;
  [[nodiscard]] virtual pellix::Status ActivateService(const pellix::Context& ctx, const model::TavosUser& user,
                                                       std::string_view name) = 0;
  // Hooks of one service (registered or not), run in the order added.
  virtual void AddPostServiceUpdateFns(std::string_view name, std::vector<PostServiceUpdateFn> fns) = 0;
  // Switches off the dependents that run, in registration order, then the service.
  [[nodiscard]] virtual pellix::Status DeactivateService(const pellix::Context& ctx, const model::TavosUser& user,
                                                         std::string_view name) = 0;
  // EnsureState of every service; failures are logged.
  virtual void EnsureServicesState(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<std::shared_ptr<Service>> GetService(std::string_view name) const = 0;
  [[nodiscard]] virtual pellix::Result<model::Service> GetServiceSettings(const pellix::Context& ctx,
                                                                          std::string_view name) const = 0;
  // Fails for a name registered already and for a dependency that is not registered.
  [[nodiscard]] virtual pellix::Status RegisterService(std::shared_ptr<Service> svc) = 0;
  // Switches each name on without storage and with the empty user; every name is tried
  // and the failures are combined.
  [[nodiscard]] virtual pellix::Status SetDefaultEnabledServices(const pellix::Context& ctx,
                                                                 const std::vector<std::string>& names) = 0;
  // Joins the hook tasks; no hook starts afterwards.
  virtual void Stop() = 0;
};

// A registry with the services registered in list order; a failed registration is
// logged on app_log ("failed to register %s service: %v") and the next one goes on.
// Hook tasks run on pool.
[[nodiscard]] std::shared_ptr<Manager> New(pellix::logger::LoggerPtr log, pellix::logger::LoggerPtr app_log,
                                           std::vector<std::shared_ptr<Service>> services,
                                           pellix::executor::Pool& pool = pellix::executor::Shared("services"));

// Row access shared by the kinds: the stored row (missing: {fixed id, row name, false},
// nothing written), and the upsert that changes only "enable".
[[nodiscard]] pellix::Result<model::Service> LoadRow(const pellix::Context& ctx, pellix::database::Service& db,
                                                     const model::Service& row);
[[nodiscard]] pellix::Status PersistRow(const pellix::Context& ctx, pellix::database::Service& db,
                                        const model::Service& row, bool enable);

// The pool-ready re-application: for each name, its stored switch is applied again
// through ActivateService or DeactivateService with the empty user; failures are logged.
void EnsureServices(const pellix::Context& ctx, Manager& m, const std::vector<std::string>& names,
                    const pellix::logger::LoggerPtr& log);

}  // namespace tavix::service
