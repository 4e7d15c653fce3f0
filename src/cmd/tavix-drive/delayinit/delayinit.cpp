/*
 * Runs named steps on background tasks once a polled condition comes true. Tasks starts two bodies
 * on one executor group; each blocks in WaitForCondition and then passes its list to RunList on
 * the same thread. The bodies do not wait for each other, so their lists may interleave, and the
 * facts' functions must bear calls from both threads.
 */
#include "cmd/tavix-drive/delayinit/delayinit.h"

#include <condition_variable>
#include <mutex>

namespace tavix::cmd::delayinit {
namespace {

// Each item has its own try block, so one that throws is logged and the next still runs. The
// context is not looked at between items, so each item must notice a cancel itself.
void RunList(const pellix::logger::LoggerPtr& log, std::string_view list, const List& items, const pellix::Context& ctx) {
  for (const auto& item : items) {
    log->Info("delay init ({}): {}", list, item.name);
    try {
      item.run(ctx);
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

bool WaitForCondition(const std::function<bool()>& condition, const pellix::Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;  // only woken by the context's end
  std::unique_lock lock(mu);
  // Each tick is counted from the previous one, not from now, so slow checks do not add up to
  // drift. The first check comes 10 ms after the call, even if the condition already holds.
  for (auto tick = std::chrono::steady_clock::now() + kPollInterval;; tick += kPollInterval) {
    pellix::WaitUntil(ctx, cv, lock, tick, [] { return false; });
    // Tested before the condition, so an ended context gives false even when the condition holds.
    if (ctx.Done()) return false;
    if (condition()) return true;
  }
}

void DelayInitAfterTavCoreConnected(const pellix::logger::LoggerPtr& log, const ConsoleFacts& facts, const List& first_setup,
                                    const List& after_setup, const pellix::Context& ctx) {
  if (!WaitForCondition([&] { return CoreConnected(facts); }, ctx)) return;
  log->Info("tavcore connection established");
  // Asked once, before the list starts; a console set up while the list runs still gets the rest
  // of it.
  if (!IsSetup(facts)) RunList(log, "first setup", first_setup, ctx);
  if (!WaitForCondition([&] { return IsSetup(facts); }, ctx)) return;
  RunList(log, "after setup", after_setup, ctx);
  log->Info("delay init after tavcore connected finished");
}

void DelayInitAfterConsoleSetup(const pellix::logger::LoggerPtr& log, const ConsoleFacts& facts, const List& setup,
                                const pellix::Context& ctx) {
  if (!WaitForCondition([&] { return IsSetup(facts); }, ctx)) return;
  log->Info("console setup finished, executing delay init functions after setup");
  RunList(log, "setup", setup, ctx);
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

Tasks::Tasks(pellix::logger::LoggerPtr log, ConsoleFacts facts, Lists lists, pellix::executor::Pool* pool)
    : tasks_(pool ? *pool : pellix::executor::Shared("delayinit")) {
  // The lambda copies log and facts and takes over the lists, since it outlives the constructor's
  // parameters.
  auto started = tasks_.Go([log, facts, first = std::move(lists.first_setup), after = std::move(lists.after_setup)](
                               const pellix::Context& ctx) {
    Guard(log, [&] { DelayInitAfterTavCoreConnected(log, facts, first, after, ctx); });
  });
  // If the first task did not start, the second is not tried, and the error logged below is the
  // first one's.
  if (started) {
    started = tasks_.Go([log, facts, setup = std::move(lists.setup)](const pellix::Context& ctx) {
      Guard(log, [&] { DelayInitAfterConsoleSetup(log, facts, setup, ctx); });
    });
  }
  if (!started) log->Error("delay init not started: {}", started.error());
}

brevane::application::TeardownFunc MessageTeardown(pellix::logger::LoggerPtr log, std::string message,
                                                   std::function<void()> stop) {
  return [log = std::move(log), message = std::move(message), stop = std::move(stop)](int) {
    log->Info("{}", message);
    stop();
  };
}

}  // namespace tavix::cmd::delayinit
