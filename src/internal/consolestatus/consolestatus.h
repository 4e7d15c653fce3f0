// The daemon's side of the console-status feed: the hook the framework's console-status
// manager calls, fanning each new status out to the daemon's listeners.
//
//   auto handler = std::make_shared<consolestatus::Handler>(app.Logger("consoleStatusEventHandler"));
//   handler->AddCallback([](const auto& status) { ... });   // during start-up only
//   app.ConsoleStatusManager().SetHook(handler->Hook());
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "brevane/pkg/consolestatus/consolestatus.h"
#include "pellix/logger/logger.h"

namespace tavix::consolestatus {

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  using Callback = std::function<void(const brevane::consolestatus::ConsoleStatus&)>;

  explicit Handler(pellix::logger::LoggerPtr log);

  // Adds a listener; the list is filled during start-up, before the hook is installed.
  void AddCallback(Callback cb);
  // The hook for the framework's manager; it holds the handler.
  brevane::consolestatus::Hook Hook();
  // Logs "onChangedHandler is invoked." at debug level, then calls every listener in
  // order on the caller's thread. A listener that throws is logged; the others still run.
  void OnChangedHandler(const brevane::consolestatus::ConsoleStatus& status) const;

 private:
  pellix::logger::LoggerPtr log_;
  std::vector<Callback> on_changed_callbacks_;
};

}  // namespace tavix::consolestatus
