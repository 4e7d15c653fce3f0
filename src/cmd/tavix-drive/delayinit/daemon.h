// The daemon's link to the console: the message box, and the delayed lists that run once
// the core service answers and the console is set up.
#pragma once

#include <memory>

#include "brevane/application/application.h"
#include "brevane/pkg/messagebox/messagebox.h"
#include "cmd/tavix-drive/delayinit/delayinit.h"

namespace tavix::cmd::delayinit {

class Console {
 public:
  // Builds the message box manager and starts the two delayed tasks, which read the
  // console's facts from the application's system manager.
  explicit Console(brevane::application::Application& app);
  // Ends the waits still pending.
  ~Console();

  brevane::messagebox::Manager& MessageBoxManager() { return *message_box_; }

 private:
  std::unique_ptr<brevane::messagebox::Manager> message_box_;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace tavix::cmd::delayinit
