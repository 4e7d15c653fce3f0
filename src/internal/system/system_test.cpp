/*
 * Drives the handler through the hook it returns, the way the framework would, and compares the
 * calls made and the debug lines written. A memory writer keeps the log so that it can be searched
 * afterwards.
 */
#include "internal/system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavix::system {
namespace {

using ::testing::ElementsAre;

TEST(SystemHandler, EachChangeRunsItsListenersInOrder) {
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  auto h = std::make_shared<Handler>(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines));
  std::vector<std::string> calls;
  h->AddTimezoneChangedCallback([&] { calls.push_back("snapshot"); });
  h->AddTimezoneChangedCallback([&] {
    calls.push_back("backup schedule");
    // Thrown from the middle of the list, so the "scrubbing" entry proves that the listeners after
    // a failing one still run.
    throw std::runtime_error("broken");
  });
  h->AddTimezoneChangedCallback([&] { calls.push_back("scrubbing"); });
  h->AddConsoleNameChangedCallback([&](const std::string& o, const std::string& n) { calls.push_back("name " + o + "->" + n); });
  h->AddRemoteAccessChangedCallback([&] { calls.push_back("remote"); });
  auto hook = h->Hook();
  hook.OnTimezoneChanged();
  hook.OnConsoleNameChanged("A", "B");
  hook.OnRemoteAccessChanged();
  EXPECT_THAT(calls, ElementsAre("snapshot", "backup schedule", "scrubbing", "name A->B", "remote"));
  // The log also holds the error line for the broken listener, so only the three known messages
  // are picked out, in the order they were written.
  std::vector<std::string> debug;
  for (const auto& l : lines->Lines()) {
    for (const char* m : {"onTimezoneChangedHandler is invoked.", "onConsoleNameChangedHandler is invoked.",
                          "onRemoteAccessChangedHandler is invoked."}) {
      if (l.find(m) != std::string::npos) debug.push_back(m);
    }
  }
  EXPECT_THAT(debug, ElementsAre("onTimezoneChangedHandler is invoked.", "onConsoleNameChangedHandler is invoked.",
                                 "onRemoteAccessChangedHandler is invoked."));
}

TEST(SystemHandler, WithoutListenersNothingHappensButTheLine) {
  // A null logger is replaced by one that discards, so the handlers can log without checking. The
  // test passes if none of the calls crashes.
  auto h = std::make_shared<Handler>(nullptr);
  auto hook = h->Hook();
  hook.OnTimezoneChanged();
  hook.OnConsoleNameChanged("", "x");
  hook.OnRemoteAccessChanged();
}

}  // namespace
}  // namespace tavix::system
