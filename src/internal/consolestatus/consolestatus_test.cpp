/*
 * Checks that one status change reaches the callbacks in the order they were added, that a
 * callback which throws does not keep the later ones from running, and that the handler logs the
 * event.
 */
#include "internal/consolestatus/consolestatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavix::consolestatus {
namespace {

TEST(ConsoleStatusHandler, EveryListenerGetsTheStatusInOrder) {
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  auto h = std::make_shared<Handler>(pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines));
  std::vector<std::string> calls;
  // std::to_string promotes the bool to int, so a true flag is recorded as "a 1".
  h->AddCallback([&](const brevane::consolestatus::ConsoleStatus& s) { calls.push_back("a " + std::to_string(s.has_active_user_session())); });
  h->AddCallback([&](const brevane::consolestatus::ConsoleStatus&) { throw std::runtime_error("broken"); });
  h->AddCallback([&](const brevane::consolestatus::ConsoleStatus& s) { calls.push_back("c " + std::to_string(s.has_active_user_session())); });
  brevane::consolestatus::ConsoleStatus status;
  status.set_has_active_user_session(true);
  h->Hook().OnChange(status);
  // No entry stands for the second callback, which throws before it could record anything.
  EXPECT_THAT(calls, ::testing::ElementsAre("a 1", "c 1"));
  bool logged = false;
  for (const auto& l : lines->Lines()) logged = logged || l.find("onChangedHandler is invoked.") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace tavix::consolestatus
