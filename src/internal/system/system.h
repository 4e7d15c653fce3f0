// The daemon's side of the console's system facts: the hook the framework's system
// manager calls when the time zone, the console name or remote access changes, fanning
// each change out to the daemon's listeners.
//
//   auto handler = std::make_shared<system::Handler>(app.Logger("systemEventHandler"));
//   handler->AddTimezoneChangedCallback([&] { snapshots.OnTimezoneChanged(); });  // start-up only
//   app.SystemManager().SetHook(handler->Hook());
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brevane/pkg/system/system.h"
#include "pellix/logger/logger.h"

namespace tavix::system {

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  using Callback = std::function<void()>;
  using NameCallback = std::function<void(const std::string& old_name, const std::string& new_name)>;

  explicit Handler(pellix::logger::LoggerPtr log);

  // Listeners, added during start-up before the hook is installed; each list runs in the
  // order of adding.
  void AddTimezoneChangedCallback(Callback cb);
  void AddConsoleNameChangedCallback(NameCallback cb);
  void AddRemoteAccessChangedCallback(Callback cb);

  // The hook for the framework's manager; it holds the handler.
  brevane::system::Hook Hook();

  // Each logs its name at debug level ("onTimezoneChangedHandler is invoked." and so on),
  // then calls its listeners in order on the caller's thread. A listener that throws is
  // logged; the others still run.
  void OnTimezoneChangedHandler() const;
  void OnConsoleNameChangedHandler(const std::string& old_name, const std::string& new_name) const;
  void OnRemoteAccessChangedHandler() const;

 private:
  template <typename List, typename... Args>
  void RunAll(const List& list, std::string_view what, const Args&... args) const;

  pellix::logger::LoggerPtr log_;
  std::vector<Callback> on_timezone_changed_cbs_;
  std::vector<NameCallback> on_console_name_changed_cbs_;
  std::vector<Callback> on_remote_access_changed_cbs_;
};

}  // namespace tavix::system
