#include "internal/observer/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::observer {
namespace {

namespace subscriber = pellix::observer::subscriber;

struct TrashRemoved {
  std::string path;
};

TEST(StreamTest, PublishesEveryValueToEveryRegistration) {
  Stream<TrashRemoved> stream;
  stream.Publish({"/nobody"});  // no subscribers: nothing happens

  std::vector<std::string> calls;
  auto a = subscriber::New<TrashRemoved>([&](const TrashRemoved& e) { calls.push_back("a " + e.path); });
  auto b = subscriber::New<TrashRemoved>([&](const TrashRemoved& e) { calls.push_back("b " + e.path); });
  stream.Register(a);
  stream.Register(b);
  stream.Publish({"/x"});
  stream.Publish({"/x"});  // the same value again is delivered again
  EXPECT_EQ(calls, (std::vector<std::string>{"a /x", "b /x", "a /x", "b /x"}));

  stream.Unregister(a);
  calls.clear();
  stream.Publish({"/y"});
  EXPECT_EQ(calls, std::vector<std::string>{"b /y"});
}

TEST(StreamTest, CallbacksMayChangeRegistrationsDuringAPass) {
  Stream<int> stream;
  std::vector<std::string> calls;
  auto late = subscriber::New<int>([&](const int& v) { calls.push_back("late " + std::to_string(v)); });
  subscriber::SubscriberPtr<int> once;
  once = subscriber::New<int>([&](const int& v) {
    calls.push_back("once " + std::to_string(v));
    stream.Unregister(once);
    stream.Register(late);
    if (v == 1) stream.Publish(2);  // nested publish from inside a callback
  });
  stream.Register(once);
  stream.Publish(1);
  // The nested publish sees the new list; the outer pass keeps its own.
  EXPECT_EQ(calls, (std::vector<std::string>{"once 1", "late 2"}));

  // The observable side is what owners hand out.
  pellix::observer::subject::Observable<int>& side = stream;
  side.Unregister(late);
  stream.Publish(3);
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace tavix::observer
