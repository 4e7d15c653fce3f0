// The daemon's delayed initialisation: work that makes sense only once the console's
// core service has answered or the console has been set up. Two background tasks poll
// every 10 ms and run their lists in order, each item after the previous one returned.
//
//   delayinit::Tasks tasks(log, facts, {.first_setup = ..., .after_setup = ..., .setup = ...});
//   app->Start();   // the tasks run beside the servers; a task still waiting ends with the process
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "brevane/application/application.h"
#include "pellix/logger/logger.h"

namespace tavix::cmd::delayinit {

inline constexpr std::chrono::milliseconds kPollInterval{10};

// What the tasks wait for, read from the console's system facts; an absent manager
// reads as "not yet" (an empty MAC address, not set up).
struct ConsoleFacts {
  std::function<std::string()> console_mac;
  std::function<bool()> is_setup;
};

// One step of a list; it handles and logs its own failures.
struct Item {
  std::string name;
  std::function<void()> run;
};
using List = std::vector<Item>;

struct Lists {
  List first_setup;  // only when the console is not set up at the first core answer
  List after_setup;  // the core-connected task, once the console is set up
  List setup;        // the set-up task
};

// Blocks until the condition holds, evaluated every 10 ms from the first tick on; false
// when stopped first.
bool WaitForCondition(const std::function<bool()>& condition, std::stop_token stop);

// The bodies of the two tasks, on the "app" logger.
void DelayInitAfterTavCoreConnected(const pellix::logger::LoggerPtr& log, const ConsoleFacts& facts, const List& first_setup,
                                    const List& after_setup, std::stop_token stop);
void DelayInitAfterConsoleSetup(const pellix::logger::LoggerPtr& log, const ConsoleFacts& facts, const List& setup,
                                std::stop_token stop);

// Starts the core-connected task, then the set-up task. Destroying it stops the waits
// (an item that is running finishes first) and joins both.
class Tasks {
 public:
  Tasks(pellix::logger::LoggerPtr log, ConsoleFacts facts, Lists lists);

 private:
  std::jthread core_connected_;
  std::jthread setup_;
};

// The teardown of a manager: logs the message at info on "app", then stops it.
brevane::application::TeardownFunc MessageTeardown(pellix::logger::LoggerPtr log, std::string message,
                                                   std::function<void()> stop);

}  // namespace tavix::cmd::delayinit
