// The "nfs" switch, the advanced settings and their update, the host-name test, the active
// connections, and the reactions to shared-drive changes and pool provisioning.
#include <atomic>

#include <boost/json.hpp>

#include "internal/service/nfs/lookup.h"
#include "internal/service/nfs/nfs.h"
#include "internal/utils/host_facts.h"
#include "pkg/storage/records.h"
#include "pkg/tvorm/codec.h"
#include "pellix/observer/subscriber/subscriber.h"

namespace tavix::service::nfs {
namespace {

namespace tvdc = drive_config::client;
namespace db = pellix::database;

constexpr std::chrono::minutes kRebuildLimit{2};
constexpr std::string_view kPersistFailed = "state update failed, may cause the inconsistent state with system: {}";

// Stored codes are one CSV record: E_RESOLVE_HOSTNAME_FAILED,E_INTERNAL gives two items. NULL and
// the empty string both mean no codes and are answered here, before the decoder sees them.
pellix::Result<std::vector<std::string>> Codes(const db::Field& f) {
  if (f.IsNull() || f.Text().empty()) return std::vector<std::string>();
  return tvorm::DecodeCsvRecord(f.Text());
}

// One finished answer of GetActiveConnections, which may be an error. A snapshot is not changed
// after it is stored, so readers can share it without a lock.
struct Snapshot {
  pellix::Result<std::vector<ActiveConnection>> answer;
  std::chrono::steady_clock::time_point built_at;
};

// Keeps three things in step: the service row, the nfs-server unit and the exports handed to the
// configuration service. The row decides: switching and reading push the unit towards it, while an
// update rewrites the tables and sends the exports inside one transaction. Events sent from here
// leave through a background task, after the change they report has been stored.
class Service final : public NFSService {
 public:
  // Exports takes the dependencies first and d_ refers to its copy; the members after it read d_
  // and not d, which has been moved from. Without a resolver of its own the service uses the
  // process-wide lookup pool.
  explicit Service(Deps d)
      : exports_(std::make_shared<Exports>(std::move(d))),
        d_(exports_->deps()),
        own_lookups_(d_.resolve ? std::make_unique<LookupPool>(d_.resolve) : nullptr),
        lookups_(own_lookups_ ? *own_lookups_ : LookupPool::System()),
        tasks_(d_.pool ? *d_.pool : pellix::executor::Shared("services")) {}
  ~Service() override { Stop(); }

  std::string Name() const override { return "nfs"; }
  std::vector<std::string> Dependencies() const override { return {}; }

