#include "internal/consolestatus/consolestatus.h"

#include <exception>

namespace tavix::consolestatus {

Handler::Handler(pellix::logger::LoggerPtr log) : log_(log ? std::move(log) : pellix::logger::Discard()) {}

void Handler::AddCallback(Callback cb) {
  if (cb) on_changed_callbacks_.push_back(std::move(cb));
}

brevane::consolestatus::Hook Handler::Hook() {
  return {.OnChange = [self = shared_from_this()](const brevane::consolestatus::ConsoleStatus& s) { self->OnChangedHandler(s); }};
}

void Handler::OnChangedHandler(const brevane::consolestatus::ConsoleStatus& status) const {
  log_->Debug("onChangedHandler is invoked.");
  for (const auto& cb : on_changed_callbacks_) {
    try {
      cb(status);
    } catch (const std::exception& e) {
      log_->Error("console status listener failed: {}", e.what());
    } catch (...) {
      log_->Error("console status listener failed: unknown exception");
    }
  }
}

}  // namespace tavix::consolestatus
