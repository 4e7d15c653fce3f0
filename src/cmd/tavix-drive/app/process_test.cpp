/*
 * Checks the memory limit rule and the capability changes. The rule runs against a Fake and an
 * in-memory log, so its cases don't depend on the machine, while the /proc/meminfo test and the
 * capability tests act on the real process. Since a dropped capability would stay dropped for
 * whatever runs next in the process, the last test raises it again.
 */
#include <sys/capability.h>

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <thread>

#include "cmd/tavix-drive/app/capability.h"
#include "cmd/tavix-drive/app/memory_limit.h"

namespace tavix::cmd {
namespace {

// The lambdas capture this, so a Fake must outlive the Ops made from it. An empty set after the
// run means that set_limit was not called.
struct Fake {
  std::optional<std::uint64_t> env;
  pellix::Result<std::uint64_t> total = 0ull;
  std::optional<std::uint64_t> set;
  memory::Ops Ops() {
    return {.current_limit = [this] { return env; },
            .set_limit = [this](std::uint64_t v) { set = v; },
            .total_memory = [this] { return total; }};
  }
};

TEST(MemoryLimitTest, Rule) {
  constexpr std::uint64_t kMiB = memory::kMiB;
  // An empty want demands that no limit is set at all; logged is a part of the expected message,
  // not the whole line.
  struct Case {
    std::optional<std::uint64_t> env;
    pellix::Result<std::uint64_t> total;
    std::optional<std::uint64_t> want;
    const char* logged;
  } cases[] = {
      {std::nullopt, 4096 * kMiB - 1, 1536 * kMiB, "memory limit set to 1536 MB: total memory 4095 MB is below 4096 MB"},
      {std::nullopt, 4096 * kMiB, std::nullopt, "total memory 4096 MB is not below 4096 MB, memory limit stays unset"},
      {std::nullopt, 2048 * kMiB, 1536 * kMiB, "total memory 2048 MB"},
      {512 * kMiB, 1024 * kMiB, std::nullopt, "memory limit 512 MB is set by the environment, left unchanged"},
      {std::nullopt, pellix::Fail(pellix::Error("no meminfo")), std::nullopt,
       "read system memory failed, memory limit stays unset: no meminfo"},
  };
  for (auto& c : cases) {
    Fake f{c.env, c.total, std::nullopt};
    auto out = std::make_shared<pellix::logger::MemoryWriter>();
    memory::SetMemoryLimit(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, out), f.Ops());
    EXPECT_EQ(f.set, c.want) << c.logged;
    std::string text = fmt::format("{}", fmt::join(out->Lines(), ""));
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
}

TEST(MemoryLimitTest, SizesFromTheEnvironment) {
  EXPECT_EQ(*memory::ParseSize("1610612736"), 1610612736u);
  EXPECT_EQ(*memory::ParseSize("1536MiB"), 1536 * memory::kMiB);
  EXPECT_EQ(*memory::ParseSize("2GB"), 2'000'000'000u);
  // These fail for three different reasons: the blank makes the unit " MiB", there are no digits,
  // and the product doesn't fit in 64 bits.
  EXPECT_FALSE(memory::ParseSize("12 MiB"));
  EXPECT_FALSE(memory::ParseSize("MiB"));
  EXPECT_FALSE(memory::ParseSize("99999999999GiB"));
}

TEST(MemoryLimitTest, ProcessReadsItsMachine) {
  auto total = memory::ProcessOps().total_memory();
  ASSERT_TRUE(total) << total.error().message();
  // A low bound that still catches a lost kB factor: a machine with 8 GiB would then report 8 MiB.
  EXPECT_GT(*total, 64 * memory::kMiB);
}

// cap_get_proc reads the calling thread's own sets, so the answer depends on the thread that asks.
// The other thread below relies on this.
bool HasEffective(cap_value_t v) {
  cap_t caps = cap_get_proc();
  cap_flag_value_t on = CAP_CLEAR;
  cap_get_flag(caps, v, CAP_EFFECTIVE, &on);
  cap_free(caps);
  return on == CAP_SET;
}

TEST(CapabilityTest, OnlyTheKnownNameChangesAnything) {
  // CAP_NET_ADMIN is a real Linux capability, so the error shows that a valid name alone is not
  // enough.
  auto st = capability::SetCapability("CAP_NET_ADMIN", {capability::WithEffective(false)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cap not supported");
  EXPECT_TRUE(capability::SetCapability("CAP_SYS_RESOURCE"));  // no options: the set unchanged
}

TEST(CapabilityTest, DroppingReachesEveryThread) {
  // CAP_SYS_RESOURCE may be missing from a container's bounding set; the change is the
  // same for any capability, so the test drops one the process holds.
  cap_value_t held = -1;
  for (cap_value_t v : {CAP_SYS_RESOURCE, CAP_SYS_NICE, CAP_LEASE, CAP_WAKE_ALARM}) {
    if (HasEffective(v)) {
      held = v;
      break;
    }
  }
  // Capability numbers start at 0, so a negative value means the loop found none.
  if (held < 0) GTEST_SKIP() << "the test process holds none of the capabilities it could drop";
  // A thread that exists before the change must see it too.
  std::mutex mu;
  std::condition_variable cv;
  bool changed = false;
  bool seen_in_thread = true;
  std::jthread other([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return changed; });
    seen_in_thread = HasEffective(held);
  });
  auto st = capability::Apply(held, {.ambient = false, .effective = false});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(HasEffective(held));
  {
    // Setting the flag under the mutex keeps the wake-up from falling between the other thread's
    // check and its sleep.
    std::lock_guard lock(mu);
    changed = true;
  }
  cv.notify_all();
  // seen_in_thread is a plain bool; the join makes the other thread's write visible before it is
  // read here.
  other.join();
  EXPECT_FALSE(seen_in_thread);
  ASSERT_TRUE(capability::Apply(held, {.effective = true}));  // still permitted: raise it again
  EXPECT_TRUE(HasEffective(held));
}

}  // namespace
}  // namespace tavix::cmd
