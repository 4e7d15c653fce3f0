/*
 * Checks single subscribers first, their ids and callbacks, and then the list: the order of calls,
 * what Remove takes out, and that what Current hands out is a fixed snapshot. The callbacks write
 * into locals captured by reference, so the calls and their order can be read back afterwards.
 */
#include "pellix/observer/subscriber/subscriber.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellix::observer::subscriber {
namespace {

TEST(SubscriberTest, NewGivesDistinctRandomIdsAndRunsTheCallback) {
  std::vector<int> got;
  auto a = New<int>([&](const int& v) { got.push_back(v); });
  auto b = New<int>([](const int&) {});
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_FALSE(a->ID().is_nil());
  EXPECT_EQ(a->ID().version(), boost::uuids::uuid::version_random_number_based);
  a->Invoke(7);
  EXPECT_EQ(got, std::vector<int>{7});
}

void CallAll(const List<std::string>& list) {
  for (const auto& s : *list.Current()) s->Invoke("");
}

TEST(SubscriberListTest, RemoveTakesTheFirstRegistrationOfAnIdOnly) {
  std::string calls;
  auto a = New<std::string>([&](const std::string&) { calls += "a"; });
  auto b = New<std::string>([&](const std::string&) { calls += "b"; });
  auto never = New<std::string>([&](const std::string&) { calls += "x"; });
  List<std::string> list;
  list.Add(a);
  list.Add(b);
  // Registered a second time under the same id, so that Remove has two entries to choose between.
  list.Add(a);
  list.Add(nullptr);
  CallAll(list);
  EXPECT_EQ(calls, "aba");

  list.Remove(never);
  list.Remove(nullptr);
  // Dropping the first of a, b, a leaves "ba"; dropping the last would give "ab", and dropping
  // both "b".
  list.Remove(a);
  calls.clear();
  CallAll(list);
  EXPECT_EQ(calls, "ba");
}

TEST(SubscriberListTest, SnapshotIsUntouchedByLaterChanges) {
  List<int> list;
  auto a = New<int>([](const int&) {});
  list.Add(a);
  auto before = list.Current();
  list.Remove(a);
  list.Add(New<int>([](const int&) {}));
  list.Add(New<int>([](const int&) {}));
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ((*before)[0], a);
  EXPECT_EQ(list.Current()->size(), 2u);
}

}  // namespace
}  // namespace pellix::observer::subscriber
