// The console's feeds as the daemon follows them: the handlers of console-status, network
// and system changes installed as the hooks of the framework's managers, the local-network
// detector, the time-zone check (before and after set-up) and the console-owner watch.
// Entries built before this one add their listeners to the handlers through the wiring;
// the hooks are installed in Start, once every list is complete, and removed at the stop.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cmd/tavix-drive/delayinit/timezone.h"
#include "cmd/tavix-drive/subsystems/remote_backup.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/consolestatus/consolestatus.h"
#include "internal/network/network.h"
#include "internal/notification/manager.h"
#include "internal/ownerwatch/ownerwatch.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/system/system.h"
#include "pellix/executor/timer.h"
#include "pkg/protect/m365backup/service/service.h"

namespace tavix::cmd::subsystems {

namespace {

using namespace std::chrono_literals;

class ConsoleFeeds final : public subsystem::Subsystem {
 public:
  ConsoleFeeds(brevane::application::Application& app, std::shared_ptr<consolestatus::Handler> status,
               std::shared_ptr<network::Handler> net, std::shared_ptr<system::Handler> sys,
               std::vector<ownerwatch::Pauser> pausers, std::function<void()> notify_transfer_completed)
      : app_(app),
        log_(app.Logger("app")),
        status_(std::move(status)),
        net_(std::move(net)),
        sys_(std::move(sys)),
        pausers_(std::move(pausers)),
        notify_transfer_completed_(std::move(notify_transfer_completed)) {}
  std::string_view Name() const override { return "consolefeeds"; }

  delayinit::Lists DelayedItems() override {
    auto check = [this](const pellix::Context&) {
      auto& facts = app_.SystemManager();
      delayinit::CheckTimezoneOnFirstBoot(*log_, facts.Timezone(), facts.IsSetup(), [sys = sys_] { sys->OnTimezoneChangedHandler(); });
    };
    return {.first_setup = {{"time-zone check", check}},
            .after_setup = {{"console owner watch", [this](const pellix::Context&) { StartOwnerWatch(); }},
                            {"time-zone check", check}}};
  }

  pellix::Status Start(const pellix::Context&) override {
    app_.ConsoleStatusManager().SetHook(status_->Hook());
    app_.NetworkManager().SetHook(net_->Hook());
    app_.SystemManager().SetHook(sys_->Hook());
    return pellix::Ok();
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    if (watch_.Armed()) {
      log_->Info("stopping console owner watch...");
      watch_.Stop();
    }
    app_.SystemManager().SetHook({});
    app_.NetworkManager().SetHook({});
    app_.ConsoleStatusManager().SetHook({});
  }

 private:
  void StartOwnerWatch() {
    std::lock_guard lock(mu_);
    if (stopped_ || watch_.Armed()) return;
    // A new owner must not go on backing up with the old owner's cloud account: every
    // cloud-storage backup service pauses its tasks until the owner resumes them.
    auto check = std::make_shared<ownerwatch::OwnerCheck>(
        [&app = app_] { return app.SystemManager().Owner().id; },
        ownerwatch::Deps{.log = log_,
                         .pause = [this](const pellix::Context& c) { return ownerwatch::PauseAll(c, pausers_); },
                         .notify_transfer_completed = notify_transfer_completed_});
    watch_.Start({.name = "console owner watch", .period = 3s, .first = 0s, .logger = log_},
                 [check](const pellix::Context& ctx) { (*check)(ctx); });
  }

  brevane::application::Application& app_;
  pellix::logger::LoggerPtr log_;
  std::shared_ptr<consolestatus::Handler> status_;
  std::shared_ptr<network::Handler> net_;
  std::shared_ptr<system::Handler> sys_;
  std::vector<ownerwatch::Pauser> pausers_;
  std::function<void()> notify_transfer_completed_;
  std::mutex mu_;
  bool stopped_ = false;
  pellix::executor::Ticker watch_;
};

class FeedHandlers final : public subsystem::Subsystem {
 public:
  std::string_view Name() const override { return "feedhandlers"; }
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewFeedHandlers(Wiring& w) {
  w.console_status_events = std::make_shared<consolestatus::Handler>(w.app.Logger("consoleStatusEventHandler"));
  w.network_events = std::make_shared<network::Handler>(w.app.Logger("networkEventHandler"));
  w.system_events = std::make_shared<system::Handler>(w.app.Logger("systemEventHandler"));
  w.local_network = std::make_shared<const network::Detector>(w.app.NetworkManager());
  // The process keeps the console's zone when it changes, before the other listeners
  // (schedules that follow the zone) run.
  w.system_events->AddTimezoneChangedCallback([&app = w.app, log = w.app.Logger("app")] {
    delayinit::AdoptConsoleTimezone(*log, app.SystemManager().Timezone());
  });
  return std::make_unique<FeedHandlers>();
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewConsoleFeeds(Wiring& w) {
  auto status = w.console_status_events;
  auto net = w.network_events;
  auto sys = w.system_events;
  if (!status || !net || !sys) return pellix::Failf("console feed handlers missing from the wiring");
  // The remote backup task engine's cloud-storage tasks are paused on an owner change.
  std::vector<ownerwatch::Pauser> pausers;
  if (w.remote_backup && w.remote_backup->tasks) {
    pausers.push_back([tasks = w.remote_backup->tasks](const pellix::Context& ctx) {
      return tasks->PauseXQSForOwnerTransfer(ctx);
    });
  }
  // Then the Microsoft 365 backup's cloud copies.
  if (auto m365 = w.m365_backup) {
    pausers.push_back([m365](const pellix::Context&) { return m365->PauseXQSForOwnerTransfer(); });
  }
  std::function<void()> notify;
  if (auto n = w.notifications) {
    notify = [n] {
      if (auto note = n->NewXQSStatusChangedNotification("cloudstorage.owner_transfer.completed")) n->Publish(note);
    };
  }
  return std::make_unique<ConsoleFeeds>(w.app, std::move(status), std::move(net), std::move(sys), std::move(pausers),
                                        std::move(notify));
}

}  // namespace tavix::cmd::subsystems
