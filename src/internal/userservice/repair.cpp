#include "internal/userservice/repair.h"

#include <sys/stat.h>

#include <vector>

#include "internal/model/basic.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/tvorm/orm.h"

namespace tavix::userservice {

namespace {

struct Owner {
  model::Uuid id;
  std::string username;
};

// Users with a drive on the pool and a user name of their own (one user when given).
pellix::Result<std::vector<Owner>> ListRenamedDriveOwners(pellix::database::Service& db, const std::string& pool_id,
                                                          const model::Uuid* user_id) {
  PX_ASSIGN_OR_RETURN(auto conn, db.Acquire(pellix::Context::Background()));
  std::string sql =
      "SELECT users.id::text, users.username FROM users JOIN policies ON policies.id = users.applied_policy_id "
      "WHERE policies.storage_pool_id = $1 AND policies.quota <> 0 AND users.username NOT LIKE $2";
  std::vector<pellix::database::Param> params{tvorm::Bind(pool_id), tvorm::Bind(std::string(model::kSysUsernamePrefix) + "%")};
  if (user_id != nullptr) {
    sql += " AND users.id = $3";
    params.push_back(tvorm::Bind(*user_id));
  }
  sql += " ORDER BY users.id";
  PX_ASSIGN_OR_RETURN(auto rows, conn.Exec(sql, params));
  std::vector<Owner> out;
  for (const auto& row : rows) {
    Owner o;
    PX_ASSIGN_OR_RETURN(o.id, tvorm::ParseUuid(row[0].Text()));
    o.username = std::string(row[1].Text());
    out.push_back(std::move(o));
  }
  return out;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

pellix::Status RenameOrphanedDrive(const pellix::logger::Logger& log, const DriveRenamer& rename, const std::string& pool_id,
                                   const Owner& owner) {
  const std::string sys = model::GenSysUsername(owner.id);
  if (sys.empty()) return pellix::Failf("gen sys username err: empty name");
  const std::string wanted = tvpath::NewPersonalDrivePath(pool_id, owner.username)->String();
  const std::string old = tvpath::NewPersonalDrivePath(pool_id, sys)->String();
  const bool have_wanted = Exists(wanted), have_old = Exists(old);
  if (!have_wanted && have_old) {
    if (auto st = rename(old, wanted); !st) return pellix::Fail(pellix::Wrapf(st.error(), "rename {} to {} err", old, wanted));
    log.Info("repaired personal drive of user {}: renamed {} to {}", tvorm::ToString(owner.id), old, wanted);
  } else if (have_wanted && have_old) {
    log.Warn("repair renamed personal drive of user {}: both {} and {} exist, leaving them", tvorm::ToString(owner.id), old,
             wanted);
  }
  return pellix::Ok();
}

}  // namespace

PoolHook RepairRenamedPersonalDrives(RepairDeps deps) {
  pellix::MustHave(deps.Check());
  auto d = std::make_shared<RepairDeps>(std::move(deps));
  if (!d->log) d->log = pellix::logger::Discard();
  return [d](const std::string& pool_id) -> pellix::Status {
    auto owners = ListRenamedDriveOwners(*d->db, pool_id, nullptr);
    if (!owners) {
      d->log->Error("repair renamed personal drives: list users err: {}", owners.error());
      return pellix::Ok();
    }
    const auto deadline = std::chrono::steady_clock::now() + d->budget;
    for (const Owner& owner : *owners) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        d->log->Warn("repair renamed personal drives: user lanes busy, leaving the rest for the next provisioning");
        break;
      }
      auto lanes = d->lanes.lock();
      if (!lanes) break;
      const model::Uuid id = owner.id;
      auto st = lanes->Do(id, left, [d, pool_id, id]() -> pellix::Status {
        PX_ASSIGN_OR_RETURN(auto again, ListRenamedDriveOwners(*d->db, pool_id, &id));
        if (again.empty()) return pellix::Ok();
        return RenameOrphanedDrive(*d->log, d->rename, pool_id, again.front());
      });
      if (!st && pellix::Is(st.error(), userevent::kTimedOut)) {
        d->log->Warn("repair renamed personal drive of user {}: lane busy, retry on the next provisioning", tvorm::ToString(id));
      } else if (!st) {
        d->log->Error("repair renamed personal drive of user {} err: {}", tvorm::ToString(id), st.error());
      }
    }
    return pellix::Ok();
  };
}

}  // namespace tavix::userservice
