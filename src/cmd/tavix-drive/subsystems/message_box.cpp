// The console's message box: connected once the console is set up, disconnected at the
// stop.
#include <atomic>

#include "brevane/internal/messagebox/messagebox.h"
#include "cmd/tavix-drive/subsystems/wiring.h"
#include "internal/group/service.h"

namespace tavix::cmd::subsystems {

namespace {

class MessageBox final : public subsystem::Subsystem {
 public:
  MessageBox(pellix::logger::LoggerPtr log, std::unique_ptr<brevane::messagebox::Manager> manager)
      : log_(std::move(log)), manager_(std::move(manager)) {}
  std::string_view Name() const override { return "messagebox"; }

  delayinit::Lists DelayedItems() override {
    return {.after_setup = {{"message box", [this](const pellix::Context&) {
                               log_->Info("Connecting message box manager...");
                               manager_->Connect();
                               connected_ = true;
                             }}}};
  }

  void Stop() override {
    if (!connected_.exchange(false)) return;
    log_->Info("Disconnecting message box manager...");
    manager_->Close();
  }

 private:
  pellix::logger::LoggerPtr log_;
  std::unique_ptr<brevane::messagebox::Manager> manager_;
  std::atomic<bool> connected_{false};
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewMessageBox(Wiring& w) {
  auto manager = brevane::messagebox::New([&app = w.app](std::string_view section) { return app.GetConfig(section); },
                                          w.app.Logger("MessageBoxManager"));
  // The group service follows the console's group feeds until it closes.
  if (w.group_service) w.group_service->StartEventListening(*manager);
  w.message_box = manager.get();
  return std::make_unique<MessageBox>(w.app.Logger("app"), std::move(manager));
}

}  // namespace tavix::cmd::subsystems
