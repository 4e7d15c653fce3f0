// The daemon's delayed initialisation: work that makes sense only once the console's
// core service has answered or the console has been set up. Two tasks on the executor's
// "delayinit" pool poll every 10 ms and run their lists in order, each item after the
// previous one returned.
//
//   delayinit::Tasks tasks(log, facts, {.first_setup = ..., .after_setup = ..., .setup = ...});
//   app->Start();   // the tasks run beside the servers; a task still waiting ends with the process
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "brevane/application/server.h"
#include "pellix/context.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"

namespace tavix::cmd::delayinit {

inline constexpr std::chrono::milliseconds kPollInterval{10};

// What the tasks wait for, read from the console's system facts; an absent manager
// reads as "not yet" (an empty MAC address, not set up).
struct ConsoleFacts {
  std::function<std::string()> console_mac;
  std::function<bool()> is_setup;
};

// One step of a list; it handles and logs its own failures. Its context ends when the
// tasks are stopped.
struct Item {
  std::string name;
  std::function<void(const pellix::Context& ctx)> run;
};
using List = std::vector<Item>;

struct Lists {
  List first_setup;  // only when the console is not set up at the first core answer
  List after_setup;  // the core-connected task, once the console is set up
  List setup;        // the set-up task
};

// Blocks until the condition holds, evaluated every 10 ms from the first tick on; false
// when the context ends first.
bool WaitForCondition(const std::function<bool()>& condition, const pellix::Context& ctx);

// The bodies of the two tasks, on the "app" logger.
void DelayInitAfterTavCoreConnected(const pellix::logger::LoggerPtr& log, const ConsoleFacts& facts, const List& first_setup,
                                    const List& after_setup, const pellix::Context& ctx);
void DelayInitAfterConsoleSetup(const pellix::logger::LoggerPtr& log, const ConsoleFacts& facts, const List& setup,
                                const pellix::Context& ctx);

// Starts the core-connected task, then the set-up task, on `pool` (the shared
// "delayinit" pool when null; it needs two workers free). Destroying it cancels their
// context (a running item sees it) and waits for both.
class Tasks {
 public:
  Tasks(pellix::logger::LoggerPtr log, ConsoleFacts facts, Lists lists, pellix::executor::Pool* pool = nullptr);

 private:
  pellix::executor::TaskGroup tasks_;
};

// The teardown of a manager: logs the message at info on "app", then stops it.
brevane::application::TeardownFunc MessageTeardown(pellix::logger::LoggerPtr log, std::string message,
                                                   std::function<void()> stop);

}  // namespace tavix::cmd::delayinit
