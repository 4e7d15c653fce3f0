#include "internal/service/registry.h"

#include <fmt/format.h>

#include "pkg/tvorm/orm.h"

namespace tavix::service {
namespace {

pellix::Error ServiceNotFound(std::string_view name) { return pellix::Wrapf(pellix::Error(kNotFound), "service {}", name); }

class Registry final : public Manager {
 public:
  Registry(pellix::logger::LoggerPtr log, pellix::executor::Pool& pool) : log_(std::move(log)), tasks_(pool) {}
  ~Registry() override { Stop(); }

  pellix::Status RegisterService(std::shared_ptr<Service> svc) override {
    std::unique_lock lock(mu_);
    auto name = svc->Name();
    if (services_.contains(name)) return pellix::Failf("service registered already");
    auto deps = svc->Dependencies();
    for (const auto& dep : deps) {
      if (!services_.contains(dep)) return pellix::Fail(pellix::Wrapf(pellix::Error(kNotFound), "dependency {}", dep));
    }
    for (const auto& dep : deps) needed_by_[dep].push_back(name);
    services_.emplace(std::move(name), std::move(svc));
    return pellix::Ok();
  }

  pellix::Result<std::shared_ptr<Service>> GetService(std::string_view name) const override {
    std::shared_lock lock(mu_);
    auto it = services_.find(name);
    if (it == services_.end()) return pellix::Fail(ServiceNotFound(name));
    return it->second;
  }

  pellix::Result<model::Service> GetServiceSettings(const pellix::Context& ctx, std::string_view name) const override {
    std::shared_lock lock(mu_);
    auto it = services_.find(name);
    if (it == services_.end()) return pellix::Fail(ServiceNotFound(name));
    return it->second->Settings(ctx);
  }

  pellix::Status ActivateService(const pellix::Context& ctx, const model::TavosUser& user, std::string_view name) override {
    return Activate(ctx, name, true, user);
  }

  pellix::Status DeactivateService(const pellix::Context& ctx, const model::TavosUser& user, std::string_view name) override {
    std::unique_lock lock(mu_);
    return Deactivate(ctx, name, user);
  }

  pellix::Status SetDefaultEnabledServices(const pellix::Context& ctx, const std::vector<std::string>& names) override {
    std::vector<pellix::Error> failures;
    for (const auto& name : names) {
      if (auto st = Activate(ctx, name, false, model::TavosUser{}); !st) failures.push_back(std::move(st).error());
    }
    if (failures.empty()) return pellix::Ok();
    auto err = pellix::Join(std::move(failures));
    log_->Error("failed to set default-enabled services: {}", err);
    return pellix::Fail(std::move(err));
  }

  void AddPostServiceUpdateFns(std::string_view name, std::vector<PostServiceUpdateFn> fns) override {
    std::unique_lock lock(mu_);
    auto& list = hooks_[std::string(name)];
    for (auto& fn : fns) list.push_back(std::move(fn));
  }

  void EnsureServicesState(const pellix::Context& ctx) override {
    std::shared_lock lock(mu_);
    for (const auto& [name, svc] : services_) {
      if (auto st = svc->EnsureState(ctx); !st) log_->Warn("failed to ensure service {} state: {}", name, st.error());
    }
  }

  void Stop() override { tasks_.Stop(); }

 private:
  pellix::Status Activate(const pellix::Context& ctx, std::string_view name, bool with_storage, const model::TavosUser& user) {
    std::unique_lock lock(mu_);
    auto it = services_.find(name);
    if (it == services_.end()) return pellix::Fail(ServiceNotFound(name));
    Service& svc = *it->second;
    auto on = svc.IsActivated(ctx);
    if (!on) return pellix::Fail(pellix::Wrapf(std::move(on).error(), "failed to get service {} state", name));
    if (*on) return pellix::Ok();
    for (const auto& dep : svc.Dependencies()) {
      auto d = services_.find(dep);
      if (d == services_.end()) return pellix::Fail(pellix::Wrapf(pellix::Error(kNotActivated), "dependency {}", dep));
      auto dep_on = d->second->IsActivated(ctx);
      if (!dep_on) return pellix::Fail(pellix::Wrapf(std::move(dep_on).error(), "failed to get dependency service state"));
      if (!*dep_on) return pellix::Fail(pellix::Wrapf(pellix::Error(kNotActivated), "dependency {}", dep));
    }
    if (with_storage) {
      if (auto st = svc.Activate(ctx, user); !st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "failed to start service {}", name));
    } else if (auto st = svc.ActivateWithoutStorage(ctx); !st) {
      return pellix::Fail(pellix::Wrapf(std::move(st).error(), "failed to start service {} without storage", name));
    }
    StartHooks(svc.Name());
    return pellix::Ok();
  }

