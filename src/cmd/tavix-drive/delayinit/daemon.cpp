/*
 * Wires the application's system facts and one after-setup step, which connects the message box
 * manager, into the delayed tasks, whose lambdas hold the application by reference and so need it
 * to outlive them.
 */
#include "cmd/tavix-drive/delayinit/daemon.h"

#include "brevane/internal/messagebox/messagebox.h"

namespace tavix::cmd::delayinit {

namespace app = brevane::application;

Console::Console(app::Application& application) {
  auto log = application.Logger("app");
  // The application owns the core-service client and connects it in Start.
  ConsoleFacts facts{[&application] { return application.SystemManager().ConsoleMac(); },
                     [&application] { return application.SystemManager().IsSetup(); }};
  message_box_ = brevane::messagebox::New([&application](std::string_view section) { return application.GetConfig(section); },
                                          application.Logger("MessageBoxManager"));

  // Only the items whose managers exist are listed.
  Lists lists;
  lists.after_setup.push_back({"message box", [&application, log, mb = message_box_.get()](const pellix::Context&) {
                                 log->Info("Connecting message box manager...");
                                 mb->Connect();
                                 // Registered only after Connect returned, so a throwing Connect
                                 // leaves no teardown behind; mb is a raw pointer to the manager
                                 // this object owns.
                                 application.AddTeardown(MessageTeardown(log, "Disconnecting message box manager...", [mb] { mb->Close(); }));
                               }});
  tasks_ = std::make_unique<Tasks>(log, std::move(facts), std::move(lists));
}

// Joins the tasks first, because a running step may still use message_box_.
Console::~Console() { tasks_.reset(); }

}  // namespace tavix::cmd::delayinit
