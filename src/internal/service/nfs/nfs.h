// The NFS file service: the registry's "nfs" switch over the "nfs-server" unit (the
// stored row is the authority; every read pushes it to the system), the exports rebuilt
// from the stored clients and per-drive rules and replaced as a whole, the advanced
// settings (protocol version, domain, clients and their drives) and their update in one
// transaction, the host-name test and the active connections.
//
// Exports are rebuilt under one package-wide settings lock, so a rebuild never interleaves
// with another or with a partial settings update. What the export tool reports back is
// kept as error codes on the clients ("E_RESOLVE_HOSTNAME_FAILED", "E_CONFIG_WRITE_FAILED",
// "E_INTERNAL") and the rules ("E_PROTOCOL_SWITCH_FAILED").
//
//   auto svc = nfs::New({.db = db, .tvdc = tvdc, .events = events, .ids = {977, 1000}});
//   registry->RegisterService(svc);
//   nfs::OnSharedDriveChanged(svc->GetExports(), shared_drives->OnChanged(), log);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/nfs.h"
#include "internal/model/shared_drive.h"
#include "internal/service/nfs/digest.h"
#include "internal/service/registry.h"
#include "internal/shareddrive/event/event.h"
#include "internal/workarounds/nfsperm.h"
#include "pellix/executor/executor.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/required.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::service::nfs {

// A listed drive that is encrypted or being encrypted (returned unwrapped).
inline constexpr pellix::Sentinel kDriveEncrypted{"drive is encrypted", pellix::Kind::kPermission};

inline constexpr std::string_view kInvalidHostname = "E_INVALID_HOSTNAME";

// What the NFS feature reports on behalf of a user. Calls come from background tasks;
// the filters (nobody acting, nothing added) are applied before a call.
class Events {
 public:
  virtual ~Events() = default;
  virtual void ConnectivityEnabled(const model::TavosUser& user) = 0;
  virtual void ConnectivityDisabled(const model::TavosUser& user) = 0;
  // Every added client in one event, their names joined by ", ".
  virtual void ConnectionsAdded(const model::TavosUser& user, const std::string& clients) = 0;
  virtual void ConnectionRemoved(const model::TavosUser& user, const std::string& client) = 0;
  // A drive newly made NFS-isolated by an update (its name, "" when it could not be read).
  virtual void SquashChanged(const model::TavosUser& user, const std::string& drive) = 0;
  // Host names the export tool could not resolve, in ascending byte order, at least one.
  virtual void HostnamesUnresolved(const std::vector<std::string>& names) = 0;
  // The realtime "NFS enabled" notification to the administrators.
  virtual void NotifyEnabled() = 0;
};

// The ids the exports map squashed clients to.
struct SquashIDs {
  std::uint32_t nfs_user_id = 0;    // anon_uid
  std::uint32_t drive_user_id = 0;  // anon_gid: the drive user's id
};

// One stored rule with its drive as the exports need it.
struct ExportRule {
  model::Uuid drive_id{};
  std::string client;
  std::string options;  // the stored JSON of model::NFSRuleOptions
  bool drive_found = false;
  std::string drive_name;
  std::string storage_pool_id;
};

// The export list of rules ordered by drive id: one export per drive, named by the drive's
// display name and rooted at its pool's service folder. A rule without its drive is left
// out; undecodable options fail the build.
[[nodiscard]] pellix::Result<std::vector<drive_config::client::NFSExportConfig>> BuildExportConfigs(
    const std::vector<ExportRule>& rules, std::string_view max_protocol_version, const SquashIDs& ids,
    const std::function<std::string(const std::string& pool_id)>& root_of);

using GetSharedDrivesFn = std::function<pellix::Result<std::vector<model::SharedDrive>>()>;

// Required: db, tvdc, events (Check, when the exports are made).
struct Deps {
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<drive_config::client::Client> tvdc;
  std::shared_ptr<Events> events;  // the switches, connections and unresolved names reported
  SquashIDs ids;
  // A pool's service folder; null: the process's service-path resolver.
  std::function<std::string(const std::string& pool_id)> root_of;
  pellix::logger::LoggerPtr log;  // topic "service"; nothing logged when null
  // Background tasks of events and lookups; joined by Stop. Null: the shared "services" pool.
  pellix::executor::Pool* pool = nullptr;
  std::chrono::milliseconds lookup_deadline = std::chrono::seconds(10);
  std::chrono::milliseconds connections_ttl = std::chrono::seconds(2);
  // Host-name lookups (tests replace it); null: the system resolver. Answers the address
  // texts, empty when the name does not resolve.
  std::function<std::vector<std::string>(const std::string& name)> resolve;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("service::nfs::Deps", {PX_MEMBER(db), PX_MEMBER(tvdc), PX_MEMBER(events)});
  }
};

