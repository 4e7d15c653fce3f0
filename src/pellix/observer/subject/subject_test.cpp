/*
 * Drives a Subject through updates, registrations and callbacks that call back into it, and
 * compares what each subscriber received with what should have been sent. Recorders collect the
 * values in order of arrival. Except in the last test everything runs on one thread, so a
 * notification pass is over when Update or NotifyAll returns.
 */
#include "pellix/observer/subject/subject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pellix::observer::subject {
namespace {

struct Pool {
  std::string id;
  std::vector<std::string> disks;
  std::map<std::string, int> usage;
  // Compares member by member, so a change deep in the list or map makes two pools unequal.
  bool operator==(const Pool&) const = default;
};

// Records every value a subscriber receives.
template <typename T>
struct Recorder {
  std::vector<T> got;
  // The callback holds this recorder's address, so the recorder must not move and must outlive any
  // pass that can reach it.
  subscriber::SubscriberPtr<T> sub = subscriber::New<T>([this](const T& v) { got.push_back(v); });
};

TEST(SubjectTest, NotifiesOnlyWhenTheValueChanges) {
  const Pool initial{"p1", {"sda", "sdb"}, {{"used", 10}}};
  Pool with_disk = initial;
  with_disk.disks[1] = "sdc";
  Pool with_usage = initial;
  with_usage.usage["used"] = 11;

  struct Case {
    std::string name;
    std::vector<Pool> updates;
    std::vector<Pool> want;
  };
  // An update is compared with the value stored just before it, not with the initial one. In the
  // last case the first return to the initial value therefore notifies and its repetition does
  // not.
  const std::vector<Case> cases = {
      {"equal to the initial value", {initial}, {}},
      {"one element of a nested list", {with_disk}, {with_disk}},
      {"one entry of a nested map", {with_usage}, {with_usage}},
      {"the same new value twice", {with_disk, with_disk}, {with_disk}},
      {"back and forth", {with_disk, initial, initial}, {with_disk, initial}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = New(initial);
    Recorder<Pool> r;
    s->Register(r.sub);
    for (const auto& u : c.updates) s->Update(u);
    EXPECT_EQ(r.got, c.want);
    EXPECT_EQ(s->Get(), c.updates.back());
  }
}

TEST(SubjectTest, StoresACopyOfTheUpdate) {
  auto s = New(Pool{"p1", {}, {}});
  Pool mine{"p1", {"sda"}, {}};
  s->Update(mine);
  mine.disks.push_back("sdb");
  EXPECT_EQ(s->Get().disks, std::vector<std::string>{"sda"});
  // The caller's changed object is a change again.
  Recorder<Pool> r;
  s->Register(r.sub);
  // The caller's pool now has two disks and the stored copy one, so they differ.
  s->Update(mine);
  EXPECT_EQ(r.got.size(), 1u);
}

TEST(SubjectTest, NotifyAllCallsEveryRegistrationWithTheCurrentValue) {
  auto s = New(1);
  s->NotifyAll();  // no subscribers: nothing happens

  Recorder<int> a, b;
  s->Register(a.sub);
  s->Register(b.sub);
  // The list now runs a, b, a, so one pass calls the first recorder twice.
  s->Register(a.sub);
  s->NotifyAll();
  EXPECT_EQ(a.got, (std::vector<int>{1, 1}));
  EXPECT_EQ(b.got, (std::vector<int>{1}));

  s->Unregister(a.sub);  // removes one of the two registrations
  s->Update(2);
  EXPECT_EQ(a.got, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(b.got, (std::vector<int>{1, 2}));

  Recorder<int> stranger;
  s->Unregister(stranger.sub);
  s->Unregister(a.sub);
  s->Unregister(a.sub);  // a second time changes nothing
  s->Update(3);
  EXPECT_EQ(a.got, (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(b.got, (std::vector<int>{1, 2, 3}));
}

TEST(SubjectTest, CallbacksMayUseTheSubjectWithoutDeadlock) {
  auto s = New(0);
  Recorder<int> late;
  std::vector<std::string> calls;
  subscriber::SubscriberPtr<int> self;
  // self is captured by reference because it is assigned only after the callback has been made.
  self = subscriber::New<int>([&](const int& v) {
    calls.push_back("self " + std::to_string(v) + " sees " + std::to_string(s->Get()));
    // Registering replaces the subject's list, while the running pass goes on with the snapshot it
    // took; late therefore misses the value 1.
    s->Register(late.sub);  // first called in the next pass
    s->Unregister(self);
  });
  s->Register(self);
  s->Update(1);
  EXPECT_EQ(calls, std::vector<std::string>{"self 1 sees 1"});
  EXPECT_TRUE(late.got.empty());

  s->Update(2);
  EXPECT_EQ(calls.size(), 1u);  // unregistered itself
  EXPECT_EQ(late.got, std::vector<int>{2});
}

TEST(SubjectTest, LaterSubscribersNeverSeeAnOlderValueAfterANestedUpdate) {
  auto s = New(0);
  auto bump = subscriber::New<int>([&](const int& v) {
    if (v == 1) s->Update(2);  // a nested pass, run before the outer one goes on
  });
  Recorder<int> after;
  s->Register(bump);
  s->Register(after.sub);
  // The outer pass calls bump with 1, whose nested update sends 2 to after. The outer pass then
  // goes on and reads the current value again, so after gets 2 a second time and never 1.
  s->Update(1);
  EXPECT_EQ(after.got, (std::vector<int>{2, 2}));
  EXPECT_EQ(s->Get(), 2);
}

TEST(SubjectTest, AThrowingCallbackStopsThePassButKeepsTheValue) {
  auto s = New(0);
  auto boom = subscriber::New<int>([](const int&) { throw std::runtime_error("boom"); });
  Recorder<int> after;
  s->Register(boom);
  s->Register(after.sub);
  // The value is stored before the pass begins, so the exception leaves 1 in place and only skips
  // the subscribers behind the throwing one.
  EXPECT_THROW(s->Update(1), std::runtime_error);
  EXPECT_EQ(s->Get(), 1);
  EXPECT_TRUE(after.got.empty());
  s->Unregister(boom);
  s->NotifyAll();
  EXPECT_EQ(after.got, std::vector<int>{1});
}

TEST(SubjectTest, OneSourceIsSeenInOrderWhileOthersRegisterConcurrently) {
  constexpr int kUpdates = 2000;
  auto s = New(0);
  Recorder<int> r;
  s->Register(r.sub);

  std::atomic<bool> done{false};
  // Three churning threads and the source: no update starts before all of them are running.
  std::latch started(4);
  std::vector<std::jthread> churn;
  for (int i = 0; i < 3; ++i) {
    churn.emplace_back([&] {
      started.count_down();
      while (!done.load()) {
        // Each round reads the value and changes the list while updates are under way, though only
        // the source thread appends to the recorder.
        auto sub = subscriber::New<int>([&](const int&) { (void)s->Get(); });
        s->Register(sub);
        s->Unregister(sub);
      }
    });
  }
  std::jthread source([&] {
    started.arrive_and_wait();
    for (int v = 1; v <= kUpdates; ++v) s->Update(v);
  });
  // The source is joined before the flag is set, so the churn lasts through all updates. After the
  // join the recorder can be read without a lock.
  source.join();
  done = true;
  churn.clear();

  // Successive values always differ, so each of the 2000 updates reaches the recorder exactly
  // once.
  ASSERT_EQ(r.got.size(), static_cast<size_t>(kUpdates));
  for (int i = 0; i < kUpdates; ++i) ASSERT_EQ(r.got[i], i + 1);
}

}  // namespace
}  // namespace pellix::observer::subject
