// The daemon's link to the console: the core-service client, the message box, and the
// delayed lists that run once the core answers and the console is set up.
#pragma once

#include <memory>

#include "brevane/application/application.h"
#include "brevane/internal/tavcore/tavcore.h"
#include "brevane/pkg/messagebox/messagebox.h"
#include "cmd/tavix-drive/delayinit/delayinit.h"

namespace tavix::cmd::delayinit {

class Console {
 public:
  // Connects to the core service ("tavcore" host, grpcAddress, retryInterval), builds the
  // message box manager and starts the two delayed tasks.
  explicit Console(brevane::application::Application& app);
  // Ends the waits still pending and disconnects from the core service: after the
  // application's stop, so the teardowns of the delayed items ran first.
  ~Console();

  brevane::messagebox::Manager& MessageBoxManager() { return *message_box_; }

 private:
  std::unique_ptr<brevane::tavcore::TavCore> core_;  // none without a "tavcore" host
  std::unique_ptr<brevane::messagebox::Manager> message_box_;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace tavix::cmd::delayinit
