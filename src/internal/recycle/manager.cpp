/*
 * Keeps the recycle switches of shared and personal drives and starts the migrations that go with
 * them. Migration work, its failure rows and the retry loop belong to the Migrator held in mg_;
 * the manager resolves which drive is meant and orders the steps. The personal switch is one row
 * in services that is also sent to TVDC, the shared switch a column per drive. Both setters do
 * their outside work inside the database transaction, so that a failure there rolls the row back.
 */
#include <memory>

#include "internal/drives/drives.h"
#include "internal/recycle/migrator.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::recycle {
namespace {

namespace db = pellix::database;

// A missing row reads as off; only a failed query or a value that does not read as a boolean is an
// error.
pellix::Result<bool> ReadPersonalSwitch(db::Querier& q) {
  auto rows = q.Query("SELECT enable FROM services WHERE id = $1", tvorm::Bind(model::kSambaRecyclePersonalDriveService.id));
  if (!rows) return pellix::Fail(pellix::Wrap(rows.error(), "read samba recycle personal drive service row"));
  if (rows->empty()) return false;
  auto on = (*rows)[0][0].Bool();
  if (!on) return pellix::Fail(pellix::Wrap(on.error(), "read samba recycle personal drive service row"));
  return *on;
}

class ManagerImpl final : public Manager {
 public:
  // mg_ is given d_ rather than d, as d has been moved from and only d_ has been checked and has a
  // logger filled in.
  explicit ManagerImpl(Deps d) : d_(Normalise(std::move(d))), mg_(d_) {}
  ~ManagerImpl() override { Stop(); }

  void AddPostSetSharedDriveFns(std::vector<PostSetSharedDriveFn> fns) override {
    for (auto& f : fns) post_set_.push_back(std::move(f));
  }

  pellix::Status Init(const pellix::Context& ctx) override { return Apply(ctx); }

  pellix::Status Migrate(const pellix::Context& ctx, const model::Uuid& id, std::string_view type,
                         std::string_view trigger) override {
    return mg_.Migrate(ctx, id, type, trigger);
  }

  // A path that does not parse, a snapshot, an unknown drive and a failed lookup all answer Ok;
  // only the migration itself can return an error.
  pellix::Status MigrateByPath(const pellix::Context& ctx, std::string_view path, std::string_view trigger) override {
    auto parsed = tvpath::ParseDrivePath(path);
    if (!parsed) {
      d_.log->Warn("samba recycle migrate by path: parse {}: {}", path, parsed.error());
      return pellix::Ok();
    }
    auto& drive = parsed->drive;
    if (drive->IsSnapshot()) return pellix::Ok();
    const std::string name = drive->DriveName();
    if (drive->IsShared()) {
      // Names match without regard to case, with the exact spelling first: name <> $1 is false for
      // it, and false sorts before true. With drives Media and media, the path name media picks
      // media; the id breaks remaining ties.
      auto rows = d_.db->Query(ctx, "SELECT id FROM shared_drives WHERE lower(name) = lower($1) AND type = $2 "
                                    "ORDER BY name <> $1, id LIMIT 1",
                               name,
                               std::string(kDriveTypeShared));
      if (!rows) {
        d_.log->Warn("samba recycle migrate: lookup shared drive {}: {}", name, rows.error());
        return pellix::Ok();
      }
      if (rows->empty()) return pellix::Ok();
      model::Uuid id{};
      if (auto st = tvorm::Codec<model::Uuid>::Decode((*rows)[0][0], id); !st) return pellix::Ok();
      return mg_.Migrate(ctx, id, kDriveTypeShared, trigger);
    }
    if (drive->IsPersonal()) {
      // A personal drive is identified by its user's applied policy, not by the user;
      // ResolveDrivePath looks the id up in policies accordingly.
      auto rows = d_.db->Query(ctx, "SELECT applied_policy_id FROM users WHERE username = $1 ORDER BY id LIMIT 1", name);
      if (!rows) {
        d_.log->Warn("samba recycle migrate: lookup personal drive {}: {}", name, rows.error());
        return pellix::Ok();
      }
      if (rows->empty() || (*rows)[0][0].IsNull()) return pellix::Ok();
      model::Uuid policy{};
      if (auto st = tvorm::Codec<model::Uuid>::Decode((*rows)[0][0], policy); !st) return pellix::Ok();
      if (policy == model::Uuid{}) return pellix::Ok();
      return mg_.Migrate(ctx, policy, kDriveTypePersonal, trigger);
    }
    return pellix::Ok();
  }

