/*
 * Turns three change notifications into calls on lists of listeners. Hook() hands out closures
 * that lead to the On...Handler methods; each of these writes a debug line and passes its own list
 * to RunAll, which calls the listeners one by one. The lists have no lock, so adding must be over
 * before a notification can arrive.
 */
#include "internal/system/system.h"

#include <exception>

namespace tavix::system {

Handler::Handler(pellix::logger::LoggerPtr log) : log_(log ? std::move(log) : pellix::logger::Discard()) {}

void Handler::AddTimezoneChangedCallback(Callback cb) {
  // An empty function is dropped here, since calling one would throw on each change.
  if (cb) on_timezone_changed_cbs_.push_back(std::move(cb));
}
void Handler::AddConsoleNameChangedCallback(NameCallback cb) {
  if (cb) on_console_name_changed_cbs_.push_back(std::move(cb));
}
void Handler::AddRemoteAccessChangedCallback(Callback cb) {
  if (cb) on_remote_access_changed_cbs_.push_back(std::move(cb));
}

brevane::system::Hook Handler::Hook() {
  // Needs a handler already owned by a shared_ptr; otherwise shared_from_this throws.
  auto self = shared_from_this();
  return {.OnTimezoneChanged = [self] { self->OnTimezoneChangedHandler(); },
          .OnConsoleNameChanged = [self](const std::string& o, const std::string& n) { self->OnConsoleNameChangedHandler(o, n); },
          .OnRemoteAccessChanged = [self] { self->OnRemoteAccessChangedHandler(); }};
}

template <typename List, typename... Args>
void Handler::RunAll(const List& list, std::string_view what, const Args&... args) const {
  for (const auto& cb : list) {
    try {
      // The arguments are const references, so no listener can alter the names the next one gets.
      cb(args...);
    } catch (const std::exception& e) {
      log_->Error("{} listener failed: {}", what, e.what());
    } catch (...) {
      log_->Error("{} listener failed: unknown exception", what);
    }
  }
}

void Handler::OnTimezoneChangedHandler() const {
  log_->Debug("onTimezoneChangedHandler is invoked.");
  RunAll(on_timezone_changed_cbs_, "time zone");
}

void Handler::OnConsoleNameChangedHandler(const std::string& old_name, const std::string& new_name) const {
  log_->Debug("onConsoleNameChangedHandler is invoked.");
  RunAll(on_console_name_changed_cbs_, "console name", old_name, new_name);
}

void Handler::OnRemoteAccessChangedHandler() const {
  log_->Debug("onRemoteAccessChangedHandler is invoked.");
  RunAll(on_remote_access_changed_cbs_, "remote access");
}

}  // namespace tavix::system
