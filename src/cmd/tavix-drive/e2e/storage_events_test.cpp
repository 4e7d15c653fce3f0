// End to end: what the console's storage service reports about disks and self-tests
// reaches the event log as storage events, with the pool they belong to.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "internal/sysevent/query.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {

using namespace std::chrono_literals;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

class StorageEventsE2E : public e2e::DrivesE2E {
 protected:
  StorageEventsE2E() : DrivesE2E("e2e_storage_events") {}

  std::optional<sysevent::LogEntry> Find(const std::string& name) {
    auto entries = sysevent::LogQuery(sql_, nullptr).WithGeneralEventNames({name}).WithLimit(1000).Execute();
    if (!entries || entries->empty()) return std::nullopt;
    return std::move(entries->front());
  }
  std::optional<sysevent::LogEntry> WaitFor(const std::string& name) {
    std::optional<sysevent::LogEntry> got;
    EXPECT_TRUE(Eventually([&] { return (got = Find(name)).has_value(); }, 150s))
        << name << "\n" << ReadFile(dir_ / "logs" / "system_event.log") << ReadFile(dir_ / "logs" / "storageService.log");
    return got;
  }
};

TEST_F(StorageEventsE2E, DiskAtRiskPulledAndSelfTested) {
  const std::string pool = "6a1d7b63-4d2f-4a6e-8b69-2c8e5d3f0a21";
  // A disk's health is believed once it has held for the debounce period: short here.
  auto config = boost::json::parse(ReadFile(dir_ / "config.json")).as_object();
  config["storage"].as_object()["smartHealthDebouncePeriod"] = "1s";
  WriteConfig(config);
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));

  ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.update"},
                         {"id", "disk2"},
                         {"fields", {{"health", "atRisk"}, {"riskReasons", boost::json::array{"SMART_CHECK_FAILED"}}}}}));
  auto drive = WaitFor("DriveAtRisk");
  ASSERT_TRUE(drive);
  EXPECT_EQ(drive->Name, "DriveAtRiskV1");
  EXPECT_EQ(drive->Severity, "high");
  EXPECT_EQ(drive->Data.at("drive"), "HDD 2 on console");
  ASSERT_TRUE(drive->PanelData.contains("drive"));
  EXPECT_EQ(drive->PanelData.at("drive").Data.at("id"), "2");
  // The firmware marks the pool's space at risk beside its member disk.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.update"}, {"id", pool}, {"fields", {{"state", "atRisk"}}}}));
  auto array = WaitFor("StoragePoolArrayAtRisk");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->Name, "StoragePoolArrayAtRiskSingleV1");
  EXPECT_EQ(array->Data.at("storagePool"), "Storage Pool 1");
  EXPECT_EQ(array->PanelData.at("storagePool").Data.at("id").as_string(), pool);

  // Self-tests in tavsim take their length times the firmware's time scale.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "timeScale"}, {"value", 0.01}}));
  auto started = Http("POST", "/v2/storage/disks/1/smart-tests", e2e::kMona, R"({"type":"quick"})");
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, 202) << started->body;
  auto test = WaitFor("SmartTestCompleted");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->Data.at("_slotId"), "1");
  EXPECT_EQ(test->Data.at("_serial"), "SIM-DISK-1");
  EXPECT_EQ(test->Data.at("smartTestType"), "Quick");

  ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.remove"}, {"id", "disk2"}}));
  auto removed = WaitFor("DriveRemoved");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Severity, "very_high");
  EXPECT_EQ(removed->Data.at("drive"), "HDD 2 on console");
}

}  // namespace
}  // namespace tavix::cmd