  pellix::Status Activate(const pellix::Context& ctx, const model::TavosUser& user) override {
    if (auto st = Switch(ctx, true, true); !st) {
      d_.log->Error("failed to activate nfs: {}", st.error());
      return st;
    }
    Background([events = d_.events] { events->NotifyEnabled(); });
    if (!user.id.is_nil()) Background([events = d_.events, user] { events->ConnectivityEnabled(user); });
    d_.log->Info("nfs is activated");
    return pellix::Ok();
  }
  // Writes the row without asking the configuration service to start the unit. If the unit is not
  // active, the next Settings call sees the difference and starts it.
  pellix::Status ActivateWithoutStorage(const pellix::Context& ctx) override {
    if (auto st = Switch(ctx, true, false); !st) {
      d_.log->Error("failed to activate nfs without storage: {}", st.error());
      return st;
    }
    d_.log->Info("nfs is activated");
    return pellix::Ok();
  }
  pellix::Status Deactivate(const pellix::Context& ctx, const model::TavosUser& user) override {
    if (auto st = Switch(ctx, false, true); !st) {
      d_.log->Error("failed to deactivate nfs: {}", st.error());
      return st;
    }
    if (!user.id.is_nil()) Background([events = d_.events, user] { events->ConnectivityDisabled(user); });
    d_.log->Info("nfs is deactivated");
    return pellix::Ok();
  }
  // Not a pure read: it goes through Settings, so asking may also start or stop the unit.
  pellix::Result<bool> IsActivated(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto row, Settings(ctx));
    return row.enable;
  }
  // The row is returned even when the unit cannot be queried or switched, because Reconcile only
  // logs its failures; an error here always means that the row could not be loaded.
  pellix::Result<model::Service> Settings(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto row, LoadRow(ctx, *d_.db, model::kNFSService));
    Reconcile(ctx, row.enable);
    return row;
  }
  pellix::Status EnsureState(const pellix::Context& ctx) override {
    auto row = Settings(ctx);
    if (!row) return pellix::Fail(pellix::Wrap(std::move(row).error(), "failed to get nfs settings"));
    // A switched-off service needs no exports, so only an enabled row leads to a rebuild; Settings
    // has already tried to bring the unit up by then.
    if (row->enable) {
      if (auto st = exports_->Rebuild(ctx); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "failed to ensure nfs config"));
    }
    d_.log->Info("nfs state ensured: enabled={}", row->enable);
    return pellix::Ok();
  }

  std::shared_ptr<Exports> GetExports() const override { return exports_; }
  void Stop() override {
    tasks_.Stop();
    exports_->Stop();
  }

  void SetSharedDriveGetter(GetSharedDrivesFn fn) override {
    std::lock_guard lock(getter_mu_);
    getter_ = std::move(fn);
  }

  pellix::Result<model::NFSSettings> GetAdvancedSettings(const pellix::Context& ctx) override {
    auto got = Read(ctx);
    if (!got) return pellix::Fail(pellix::Wrap(std::move(got).error(), "get nfs settings"));
    return got;
  }

  // A full update: a missing connection list means none, so it clears the stored clients and
  // rules, and the listed drives are checked every time.
  pellix::Result<IsolationChange> UpdateAdvancedSettings(const pellix::Context& ctx, const model::TavosUser& user,
                                                         const model::NFSSettings& s) override {
    return Update(ctx, s.max_protocol_version, s.domain_name, s.connections.value_or(std::vector<model::NFSConnection>{}),
                  true, user);
  }

  pellix::Result<IsolationChange> UpdateAdvancedSettingsPartial(const pellix::Context& ctx, const model::TavosUser& user,
                                                                const NFSSettingsPatch& patch) override {
    // One hold of the lock covers the read, the merge and the write. Without it two patches could
    // start from the same stored values, and the later one would put back the field the earlier
    // one had changed.
    std::lock_guard lock(exports_->settings_lock());
    auto current = Read(ctx);
    if (!current) {
      return pellix::Fail(pellix::Wrap(pellix::Wrap(std::move(current).error(), "get nfs settings"),
                                       "get current nfs advanced settings"));
    }
    if (patch.max_protocol_version) current->max_protocol_version = *patch.max_protocol_version;
    if (patch.domain_name) current->domain_name = *patch.domain_name;
    if (patch.connections) current->connections = *patch.connections;
    // Update rewrites everything, so a patch of the domain alone still sends all connections
    // again, but with the drive checks off: a drive encrypted since its rule was made does not
    // block the change.
    return Update(ctx, current->max_protocol_version, current->domain_name,
                  current->connections.value_or(std::vector<model::NFSConnection>{}), patch.connections.has_value(), user);
  }

  // Answers come in the order of first appearance, with duplicates dropped. An address passes
  // without a lookup; a malformed name gets its error at once; the remaining names are looked up
  // together under one deadline, so a slow name can delay the others only up to that limit.
  std::vector<ResolveHostname> TestResolveHostnames(const std::vector<std::string>& names) override {
    std::vector<ResolveHostname> out;
    std::set<std::string> seen, lookups;
    for (const auto& name : names) {
      if (!seen.insert(name).second) continue;
      if (utils::IsValidIP(name)) {
        out.push_back({name, ""});
      } else if (utils::IsValidHostname(name)) {
        out.push_back({name, ""});
        lookups.insert(name);
      } else {
        out.push_back({name, std::string(kInvalidHostname)});
      }
    }
    if (lookups.empty()) return out;
    auto found = lookups_.LookupAll(lookups, d_.lookup_deadline);
    for (auto& entry : out) {
      // Entries that were never looked up keep the code they already have. A name fails when it is
      // absent from the answer, as after a missed deadline, or when its address set is empty.
      if (!lookups.contains(entry.hostname)) continue;
      auto it = found.find(entry.hostname);
      if (it == found.end() || it->second.empty()) entry.error_code = std::string(kResolveHostnameFailed);
    }
    return out;
  }

  pellix::Result<std::vector<ActiveConnection>> GetActiveConnections(const pellix::Context& ctx) override {
    if (auto s = Fresh()) return s->answer;
    // Callers that find no fresh snapshot queue here, and each looks again once it has the lock,
    // so a burst of requests costs one query of the configuration service.
    std::lock_guard lock(rebuild_mu_);
    if (auto s = Fresh()) return s->answer;
    auto answer = [&]() -> pellix::Result<std::vector<ActiveConnection>> {
      PX_ASSIGN_OR_RETURN(auto raw, d_.tvdc->NFSActiveConnections(ctx));
      PX_ASSIGN_OR_RETURN(auto settings, GetAdvancedSettings(ctx));
      std::vector<std::string> configured;
      for (const auto& c : settings.connections.value_or(std::vector<model::NFSConnection>{})) configured.push_back(c.client);
      return CorrelateActiveConnections(raw, configured, [this](const std::set<std::string>& names) {
        std::map<std::string, std::set<std::string>> sets;
        std::set<std::string> lookups;
        for (const auto& n : names) {
          if (utils::IsValidIP(n)) {
            sets[n] = {n};
          } else {
            lookups.insert(n);
          }
        }
        for (auto& [name, ips] : lookups_.LookupAll(lookups, d_.lookup_deadline)) sets[name].insert(ips.begin(), ips.end());
        return sets;
      });
    }();
    // Stored for errors as well, so a failing configuration service is not asked again by each
    // caller within the lifetime. The age counts from here, after the lookups, so slow lookups do
    // not eat into it.
    std::atomic_store(&snapshot_, std::make_shared<const Snapshot>(Snapshot{answer, std::chrono::steady_clock::now()}));
    return answer;
  }

 private:
  // Called with and without rebuild_mu_, so the pointer is loaded atomically. The returned share
  // keeps the snapshot alive if a newer one replaces it meanwhile.
  std::shared_ptr<const Snapshot> Fresh() const {
    auto s = std::atomic_load(&snapshot_);
    if (s && std::chrono::steady_clock::now() - s->built_at < d_.connections_ttl) return s;
    return nullptr;
  }

  // Queues a report on the task group so that the caller does not wait for the receiver. The
  // callables carry copies of what they need, since they may run after the calling method has
  // returned; a refused task is logged and its event dropped.
  template <typename F>
  void Background(F fn) {
    if (!d_.events) return;
    if (auto st = tasks_.Go([fn = std::move(fn)](const pellix::Context&) mutable { fn(); }); !st) {
      d_.log->Warn("nfs event not reported: {}", st.error());
    }
  }

  // Asks the configuration service first and writes the row only after it agreed, so a refused
  // request leaves the row alone. If the write fails, the unit has already changed; the row still
  // holds the old value and the next Reconcile turns the unit back to it.
  pellix::Status Switch(const pellix::Context& ctx, bool on, bool call) {
    if (call) {
      auto st = on ? d_.tvdc->NFSActivate(ctx) : d_.tvdc->NFSDeactivate(ctx);
      if (!st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "failed to {} nfs", on ? "activate" : "deactivate"));
    }
    auto st = PersistRow(ctx, *d_.db, model::kNFSService, on);
    if (!st) d_.log->Error(fmt::runtime(kPersistFailed), st.error());
    return st;
  }

  // The unit follows the row; the row is never corrected from the unit.
  void Reconcile(const pellix::Context& ctx, bool on) {
    auto state = d_.tvdc->ServiceState(ctx, "nfs-server");
    if (!state) {
      d_.log->Error("failed to get tvdc nfs state: {}", state.error());
      return;
    }
    // Only the exact wanted state counts as agreement. With the row on, failed leads to a start;
    // with the row off, activating leads to a stop, and so does failed.
    if (*state == (on ? "active" : "inactive")) return;
    d_.log->Warn("nfs status inconsist: database: {}, system: {}", on, *state);
    auto st = on ? d_.tvdc->NFSActivate(ctx) : d_.tvdc->NFSDeactivate(ctx);
    if (!st) d_.log->Warn("failed to ensure nfs state: {}", st.error());
  }

  // Without a getter, or when it fails, the map is empty and the settings are still read; the
  // error goes to the log only.
  std::map<model::Uuid, model::SharedDrive> DriveMap() {
    GetSharedDrivesFn getter;
    {
      std::lock_guard lock(getter_mu_);
      getter = getter_;
    }
    std::map<model::Uuid, model::SharedDrive> out;
    if (!getter) return out;
    auto drives = getter();
    if (!drives) {
      d_.log->Error("get shared drives: {}", drives.error());
      return out;
    }
    for (auto& drive : *drives) out.emplace(drive.id, std::move(drive));
    return out;
  }

  // Starts from version 3 and an empty domain, which stand when no settings row exists. Rules come
  // with their client through a left join, and clients without any rule follow as rules with no
  // drive set, so that they come back as connections with an empty drive list.
  pellix::Result<model::NFSSettings> Read(const pellix::Context& ctx) {
    model::NFSSettings out{.max_protocol_version = "3"};
    std::vector<model::NFSSharedDriveRule> rules;
    auto st = d_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      auto row = tx.QueryRow("SELECT max_protocol_version, domain_name FROM nfs_settings LIMIT 1");
      if (!row) return pellix::Fail(pellix::Wrap(std::move(row).error(), "get nfs settings row"));
      if (*row) {
        out.max_protocol_version = std::string((**row)[0].Text());
        out.domain_name = std::string((**row)[1].Text());
      }
      auto got = tx.Query(
          "SELECT r.shared_drive_id::text, r.client, r.options::text, r.error_codes, c.name IS NOT NULL, c.error_codes "
          "FROM nfs_shared_drive_rules r LEFT JOIN nfs_clients c ON c.name = r.client ORDER BY r.shared_drive_id, r.client");
      if (!got) return pellix::Fail(pellix::Wrap(std::move(got).error(), "get nfs rules"));
      for (const auto& r : *got) {
        model::NFSSharedDriveRule rule;
        PX_ASSIGN_OR_RETURN(rule.shared_drive_id, tvorm::ParseUuid(r[0].Text()));
        rule.client = std::string(r[1].Text());
        rule.options.text = std::string(r[2].Text());
        PX_ASSIGN_OR_RETURN(rule.error_codes.items, Codes(r[3]));
        // The flag column tells a missing client row from one whose codes are NULL; the codes
        // alone look the same in both cases.
        if (r[4].Text() == "t") {
          model::NFSClient c{.name = rule.client};
          PX_ASSIGN_OR_RETURN(c.error_codes.items, Codes(r[5]));
          rule.nfs_client = std::move(c);
        }
        rules.push_back(std::move(rule));
      }
      auto extra = tx.Query(
          "SELECT name, error_codes FROM nfs_clients WHERE name NOT IN (SELECT client FROM nfs_shared_drive_rules) ORDER BY name");
      if (!extra) return pellix::Fail(pellix::Wrap(std::move(extra).error(), "get nfs extra clients"));
      for (const auto& r : *extra) {
        model::NFSClient c{.name = std::string(r[0].Text())};
        PX_ASSIGN_OR_RETURN(c.error_codes.items, Codes(r[1]));
        model::NFSSharedDriveRule rule;
        rule.client = c.name;
        rule.nfs_client = std::move(c);
        rules.push_back(std::move(rule));
      }
      return pellix::Ok();
    });
    if (!st) return pellix::Fail(std::move(st).error());
    auto connections = model::ToNFSConnections(rules, DriveMap());
    if (!connections) return pellix::Fail(pellix::Wrap(std::move(connections).error(), "convert to nfs connections"));
    out.connections = std::move(*connections);
    return out;
  }

  // Refuses drives that are encrypted or lie on a pool found on the installed disks.
  pellix::Status CheckDrives(const pellix::Context& ctx, const std::vector<std::string>& ids) {
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    auto enc = conn.Query(
        "SELECT shared_drive_id FROM shared_drive_encryptions WHERE shared_drive_id = ANY($1) "
        "AND status IN ('encrypted', 'encrypting')",
        ids);
    if (!enc) {
      return pellix::Fail(pellix::Wrap(pellix::Wrap(std::move(enc).error(), "query encrypted drives"),
                                       "check encrypted drives in NFS connections"));
    }
    if (!enc->empty()) return pellix::Fail(kDriveEncrypted);
    // A drive counts as lying on a found pool when storage_pools has no row for its pool. An id
    // without a row in shared_drives is not returned by this query and passes.
    auto found = conn.Query(
        "SELECT d.id::text FROM shared_drives d WHERE d.id = ANY($1::uuid[]) AND d.type = 'shared' "
        "AND NOT EXISTS (SELECT 1 FROM storage_pools p WHERE p.id = d.storage_pool_id) ORDER BY d.id",
        ids);
    if (!found) {
      return pellix::Fail(pellix::Wrap(pellix::Wrap(std::move(found).error(), "query drives on found pools"),
                                       "check drives on found pools in NFS connections"));
    }
    if (!found->empty()) {
      std::vector<std::string> bad;
      for (const auto& r : *found) bad.emplace_back(r[0].Text());
      return pellix::Fail(pellix::Wrap(pellix::Error(pkg::storage::ErrPoolReadOnly),
                                       fmt::format("shared drives [{}]", fmt::join(bad, " "))));
    }
    return pellix::Ok();
  }

  // Replaces all clients, rules and settings and sends the resulting exports. Drive ids are
  // gathered once each, and one client that turns off root squash is enough to mark the drive:
  // with client A unsquashed and client B squashed on drive X, ids holds X once and unsquashed
  // holds X. A failure before the commit leaves the tables as they were; the steps after it can
  // only log.
  pellix::Result<IsolationChange> Update(const pellix::Context& ctx, const std::string& version, const std::string& domain,
                                         const std::vector<model::NFSConnection>& connections, bool check_drives,
                                         const model::TavosUser& user) {
    std::vector<std::string> ids;
    std::set<std::string> unsquashed;
    for (const auto& c : connections) {
      for (const auto& drive : c.shared_drives) {
        auto id = tvorm::ToString(drive.id);
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        if (drive.no_root_squash) unsquashed.insert(id);
      }
    }
    if (check_drives && !ids.empty()) PX_TRY(CheckDrives(ctx, ids));
    std::vector<std::string> clients;
    struct NewRule {
      std::string drive, client, options;
    };
    std::vector<NewRule> rules;
    for (const auto& c : connections) {
      if (std::find(clients.begin(), clients.end(), c.client) == clients.end()) clients.push_back(c.client);
      for (const auto& drive : c.shared_drives) {
        model::NFSRuleOptions opts{.permission = drive.permission, .async = c.async, .no_root_squash = drive.no_root_squash};
        rules.push_back({tvorm::ToString(drive.id), c.client, boost::json::serialize(boost::json::value_from(opts))});
      }
    }
    std::vector<std::string> isolated, deleted;
    auto st = d_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      std::map<std::string, bool> state;
      if (!ids.empty()) {
        auto got = tx.Query("SELECT id::text, nfs_isolated FROM shared_drives WHERE id = ANY($1::uuid[])", ids);
        if (!got) return pellix::Fail(pellix::Wrap(std::move(got).error(), "query current NFS isolation state"));
        for (const auto& r : *got) state[std::string(r[0].Text())] = r[1].Text() == "t";
      }
      for (const auto& id : ids) {
        if (!unsquashed.contains(id)) continue;
        // A drive that is already isolated is passed over, so it is neither updated nor reported
        // twice. The flag is only ever set here: squashing the drive again does not clear it.
        if (auto it = state.find(id); it != state.end() && it->second) continue;
        auto up = tx.Query("UPDATE shared_drives SET nfs_isolated = true WHERE id = $1::uuid", id);
        if (!up) return pellix::Fail(pellix::Wrapf(std::move(up).error(), "update nfs_isolated for drive {}", id));
        isolated.push_back(id);
      }
      auto gone = tx.Query("DELETE FROM nfs_clients RETURNING name");
      if (!gone) return pellix::Fail(pellix::Wrap(std::move(gone).error(), "delete nfs clients"));
      for (const auto& r : *gone) deleted.emplace_back(r[0].Text());
      if (auto del = tx.Query("DELETE FROM nfs_shared_drive_rules"); !del) {
        return pellix::Fail(pellix::Wrap(std::move(del).error(), "delete nfs shared drive rules"));
      }
      for (const auto& name : clients) {
        if (auto in = tx.Query("INSERT INTO nfs_clients (name, error_codes) VALUES ($1, '')", name); !in) {
          return pellix::Fail(pellix::Wrap(std::move(in).error(), "create nfs clients"));
        }
      }
      for (const auto& r : rules) {
        auto in = tx.Query(
            "INSERT INTO nfs_shared_drive_rules (shared_drive_id, client, options, error_codes, created_at, updated_at) "
            "VALUES ($1::uuid, $2, $3::jsonb, '', now(), now())",
            r.drive, r.client, r.options);
        if (!in) return pellix::Fail(pellix::Wrap(std::move(in).error(), "create nfs shared drive rules"));
      }
      // Read back from the tables rather than taken from the input, because the exports also need
      // each drive's name and pool.
      auto back = tx.Query(
          "SELECT r.shared_drive_id::text, r.client, r.options::text, d.id IS NOT NULL, d.name, d.storage_pool_id "
          "FROM nfs_shared_drive_rules r LEFT JOIN shared_drives d ON d.id = r.shared_drive_id "
          "ORDER BY r.shared_drive_id, r.client");
      if (!back) return pellix::Fail(pellix::Wrap(std::move(back).error(), "find nfs rules"));
      std::vector<ExportRule> export_rules;
      for (const auto& r : *back) {
        PX_ASSIGN_OR_RETURN(auto id, tvorm::ParseUuid(r[0].Text()));
        export_rules.push_back({.drive_id = id,
                                .client = std::string(r[1].Text()),
                                .options = std::string(r[2].Text()),
                                .drive_found = r[3].Text() == "t",
                                .drive_name = std::string(r[4].Text()),
                                .storage_pool_id = std::string(r[5].Text())});
      }
      auto up = tx.Query(
          "INSERT INTO nfs_settings (singleton, max_protocol_version, domain_name) VALUES (true, $1, $2) "
          "ON CONFLICT (singleton) DO UPDATE SET max_protocol_version = EXCLUDED.max_protocol_version, "
          "domain_name = EXCLUDED.domain_name",
          version, domain);
      if (!up) return pellix::Fail(pellix::Wrap(std::move(up).error(), "upsert nfs settings row"));
      auto configs = BuildExportConfigs(export_rules, version, d_.ids, d_.root_of);
      if (!configs) return pellix::Fail(pellix::Wrap(std::move(configs).error(), "convert to nfs export configs"));
      // Last step inside the transaction: when the configuration service refuses the exports, the
      // returned error rolls back every row written above.
      if (auto rep = exports_->Replace(ctx, &tx, *configs, version, domain); !rep) {
        return pellix::Fail(pellix::Wrap(std::move(rep).error(), "replace all nfs export configs"));
      }
      return pellix::Ok();
    });
    if (!st) {
      d_.log->Error("failed to update nfs connections: {}", st.error());
      return pellix::Fail(std::move(st).error());
    }
    // With old clients A and B and new ones B and C, added is C and removed is A. Added names
    // share one event, while each removed name gets its own.
    std::vector<std::string> added, removed;
    for (const auto& c : clients) {
      if (std::find(deleted.begin(), deleted.end(), c) == deleted.end()) added.push_back(c);
    }
    for (const auto& c : deleted) {
      if (std::find(clients.begin(), clients.end(), c) == clients.end()) removed.push_back(c);
    }
    if (!user.id.is_nil()) {
      if (!added.empty()) {
        Background([events = d_.events, user, text = fmt::format("{}", fmt::join(added, ", "))] {
          events->ConnectionsAdded(user, text);
        });
      }
      if (!removed.empty()) {
        Background([events = d_.events, user, removed] {
          for (const auto& c : removed) events->ConnectionRemoved(user, c);
        });
      }
    }
    IsolationChange change;
    if (!isolated.empty()) {
      std::map<std::string, std::string> names;
      auto got = [&]() -> pellix::Status {
        PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
        PX_ASSIGN_OR_RETURN(auto rows, conn.Query("SELECT id::text, name FROM shared_drives WHERE id = ANY($1::uuid[])", isolated));
        for (const auto& r : rows) names[std::string(r[0].Text())] = std::string(r[1].Text());
        return pellix::Ok();
      }();
      // The new settings are committed by now, so a failed name lookup must not fail the update;
      // the drive is then reported with an empty name, and its id is still returned.
      if (!got) d_.log->Warn("failed to fetch names for newly isolated drives: {}", got.error());
      for (const auto& id : isolated) {
        auto it = names.find(id);
        if (it == names.end()) d_.log->Warn("newly isolated drive {} not found, reporting event with empty name", id);
        Background([events = d_.events, user, name = it == names.end() ? std::string() : it->second] {
          events->SquashChanged(user, name);
        });
        change.newly_isolated_drive_ids.push_back(*tvorm::ParseUuid(id));
      }
    }
    return change;
  }

  // Owns the dependencies that d_ refers to, so it has to be declared before d_ and outlive it.
  std::shared_ptr<Exports> exports_;
  const Deps& d_;
  std::mutex getter_mu_;
  GetSharedDrivesFn getter_;
  std::mutex rebuild_mu_;
  std::shared_ptr<const Snapshot> snapshot_;
  // Host-name lookups: a pool of the given resolver, or the process's shared one.
  std::unique_ptr<LookupPool> own_lookups_;
  LookupPool& lookups_;
  pellix::executor::TaskGroup tasks_;  // last: stopped before the rest goes
};

}  // namespace

