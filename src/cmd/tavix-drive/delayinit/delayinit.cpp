#include "cmd/tavix-drive/delayinit/delayinit.h"

#include <condition_variable>
#include <mutex>

namespace tavix::cmd::delayinit {
namespace {

void RunList(const pellix::logger::LoggerPtr& log, std::string_view list, const List& items) {
  for (const auto& item : items) {
    log->Info("delay init ({}): {}", list, item.name);
    try {
      item.run();
    } catch (const std::exception& e) {
      log->Error("delay init ({}): {} failed: {}", list, item.name, e.what());
    } catch (...) {
      log->Error("delay init ({}): {} failed with an unknown exception", list, item.name);
    }
  }
}

bool IsSetup(const ConsoleFacts& facts) { return facts.is_setup && facts.is_setup(); }
bool CoreConnected(const ConsoleFacts& facts) { return facts.console_mac && !facts.console_mac().empty(); }

}  // namespace

bool WaitForCondition(const std::function<bool()>& condition, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;  // only woken by the stop request
  std::unique_lock lock(mu);
  for (auto tick = std::chrono::steady_clock::now() + kPollInterval;; tick += kPollInterval) {
    cv.wait_until(lock, stop, tick, [] { return false; });
    if (stop.stop_requested()) return false;
    if (condition()) return true;
  }
}

void DelayInitAfterTavCoreConnected(const pellix::logger::LoggerPtr& log, const ConsoleFacts& facts, const List& first_setup,
                                    const List& after_setup, std::stop_token stop) {
  if (!WaitForCondition([&] { return CoreConnected(facts); }, stop)) return;
  log->Info("tavcore connection established");
  if (!IsSetup(facts)) RunList(log, "first setup", first_setup);
  if (!WaitForCondition([&] { return IsSetup(facts); }, stop)) return;
  RunList(log, "after setup", after_setup);
  log->Info("delay init after tavcore connected finished");
}

void DelayInitAfterConsoleSetup(const pellix::logger::LoggerPtr& log, const ConsoleFacts& facts, const List& setup,
                                std::stop_token stop) {
  if (!WaitForCondition([&] { return IsSetup(facts); }, stop)) return;
  log->Info("console setup finished, executing delay init functions after setup");
  RunList(log, "setup", setup);
  log->Info("delay init after console setup finished");
}

// A task's body; nothing it throws leaves the thread.
template <typename F>
void Guard(const pellix::logger::LoggerPtr& log, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log->Error("delay init failed: {}", e.what());
  } catch (...) {
    log->Error("delay init failed with an unknown exception");
  }
}

Tasks::Tasks(pellix::logger::LoggerPtr log, ConsoleFacts facts, Lists lists)
    : core_connected_([log, facts, first = std::move(lists.first_setup), after = std::move(lists.after_setup)](std::stop_token stop) {
        Guard(log, [&] { DelayInitAfterTavCoreConnected(log, facts, first, after, stop); });
      }),
      setup_([log, facts, setup = std::move(lists.setup)](std::stop_token stop) {
        Guard(log, [&] { DelayInitAfterConsoleSetup(log, facts, setup, stop); });
      }) {}

brevane::application::TeardownFunc MessageTeardown(pellix::logger::LoggerPtr log, std::string message,
                                                   std::function<void()> stop) {
  return [log = std::move(log), message = std::move(message), stop = std::move(stop)](int) {
    log->Info("{}", message);
    stop();
  };
}

}  // namespace tavix::cmd::delayinit
