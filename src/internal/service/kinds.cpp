#include "internal/service/kinds.h"

#include <boost/json.hpp>

#include "internal/acl/errors.h"
#include "pkg/tvorm/codec.h"

namespace tavix::service {
namespace {

constexpr std::string_view kPersistFailed = "state update failed, may cause the inconsistent state with system: {}";

// The row, the switch and the logger that every kind keeps. A kind whose switches are
// never reported (reports false) needs no event center nor notification.
class Base : public Service {
 public:
  Base(KindDeps d, std::string name, model::Service row, std::vector<std::string> deps, bool reports = true)
      : d_((pellix::MustHave(reports ? d.Check() : d.CheckStored()), std::move(d))),
        name_(std::move(name)),
        row_(std::move(row)),
        deps_(std::move(deps)),
        tasks_(d_.pool ? *d_.pool : pellix::executor::Shared("services")) {
    if (!d_.log) d_.log = pellix::logger::Discard();
  }
  ~Base() override { tasks_.Stop(); }
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;
  std::vector<std::string> Dependencies() const override { return deps_; }
  std::string Name() const override { return name_; }
  pellix::Result<bool> IsActivated(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto row, Settings(ctx));
    return row.enable;
  }

 protected:
  pellix::Status Persist(const pellix::Context& ctx, bool enable) {
    auto st = PersistRow(ctx, *d_.db, row_, enable);
    if (!st) d_.log->Error(fmt::runtime(kPersistFailed), st.error());
    return st;
  }
  pellix::Result<model::Service> Load(const pellix::Context& ctx) { return LoadRow(ctx, *d_.db, row_); }
  // Re-applies the stored switch by reading it (the reads of SMB and Time Machine push it).
  pellix::Status Ensure(const pellix::Context& ctx, std::string_view label) {
    auto row = Settings(ctx);
    if (!row) return pellix::Fail(pellix::Wrapf(std::move(row).error(), "failed to get {} settings", label));
    d_.log->Info("{} state ensured: enabled={}", label, row->enable);
    return pellix::Ok();
  }
  // Logs a switch's outcome: the failure at error level as "<failure>: <error>", else
  // the success line.
  pellix::Status Logged(pellix::Status st, std::string_view failure, std::string_view success) {
    if (!st) {
      d_.log->Error("{}: {}", failure, st.error());
      return st;
    }
    d_.log->Info("{}", success);
    return pellix::Ok();
  }

  // After a switch that worked: the "enabled" notification (switching on only) and the
  // report for user, each on a task of its own. Nothing is reported for the empty user.
  void Switched(bool on, const model::TavosUser& user, std::string_view legacy_on, std::string_view legacy_off,
                std::string_view message_on, std::string_view message_off) {
    if (on && d_.notify_enabled) {
      Background([notify = d_.notify_enabled, name = name_] { notify(name); });
    }
    if (!d_.events || user.id.is_nil()) return;
    const std::string id = tvorm::ToString(user.id);
    const std::string display = user.Name();
    userservice::LegacyEvent legacy{.type = std::string(on ? legacy_on : legacy_off),
                                    .data = {{"admin", {{"id", id}, {"text", display}}}}};
    userservice::CatalogueEvent catalogue{.message = std::string(on ? message_on : message_off),
                                          .data = {{"user", display}},
                                          .panel_data = {{"performedBy", {{"id", id}}}}};
    Background([center = d_.events, legacy = std::move(legacy), catalogue = std::move(catalogue)]() mutable {
      center->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
    });
  }

  KindDeps d_;
  std::string name_;
  model::Service row_;
  std::vector<std::string> deps_;

 private:
  template <typename F>
  void Background(F fn) {
    if (auto st = tasks_.Go([fn = std::move(fn)](const pellix::Context&) mutable { fn(); }); !st) {
      d_.log->Warn("{} switch not reported: {}", name_, st.error());
    }
  }
  // Last: its tasks are joined before the rest goes.
  pellix::executor::TaskGroup tasks_;
};

class Samba final : public Base {
 public:
  explicit Samba(KindDeps d) : Base(std::move(d), std::string(kSMB), model::kSambaService, {}) {}

