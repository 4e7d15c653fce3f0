/*
 * Keeps one process-wide sender behind a mutex and swaps it on request, with a discarding one in
 * place from first use.
 */
#include "pkg/analytics/analytics.h"

#include <mutex>

namespace tavix::pkg::analytics {

namespace {

class Discard final : public ErrorSender {
 public:
  void SendError(std::string_view, std::string_view) override {}
  void SendGeneralError(std::string_view) override {}
};

std::mutex mu;  // guards installed()
std::shared_ptr<ErrorSender>& installed() {
  static std::shared_ptr<ErrorSender> sender = std::make_shared<Discard>();
  return sender;
}

}  // namespace

std::shared_ptr<ErrorSender> Errors() {
  // The caller gets its own reference, so a sender replaced meanwhile lives until the caller is
  // done.
  std::lock_guard lock(mu);
  return installed();
}

std::shared_ptr<ErrorSender> InstallErrorSender(std::shared_ptr<ErrorSender> sender) {
  std::lock_guard lock(mu);
  auto old = std::move(installed());
  installed() = sender ? std::move(sender) : std::make_shared<Discard>();
  return old;
}

}  // namespace tavix::pkg::analytics
