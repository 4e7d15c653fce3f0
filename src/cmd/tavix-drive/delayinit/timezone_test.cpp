/*
 * Checks which zone the process ends up with, what is logged and how often the hook fires. The
 * local zone is process-wide state, so the fixture saves it, starts each test at Etc/UTC and
 * restores it afterwards. Run captures the log lines of one check and adds its hook calls to the
 * caller's counter, which lets a test sum over several checks.
 */
#include "cmd/tavix-drive/delayinit/timezone.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/cron/spec.h"

namespace tavix::cmd::delayinit {
namespace {

class TimezoneCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = cron::LocalZone();
    cron::SetLocalZone(date::locate_zone("Etc/UTC"));
  }
  void TearDown() override { cron::SetLocalZone(saved_); }
  std::vector<std::string> Run(const std::string& zone, bool setup, int& hooks) {
    auto lines = std::make_shared<pellix::logger::MemoryWriter>();
    auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, lines);
    CheckTimezoneOnFirstBoot(*log, zone, setup, [&] { ++hooks; });
    return lines->Lines();
  }
  const date::time_zone* saved_ = nullptr;
};

TEST_F(TimezoneCheck, Table) {
  struct Case {
    std::string zone;
    std::string level;      // of the one line logged
    std::string line;       // part of it
    std::string proc_after; // the process's zone afterwards
    int hooks;
  };
  const std::vector<Case> cases{
      {"Asia/Taipei", "info", "timezone mismatch: setup: true, tavcore timezone: CST +08:00, proc timezone: UTC +00:00",
       "Asia/Taipei", 1},
      {"America/St_Johns", "info", "timezone mismatch: setup: true, tavcore timezone: NST -03:30, proc timezone: UTC +00:00",
       "America/St_Johns", 1},
      // Another name, the same offset on 1 January 2025: equal, nothing changes.
      {"Europe/London", "info", "timezone: setup: true, tavcore timezone: GMT +00:00, proc timezone: UTC +00:00", "Etc/UTC", 0},
      {"", "info", "timezone: setup: true, tavcore timezone: UTC +00:00, proc timezone: UTC +00:00", "Etc/UTC", 0},
      {"Mars/Olympus", "error", "failed to load timezone Mars/Olympus from tavcore: ", "Etc/UTC", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // An earlier row may have adopted its zone, so each row starts again from UTC, as the expected
    // lines assume.
    cron::SetLocalZone(date::locate_zone("Etc/UTC"));
    int hooks = 0;
    auto lines = Run(c.zone, true, hooks);
    ASSERT_EQ(lines.size(), 1u);
    // A substring match, since the error row's line ends in the library's own message.
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("[" + c.level + "]"), std::string::npos) << lines[0];
    EXPECT_EQ(cron::LocalZone()->name(), c.proc_after);
    EXPECT_EQ(hooks, c.hooks);
  }
}

TEST_F(TimezoneCheck, SecondCheckAfterAdoptingFindsThemEqual) {
  int hooks = 0;
  (void)Run("Asia/Taipei", false, hooks);
  // The first run adopted Asia/Taipei, so both sides now read +08:00 and the counter stays at the
  // 1 from that run.
  auto lines = Run("Asia/Taipei", true, hooks);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("timezone: setup: true, tavcore timezone: CST +08:00, proc timezone: CST +08:00"), std::string::npos)
      << lines[0];
  EXPECT_EQ(hooks, 1);
}

TEST_F(TimezoneCheck, AdoptFollowsALaterChange) {
  auto log = pellix::logger::Discard();
  AdoptConsoleTimezone(*log, "Europe/Berlin");
  EXPECT_EQ(cron::LocalZone()->name(), "Europe/Berlin");
  // The lookup throws before the zone is set, so Europe/Berlin stays.
  AdoptConsoleTimezone(*log, "No/Such_Zone");
  EXPECT_EQ(cron::LocalZone()->name(), "Europe/Berlin");
}

}  // namespace
}  // namespace tavix::cmd::delayinit