  pellix::Status Activate(const pellix::Context& ctx, const model::TavosUser& user) override {
    PX_TRY(Logged(Switch(ctx, true), "failed to activate samba", "samba is activated"));
    Reported(true, user);
    return pellix::Ok();
  }
  pellix::Status ActivateWithoutStorage(const pellix::Context& ctx) override {
    return Logged(Switch(ctx, false), "failed to activate samba without storage", "samba is activated");
  }
  pellix::Status Deactivate(const pellix::Context& ctx, const model::TavosUser& user) override {
    auto st = [&]() -> pellix::Status {
      if (auto s = d_.tvdc->SambaExposureLoopback(ctx); !s) return pellix::Fail(pellix::Wrap(std::move(s).error(), "failed to set samba exposure"));
      d_.log->Info("samba exposure set to loopback (smb switch turned off, smbd stays running)");
      return Persist(ctx, false);
    }();
    PX_TRY(Logged(std::move(st), "failed to deactivate samba", "samba is deactivated (external access off, smbd stays on loopback)"));
    Reported(false, user);
    return pellix::Ok();
  }
  pellix::Result<model::Service> Settings(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto row, Load(ctx));
    Reconcile(ctx, row.enable);
    return row;
  }
  pellix::Status EnsureState(const pellix::Context& ctx) override { return Ensure(ctx, "samba"); }

 private:
  void Reported(bool on, const model::TavosUser& user) {
    Switched(on, user, "smbConnectivityEnabled", "smbConnectivityDisabled", "SMBConnectivityEnabledV1",
             "SMBConnectivityDisabledV1");
  }
  pellix::Status Switch(const pellix::Context& ctx, bool with_storage) {
    if (with_storage) {
      if (auto s = d_.tvdc->SambaActivate(ctx); !s) return pellix::Fail(pellix::Wrap(std::move(s).error(), "failed to activate samba"));
      if (auto s = d_.tvdc->SambaExposureExternal(ctx); !s) return pellix::Fail(pellix::Wrap(std::move(s).error(), "failed to set samba exposure"));
      d_.log->Info("samba exposure set to external (smb switch turned on)");
    }
    return Persist(ctx, true);
  }
  // The server runs whatever the switch says; only its exposure follows the switch.
  void Reconcile(const pellix::Context& ctx, bool on) {
    auto state = d_.tvdc->ServiceState(ctx, "smbd");
    if (!state) {
      d_.log->Error("failed to get smbd state: {}", state.error());
      return;
    }
    if (*state != "active") {
      if (auto s = d_.tvdc->SambaActivate(ctx); !s) {
        d_.log->Error("failed to activate smbd: {}", s.error());
        return;
      }
    }
    auto s = on ? d_.tvdc->SambaExposureExternal(ctx) : d_.tvdc->SambaExposureLoopback(ctx);
    if (!s) {
      d_.log->Error("failed to set samba exposure: {}", s.error());
    } else if (on) {
      d_.log->Info("samba exposure converged to external (smb switch is on)");
    } else {
      d_.log->Info("samba exposure converged to loopback (smb switch is off)");
    }
  }
};

class TimeMachine final : public Base {
 public:
  explicit TimeMachine(KindDeps d) : Base(std::move(d), std::string(kTimeMachine), model::kTimeMachineService, {std::string(kSMB)}) {}