  std::string PersonalDriveAggregateStatus(const pellix::Context& ctx) override {
    return mg_.StatusForPersonalDriveAggregate(ctx);
  }

  pellix::Result<bool> PersonalDriveEnabled(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    return ReadPersonalSwitch(conn);
  }

  // Sends the stored switch to TVDC again. There is no return value to carry an error, so it is
  // only logged.
  void PostRestore(const pellix::Context& ctx) override {
    if (auto st = Apply(ctx); !st) d_.log->Error("apply personal drive recycle to TVDC failed: {}", st.error());
  }

  pellix::Status SetPersonalDrive(const pellix::Context& ctx, const model::TavosUser&, bool enabled) override {
    auto current = PersonalDriveEnabled(ctx);
    if (!current) return pellix::Fail(pellix::Wrap(current.error(), "read current pd recycle state"));
    // An unchanged switch causes no write and no call to TVDC.
    if (*current == enabled) return pellix::Ok();
    PX_TRY(d_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      model::Service row = model::kSambaRecyclePersonalDriveService;
      row.enable = enabled;
      // Matched on id: an existing row has just enable changed, while a missing one is inserted
      // from the constant.
      if (auto st = tvorm::Upsert(tx, model::ServiceTable(), row, {"id"}, {"enable"}); !st) {
        return pellix::Fail(pellix::Wrap(st.error(), "upsert samba recycle personal drive service row"));
      }
      // Sent before the commit: if TVDC refuses, the lambda fails and the row rolls back, so the
      // stored switch does not claim a state that was not applied.
      PX_TRY(Send(ctx, enabled, "activate samba recycle personal drive", "deactivate samba recycle personal drive"));
      return pellix::Ok();
    }));
    d_.log->Info("samba recycle personal drive set to {}", enabled);
    return pellix::Ok();
  }

  pellix::Status SetSharedDrive(const pellix::Context& ctx, const model::Uuid& id, bool enabled) override {
    const std::string id_text = tvorm::ToString(id);
    // The connection is confined to the lambda, so it is released before WithTx needs one.
    auto drive = [&]() -> pellix::Result<model::SharedDrive> {
      PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
      return tvorm::First(conn, model::SharedDriveTable(), "WHERE id = $1 AND type = $2", id,
                          std::string(kDriveTypeShared));
    }();
    if (!drive) return pellix::Fail(pellix::Wrapf(drive.error(), "get shared drive {}", id_text));
    if (drive->samba_recycle_enabled == enabled) return pellix::Ok();
    PX_TRY(d_.db->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
      if (enabled) {
        // The migration writes its failure row through its own handle, so the row
        // outlives this transaction's rollback and the retry loop takes it up.
        if (auto st = mg_.Migrate(ctx, id, kDriveTypeShared, kTriggerSetSharedDrive); !st) {
          return pellix::Fail(pellix::Error(kErrMigrateFailed,
                                            std::string(kErrMigrateFailed.text()) + ": " + st.error().message()));
        }
      }
      auto r = tx.Query("UPDATE shared_drives SET samba_recycle_enabled = $1, updated_at = now() WHERE id = $2", enabled,
                        id_text);
      if (!r) return pellix::Fail(pellix::Wrapf(r.error(), "update samba_recycle_enabled for {}", id_text));
      // drive was read before the update, so the new value is set by hand for the hooks to see.
      drive->samba_recycle_enabled = enabled;
      for (const auto& fn : post_set_) {
        // Hooks run in the order they were added, within tx; the first failure undoes the column
        // change and skips the rest.
        if (auto st = fn(tx, *drive); !st) {
          return pellix::Fail(pellix::Wrapf(st.error(), "post-set shared drive {}", drive->name));
        }
      }
      d_.log->Info("shared drive {} samba_recycle_enabled set to {}", drive->name, enabled);
      return pellix::Ok();
    }));
    return pellix::Ok();
  }

  std::string SharedDriveStatus(const pellix::Context& ctx, const model::Uuid& id) override {
    return mg_.StatusForSharedDrive(ctx, id);
  }

  void Start() override { mg_.StartRetryLoop(); }
  void Stop() override { mg_.StopRetryLoop(); }

 private:
  // Fills in a discarding logger, so that the other methods can log without testing for null.
  static Deps Normalise(Deps d) {
    pellix::MustHave(d.Check());
    if (!d.log) d.log = pellix::logger::Discard();
    return d;
  }

  // The texts serve only as error prefixes. A missing service is a failure, which Init returns and
  // which rolls back SetPersonalDrive.
  pellix::Status Send(const pellix::Context& ctx, bool enabled, std::string_view on_text, std::string_view off_text) {
    if (!d_.tvdc) return pellix::Failf("{}: no configuration service", enabled ? on_text : off_text);
    auto st = enabled ? d_.tvdc->ActivateSambaRecyclePersonalDrive(ctx) : d_.tvdc->DeactivateSambaRecyclePersonalDrive(ctx);
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), std::string(enabled ? on_text : off_text)));
    return pellix::Ok();
  }

  pellix::Status Apply(const pellix::Context& ctx) {
    auto on = PersonalDriveEnabled(ctx);
    if (!on) return pellix::Fail(pellix::Wrap(on.error(), "read personal drive recycle state failed"));
    PX_TRY(Send(ctx, *on, "activate personal drive recycle failed", "deactivate personal drive recycle failed"));
    d_.log->Info("personal drive recycle state applied to TVDC: enabled={}", *on);
    return pellix::Ok();
  }

  // Has to stay above mg_: members are initialised in the order of declaration, and mg_ is built
  // from d_.
  Deps d_;
  Migrator mg_;
  std::vector<PostSetSharedDriveFn> post_set_;
};

}  // namespace