// The rebuild of the exports from the database, shared by the service, the shared-drive
// subscriber and the pool provisioning hook.
class Exports {
 public:
  explicit Exports(Deps d);
  // Reads the settings row and the rules of active drives and replaces every export.
  [[nodiscard]] pellix::Status Rebuild(const pellix::Context& ctx);
  // Replaces the exports and records what the tool reported, inside tx when given, else
  // in a transaction of its own; unresolved host names are reported on a task of its own.
  [[nodiscard]] pellix::Status Replace(const pellix::Context& ctx, pellix::database::Tx* tx,
                                       const std::vector<drive_config::client::NFSExportConfig>& configs,
                                       const std::string& version, const std::string& domain);
  // Joins the report tasks; none starts afterwards.
  void Stop();
  const Deps& deps() const { return d_; }
  std::mutex& settings_lock();

 private:
  Deps d_;
  std::unique_ptr<pellix::executor::TaskGroup> tasks_;
};

struct NFSSettingsPatch {
  std::optional<std::string> max_protocol_version;
  std::optional<std::string> domain_name;
  std::optional<std::vector<model::NFSConnection>> connections;
};

struct IsolationChange {
  std::vector<model::Uuid> newly_isolated_drive_ids;
};

struct ResolveHostname {
  std::string hostname;
  std::string error_code;  // "", "E_INVALID_HOSTNAME" or "E_RESOLVE_HOSTNAME_FAILED"
};

struct ActiveConnection {
  std::string client;
  std::vector<std::string> protocol_versions;
  bool operator==(const ActiveConnection&) const = default;
};

// Which configured client each reported identity is: itself when configured, else the
// first configured name (in the given order) whose addresses share one with it. Names are
// resolved only when some identity is not a configured name.
[[nodiscard]] std::vector<ActiveConnection> CorrelateActiveConnections(
    const std::vector<drive_config::client::NFSRawActiveConnection>& raw, const std::vector<std::string>& configured,
    const std::function<std::map<std::string, std::set<std::string>>(const std::set<std::string>&)>& resolve_sets);

class AdvancedSettingsService {
 public:
  virtual ~AdvancedSettingsService() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<ActiveConnection>> GetActiveConnections(const pellix::Context& ctx) = 0;
  [[nodiscard]] virtual pellix::Result<model::NFSSettings> GetAdvancedSettings(const pellix::Context& ctx) = 0;
  virtual void SetSharedDriveGetter(GetSharedDrivesFn fn) = 0;
  // One entry per distinct name.
  [[nodiscard]] virtual std::vector<ResolveHostname> TestResolveHostnames(const std::vector<std::string>& names) = 0;
  [[nodiscard]] virtual pellix::Result<IsolationChange> UpdateAdvancedSettings(const pellix::Context& ctx,
                                                                               const model::TavosUser& user,
                                                                               const model::NFSSettings& settings) = 0;
  [[nodiscard]] virtual pellix::Result<IsolationChange> UpdateAdvancedSettingsPartial(const pellix::Context& ctx,
                                                                                      const model::TavosUser& user,
                                                                                      const NFSSettingsPatch& patch) = 0;
};

class NFSService : public Service, public AdvancedSettingsService {
 public:
  [[nodiscard]] virtual std::shared_ptr<Exports> GetExports() const = 0;
  // Joins the event and lookup tasks started so far.
  virtual void Stop() = 0;
};

[[nodiscard]] std::shared_ptr<NFSService> New(Deps d);

// Rebuilds the exports when a shared drive is deleted, renamed, changes status or members;
// a quota change or an update without extras leaves them. Failures are logged.
void OnSharedDriveChanged(std::shared_ptr<Exports> exports,
                          pellix::observer::subject::Observable<shareddrive::event::Event>& changes,
                          pellix::logger::LoggerPtr log);

// The pool provisioning hook: rebuilds the exports; a failure is logged, never returned.
[[nodiscard]] std::function<pellix::Status(const pellix::Context&)> EnsureNFSConfigHook(std::shared_ptr<Exports> exports,
                                                                                        pellix::logger::LoggerPtr log);

}  // namespace tavix::service::nfs

namespace tavix::service::nfs {

// Required: db (Check, when the entry that schedules the repair is built; a run without it
// walks nothing and says so).
struct PermissionRepairDeps {
  std::shared_ptr<pellix::database::Service> db;
  pellix::logger::LoggerPtr log;  // topic "app"; nothing logged when null
  std::chrono::nanoseconds limit{};  // per drive ("nfs.chmodTimeout")
  // The walk's options; nfs_uid is the configured NFS user id.
  workarounds::RepairOptions repair;
  // The data folder of a shared drive by display name; null: the drive paths of the
  // process's service-path resolver.
  std::function<pellix::Result<std::string>(const std::string& name)> data_root;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("service::nfs::PermissionRepairDeps", {PX_MEMBER(db)});
  }
};

// Repairs the files of every drive that has NFS rules and is not NFS-isolated, one drive
// after the other; a run that finds another one going returns at once.
void EnsurePermissions(const pellix::Context& ctx, const PermissionRepairDeps& d);

}  // namespace tavix::service::nfs