std::vector<ActiveConnection> CorrelateActiveConnections(
    const std::vector<tvdc::NFSRawActiveConnection>& raw, const std::vector<std::string>& configured,
    const std::function<std::map<std::string, std::set<std::string>>(const std::set<std::string>&)>& resolve_sets) {
  const std::set<std::string> known(configured.begin(), configured.end());
  std::set<std::string> names;
  for (const auto& e : raw) {
    if (!known.contains(e.identifier)) names.insert(e.identifier);
  }
  std::map<std::string, std::set<std::string>> sets;
  if (!names.empty()) {
    names.insert(known.begin(), known.end());
    sets = resolve_sets(names);
  }
  std::vector<ActiveConnection> out;
  for (const auto& e : raw) {
    std::string client = e.identifier;
    if (!known.contains(e.identifier)) {
      // The bracket operator adds an empty set for a name without an answer, which matches
      // nothing. Adding entries to a std::map does not move the others, so mine stays valid while
      // theirs is fetched.
      const auto& mine = sets[e.identifier];
      for (const auto& name : configured) {
        const auto& theirs = sets[name];
        if (std::any_of(mine.begin(), mine.end(), [&](const std::string& ip) { return theirs.contains(ip); })) {
          client = name;
          break;
        }
      }
    }
    out.push_back({client, e.protocol_versions});
  }
  return out;
}

