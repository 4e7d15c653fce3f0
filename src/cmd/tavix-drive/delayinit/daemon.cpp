#include "cmd/tavix-drive/delayinit/daemon.h"

#include "brevane/internal/messagebox/messagebox.h"

namespace tavix::cmd::delayinit {

namespace app = brevane::application;

Console::Console(app::Application& application) {
  auto log = application.Logger("app");
  app::Config root = application.GetConfig().value_or(app::Config());
  brevane::tavcore::Settings settings;
  settings.host = root.GetString("tavcore.host");
  settings.grpc_address = root.GetString("tavcore.grpcAddress");
  settings.retry_interval = root.GetDuration("tavcore.retryInterval");
  settings.app_name = root.GetString("manifest.name");
  ConsoleFacts facts;
  if (settings.host.empty()) {
    log->Warn("tavcore.host not found in config: the console's core service is not reached");
  } else {
    core_ = brevane::tavcore::New(
        std::move(settings), [&application](const std::string& name) { return application.GetEventManager().Subject(name); },
        application.Logger("tavcore"));
    core_->Connect();
    facts = {[core = core_.get()] { return core->SysInfoSnapshot().mac; },
             [core = core_.get()] { return core->SysInfoSnapshot().is_setup; }};
  }
  message_box_ = brevane::messagebox::New([&application](std::string_view section) { return application.GetConfig(section); },
                                          application.Logger("MessageBoxManager"));

  // Only the items whose managers exist are listed.
  Lists lists;
  lists.after_setup.push_back({"message box", [&application, log, mb = message_box_.get()] {
                                 log->Info("Connecting message box manager...");
                                 mb->Connect();
                                 application.AddTeardown(MessageTeardown(log, "Disconnecting message box manager...", [mb] { mb->Close(); }));
                               }});
  tasks_ = std::make_unique<Tasks>(log, std::move(facts), std::move(lists));
}

Console::~Console() {
  tasks_.reset();
  if (core_) core_->Disconnect();
}

}  // namespace tavix::cmd::delayinit