  pellix::Status Activate(const pellix::Context& ctx, const model::TavosUser& user) override {
    PX_TRY(Logged(Switch(ctx, true), "failed to activate time machine", "time machine is activated"));
    Reported(true, user);
    return pellix::Ok();
  }
  pellix::Status ActivateWithoutStorage(const pellix::Context& ctx) override {
    return Logged(Switch(ctx, false), "failed to activate time machine without storage", "time machine is activated");
  }
  pellix::Status Deactivate(const pellix::Context& ctx, const model::TavosUser& user) override {
    auto st = [&]() -> pellix::Status {
      if (auto s = d_.tvdc->DeactivateTimeMachine(ctx); !s) return pellix::Fail(pellix::Wrap(std::move(s).error(), "failed to deactivate time machine"));
      return Persist(ctx, false);
    }();
    PX_TRY(Logged(std::move(st), "failed to deactivate time machine", "time machine is deactivated"));
    Reported(false, user);
    return pellix::Ok();
  }
  // Every read pushes the stored switch; the request's outcome is not the reader's concern.
  pellix::Result<model::Service> Settings(const pellix::Context& ctx) override {
    PX_ASSIGN_OR_RETURN(auto row, Load(ctx));
    auto s = row.enable ? d_.tvdc->ActivateTimeMachine(ctx) : d_.tvdc->DeactivateTimeMachine(ctx);
    if (!s) d_.log->Debug("time machine convergence: {}", s.error());
    return row;
  }
  pellix::Status EnsureState(const pellix::Context& ctx) override { return Ensure(ctx, "time machine"); }

 private:
  void Reported(bool on, const model::TavosUser& user) {
    Switched(on, user, "timeMachineEnabled", "timeMachineDisabled", "TimeMachineEnabledV1", "TimeMachineDisabledV1");
  }
  pellix::Status Switch(const pellix::Context& ctx, bool with_storage) {
    if (with_storage) {
      if (auto s = d_.tvdc->ActivateTimeMachine(ctx); !s) return pellix::Fail(pellix::Wrap(std::move(s).error(), "failed to activate time machine"));
    }
    return Persist(ctx, true);
  }
};

class Stored final : public Base {
 public:
  Stored(KindDeps d, std::string name, model::Service row, std::vector<std::string> deps)
      : Base(std::move(d), std::move(name), std::move(row), std::move(deps), false) {}
  pellix::Status Activate(const pellix::Context& ctx, const model::TavosUser&) override { return On(ctx); }
  pellix::Status ActivateWithoutStorage(const pellix::Context& ctx) override { return On(ctx); }
  pellix::Status Deactivate(const pellix::Context& ctx, const model::TavosUser&) override {
    PX_TRY(Persist(ctx, false));
    d_.log->Info("{} deactivated", Label());
    return pellix::Ok();
  }
  pellix::Result<model::Service> Settings(const pellix::Context& ctx) override { return Load(ctx); }
  pellix::Status EnsureState(const pellix::Context&) override { return pellix::Ok(); }

 private:
  pellix::Status On(const pellix::Context& ctx) {
    PX_TRY(Persist(ctx, true));
    d_.log->Info("{} is activated", Label());
    return pellix::Ok();
  }
  std::string Label() const { return name_ == kADIntegration ? "AD integration" : name_; }
};

class AdvancedACL final : public Base {
 public:
  AdvancedACL(KindDeps d, std::shared_ptr<ACLMigrationStarter> migration)
      : Base(std::move(d), std::string(kACL), model::kACLService, {}, false), migration_(std::move(migration)) {}

  pellix::Status Activate(const pellix::Context& ctx, const model::TavosUser&) override { return Switch(ctx, true); }
  pellix::Status ActivateWithoutStorage(const pellix::Context& ctx) override { return Switch(ctx, false); }
  pellix::Status Deactivate(const pellix::Context&, const model::TavosUser&) override { return pellix::Fail(pellix::Error(kACLCannotDisable)); }
  pellix::Result<model::Service> Settings(const pellix::Context& ctx) override { return Load(ctx); }
  pellix::Status EnsureState(const pellix::Context& ctx) override {
    auto row = Load(ctx);
    if (!row) return pellix::Fail(pellix::Wrap(std::move(row).error(), "advanced-acl: ensure state"));
    d_.log->Info("advanced ACL state ensured: enabled={}", row->enable);
    return pellix::Ok();
  }