std::shared_ptr<NFSService> New(Deps d) {
  if (!d.log) d.log = pellix::logger::Discard();
  return std::make_shared<Service>(std::move(d));
}

void OnSharedDriveChanged(std::shared_ptr<Exports> exports,
                          pellix::observer::subject::Observable<shareddrive::event::Event>& changes,
                          pellix::logger::LoggerPtr log) {
  if (!log) log = pellix::logger::Discard();
  changes.Register(pellix::observer::subscriber::New<shareddrive::event::Event>(
      [exports, log](const shareddrive::event::Event& e) {
        const char* what = nullptr;
        // A deletion always rebuilds; an update only when name, status or members changed. A
        // change of the quota alone, or an update without extras, leaves the exports alone.
        if (e.action == shareddrive::event::kDelete) {
          what = "delete";
        } else if (const auto* x = e.GetUpdateExtras(); x && (x->HasUpdateName() || x->HasUpdateStatus() || x->HasUpdateMembers())) {
          what = "update";
        }
        if (what == nullptr) return;
        // The publisher waits for the rebuild: a configuration service that hangs must
        // not hold it (and the settings lock) for good.
        auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kRebuildLimit);
        auto st = exports->Rebuild(ctx);
        cancel();
        if (!st) {
          log->Error("failed to update NFS config for shared drive ({}) {}: {}", tvorm::ToString(e.shared_drive.id), what, st.error());
        }
      }));
}

// The hook answers Ok even when the rebuild fails, so a failing export configuration does not fail
// the provisioning that calls it; the error is only logged.
std::function<pellix::Status(const pellix::Context&)> EnsureNFSConfigHook(std::shared_ptr<Exports> exports,
                                                                          pellix::logger::LoggerPtr log) {
  if (!log) log = pellix::logger::Discard();
  return [exports, log](const pellix::Context& ctx) -> pellix::Status {
    if (auto st = exports->Rebuild(ctx); !st) log->Error("failed to ensure NFS config: {}", st.error());
    return pellix::Ok();
  };
}

}  // namespace tavix::service::nfs