  // Runs under the write lock held by the caller.
  pellix::Status Deactivate(const pellix::Context& ctx, std::string_view name, const model::TavosUser& user) {
    auto it = services_.find(name);
    if (it == services_.end()) return pellix::Fail(ServiceNotFound(name));
    Service& svc = *it->second;
    auto on = svc.IsActivated(ctx);
    if (!on) return pellix::Fail(pellix::Wrapf(std::move(on).error(), "failed to get service {} state", name));
    if (!*on) return pellix::Ok();
    if (auto n = needed_by_.find(name); n != needed_by_.end()) {
      for (const auto& dependent : n->second) {
        auto d = services_.find(dependent);
        if (d == services_.end()) continue;
        auto running = d->second->IsActivated(ctx);
        if (running && !*running) continue;
        if (auto st = Deactivate(ctx, dependent, user); !st) {
          return pellix::Fail(pellix::Wrapf(std::move(st).error(), "failed to stop service {}", dependent));
        }
      }
    }
    if (auto st = svc.Deactivate(ctx, user); !st) return pellix::Fail(pellix::Wrapf(std::move(st).error(), "failed to stop service {}", name));
    StartHooks(svc.Name());
    return pellix::Ok();
  }

  // The hooks of name on the task group; the task waits for the switch to release the
  // lock before it copies the list.
  void StartHooks(std::string name) {
    auto st = tasks_.Go([this, name = std::move(name)](const pellix::Context&) {
      std::vector<PostServiceUpdateFn> hooks;
      {
        std::shared_lock lock(mu_);
        if (auto it = hooks_.find(name); it != hooks_.end()) hooks = it->second;
      }
      std::vector<pellix::Error> failures;
      for (const auto& fn : hooks) {
        if (auto st = fn(name); !st) failures.push_back(std::move(st).error());
      }
      if (!failures.empty()) log_->Error("failed to call post service update hooks: {}", pellix::Join(std::move(failures)));
    });
    if (!st) log_->Warn("post service update hooks of {} not started: {}", name, st.error());
  }

  pellix::logger::LoggerPtr log_;
  mutable std::shared_mutex mu_;  // guards the three maps; a switch holds it throughout
  std::map<std::string, std::shared_ptr<Service>, std::less<>> services_;
  std::map<std::string, std::vector<std::string>, std::less<>> needed_by_;
  std::map<std::string, std::vector<PostServiceUpdateFn>, std::less<>> hooks_;
  pellix::executor::TaskGroup tasks_;  // last: stopped before the maps go
};

}  // namespace

std::shared_ptr<Manager> New(pellix::logger::LoggerPtr log, pellix::logger::LoggerPtr app_log,
                             std::vector<std::shared_ptr<Service>> services, pellix::executor::Pool& pool) {
  if (!log) log = pellix::logger::Discard();
  if (!app_log) app_log = pellix::logger::Discard();
  auto m = std::make_shared<Registry>(std::move(log), pool);
  for (auto& svc : services) {
    auto name = svc->Name();
    if (auto st = m->RegisterService(std::move(svc)); !st) app_log->Error("failed to register {} service: {}", name, st.error());
  }
  return m;
}

pellix::Result<model::Service> LoadRow(const pellix::Context& ctx, pellix::database::Service& db, const model::Service& row) {
  PX_ASSIGN_OR_RETURN(auto found, db.QueryRow(ctx, "SELECT enable FROM services WHERE id = $1::uuid", tvorm::ToString(row.id)));
  model::Service s{row.id, row.name, false};
  if (found) {
    auto on = (*found)[0].Bool();
    if (!on) return pellix::Fail(pellix::Wrapf(std::move(on).error(), "read service {}", row.name));
    s.enable = *on;
  }
  return s;
}

pellix::Status PersistRow(const pellix::Context& ctx, pellix::database::Service& db, const model::Service& row, bool enable) {
  PX_TRY(db.Query(ctx,
                  "INSERT INTO services (id, name, enable) VALUES ($1::uuid, $2, $3) "
                  "ON CONFLICT (id) DO UPDATE SET enable = EXCLUDED.enable",
                  tvorm::ToString(row.id), row.name, enable));
  return pellix::Ok();
}

void EnsureServices(const pellix::Context& ctx, Manager& m, const std::vector<std::string>& names,
                    const pellix::logger::LoggerPtr& log) {
  for (const auto& name : names) {
    auto row = m.GetServiceSettings(ctx, name);
    if (!row) {
      log->Error("failed to get service {} settings: {}", name, row.error());
      continue;
    }
    auto st = row->enable ? m.ActivateService(ctx, model::TavosUser{}, name) : m.DeactivateService(ctx, model::TavosUser{}, name);
    if (!st) log->Error("failed to sync service {} state to {}: {}", name, row->State(), st.error());
  }
  log->Info("all services are ensured");
}

}  // namespace tavix::service