 private:
  pellix::Status Switch(const pellix::Context& ctx, bool with_storage) {
    // Without the ACL service nothing could follow the stored switch.
    if (!migration_ || !migration_->Available()) return pellix::Fail(pellix::Error(kACLNotAvailable));
    if (with_storage) {
      if (auto s = d_.tvdc->SambaActivate(ctx); !s) return pellix::Fail(pellix::Wrap(std::move(s).error(), "advanced-acl: ensure smbd running before enable"));
      if (auto s = ConvergeExposure(ctx); !s) return pellix::Fail(pellix::Wrap(std::move(s).error(), "advanced-acl: converge samba exposure before enable"));
    }
    if (auto s = PersistRow(ctx, *d_.db, row_, true); !s) return pellix::Fail(pellix::Wrap(std::move(s).error(), "advanced-acl: persist enable"));
    // The migration outlives the request that started it.
    auto background = pellix::Context::Background();
    if (!with_storage) {
      if (auto s = migration_->MarkEnabledByDefault(background); !s) return pellix::Fail(pellix::Wrap(std::move(s).error(), "advanced-acl: mark enabled by default"));
      d_.log->Info("advanced ACL service activated by default \u2014 migration skipped, no storage pool yet");
      return pellix::Ok();
    }
    auto job = migration_->EnableAll(background);
    if (job) {
      d_.log->Info("advanced ACL service activated \u2014 service migration job started");
    } else if (pellix::Is(job.error(), acl::kNothingToMigrate)) {
      d_.log->Info("advanced ACL service activated \u2014 no shared drives need migration");
    } else {
      return pellix::Fail(pellix::Wrap(std::move(job).error(), "advanced-acl: start service migration"));
    }
    return pellix::Ok();
  }
  pellix::Status ConvergeExposure(const pellix::Context& ctx) {
    auto smb = LoadRow(ctx, *d_.db, model::kSambaService);
    if (!smb) return pellix::Fail(pellix::Wrap(std::move(smb).error(), "read smb switch"));
    if (smb->enable) {
      PX_TRY(d_.tvdc->SambaExposureExternal(ctx));
      d_.log->Info("samba exposure converged to external before ACL enable (smb switch is on)");
    } else {
      PX_TRY(d_.tvdc->SambaExposureLoopback(ctx));
      d_.log->Info("samba exposure converged to loopback before ACL enable (smb switch is off)");
    }
    return pellix::Ok();
  }
  std::shared_ptr<ACLMigrationStarter> migration_;
};

}  // namespace

std::shared_ptr<Service> NewSambaService(KindDeps d) { return std::make_shared<Samba>(std::move(d)); }
std::shared_ptr<Service> NewTimeMachineService(KindDeps d) { return std::make_shared<TimeMachine>(std::move(d)); }
std::shared_ptr<Service> NewADIntegrationService(KindDeps d) {
  return std::make_shared<Stored>(std::move(d), std::string(kADIntegration), model::kADIntegrationService,
                                  std::vector<std::string>{std::string(kSMB)});
}
std::shared_ptr<Service> NewAdvancedACLService(KindDeps d, std::shared_ptr<ACLMigrationStarter> migration) {
  return std::make_shared<AdvancedACL>(std::move(d), std::move(migration));
}
std::shared_ptr<Service> NewStoredService(std::shared_ptr<pellix::database::Service> db, std::string name, model::Service row,
                                          std::vector<std::string> dependencies, pellix::logger::LoggerPtr log) {
  return std::make_shared<Stored>(KindDeps{.db = std::move(db), .log = std::move(log)}, std::move(name), std::move(row),
                                  std::move(dependencies));
}

}  // namespace tavix::service