std::shared_ptr<Manager> New(Deps deps) { return std::make_shared<ManagerImpl>(std::move(deps)); }

// Both lists are read before the first migration, so a failed query leaves the pool's drives
// untouched. After that the answer is Ok whatever the single migrations return.
pellix::Status MigratePoolDrives(const pellix::Context& ctx, Manager& m, db::Service& database, const std::string& pool_id) {
  auto shared = database.Query(ctx, "SELECT id FROM shared_drives WHERE storage_pool_id = $1 AND type = 'shared' ORDER BY id",
                               pool_id);
  if (!shared) return pellix::Fail(pellix::Wrap(shared.error(), "list shared drives of the pool"));
  // DISTINCT gives one migration per policy even where several users share it.
  auto personal = database.Query(ctx,
                                 "SELECT DISTINCT users.applied_policy_id FROM users JOIN policies "
                                 "ON policies.id = users.applied_policy_id WHERE policies.storage_pool_id = $1",
                                 pool_id);
  if (!personal) return pellix::Fail(pellix::Wrap(personal.error(), "list personal drives of the pool"));
  auto each = [&](const db::Rows& rows, std::string_view type) {
    for (const auto& row : rows) {
      model::Uuid id{};
      // A row whose id does not decode is skipped, and the rest go on.
      if (!tvorm::Codec<model::Uuid>::Decode(row[0], id)) continue;
      // Each migration logs and records its own outcome.
      (void)m.Migrate(ctx, id, type, kTriggerOnPoolReady);
    }
  };
  each(*shared, kDriveTypeShared);
  each(*personal, kDriveTypePersonal);
  return pellix::Ok();
}

}  // namespace tavix::recycle
