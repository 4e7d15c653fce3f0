// End to end: what the daemon reports about users and drives is kept in the event log,
// read back newest first with descriptions, and what is queued at the stop is written.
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
using e2e::kMona;
using e2e::kUna;

// Find and Description work on the database and the event definitions directly, not through a
// route of the daemon. An event therefore shows up only once the daemon has written it, which is
// why the tests call Find inside Eventually.
class SystemEventsE2E : public e2e::DrivesE2E {
 protected:
  SystemEventsE2E() : DrivesE2E("e2e_sysevents") {}

  // The newest entry of a general or message name whose data field `key` is `value`.
  std::optional<sysevent::LogEntry> Find(const std::string& name, const std::string& key, const std::string& value) {
    // The query takes the name without its version, so "UserAdded" finds an entry named
    // "UserAddedV1". Only the newest 1000 entries of that name are searched, and a failed query
    // looks the same as no match, so a caller that polls simply tries again.
    auto entries = sysevent::LogQuery(sql_, nullptr).WithGeneralEventNames({name}).WithLimit(1000).Execute();
    if (!entries) return std::nullopt;
    for (auto& e : *entries) {
      // The data fields differ from event to event, so an entry without the key, or with a value
      // that is not a string, is passed over instead of throwing. The comparison is exact: "Una"
      // does not match "una".
      const auto* v = e.Data.if_contains(key);
      if (v != nullptr && v->is_string() && v->as_string() == value) return std::move(e);
    }
    return std::nullopt;
  }
  static std::string Description(const sysevent::LogEntry& e) {
    // The definition is looked up by the full versioned name and dereferenced at once, so the
    // entry must carry the name of a defined event, as the ones returned by Find do here.
    return sysevent::RenderDescription(sysevent::GetEventDefinition(e.Name)->GetDescription(), e.Data);
  }
};

TEST_F(SystemEventsE2E, UserAndDriveChangesAreStoredAndReadBack) {
  constexpr auto kWait = 150s;
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));

  std::optional<sysevent::LogEntry> added;
  // The assignment inside the condition keeps the entry that ended the wait, so the checks below
  // look at that same entry and need no second query.
  ASSERT_TRUE(Eventually([&] { return (added = Find("UserAdded", "user", "Una")).has_value(); }, kWait))
      << ReadFile(dir_ / "logs" / "system_event.log");
  EXPECT_EQ(added->Name, "UserAddedV1");
  EXPECT_EQ(sysevent::GetDefinition(added->Category).Name, "activity");
  EXPECT_EQ(sysevent::GetDefinition(added->Type).Name, "userAndDriveManagement");
  EXPECT_EQ(added->Severity, "low");
  ASSERT_TRUE(added->PanelData.contains("targetUser"));
  EXPECT_EQ(added->PanelData.at("targetUser").Type, "user");
  // The panel data identifies the user by id, where the lookup above matched only the display
  // name.
  EXPECT_EQ(added->PanelData.at("targetUser").Data.at("id"), kUna);

  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  std::optional<sysevent::LogEntry> created, granted;
  ASSERT_TRUE(Eventually([&] { return (created = Find("SharedDriveCreated", "sharedDrive", "Team")).has_value(); }, kWait));
  EXPECT_EQ(created->Name, "SharedDriveCreatedV1");
  const std::string text = Description(*created);
  // Only the end of the sentence is compared, which ties this check to the size CreateTeamWithUna
  // gives the drive.
  EXPECT_TRUE(text.ends_with("Its storage size is 5 GB.")) << text;
  ASSERT_TRUE(Eventually([&] { return (granted = Find("SharedDrivePermissionUpdated", "user", "Una")).has_value(); }, kWait));
  EXPECT_EQ(granted->Name, "SharedDrivePermissionUpdatedV1");
  EXPECT_EQ(granted->Data.at("role"), "Editor");

  // The console asks for severe events: the removal goes up, the earlier low events not.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "tavcore.set"},
                         {"key", "consoleStatus"},
                         {"value", {{"fabric_info", {{"system_log_state", "FABRIC_SYSTEM_LOG_STATE_ENABLED"}}}}}}));
  // The removal below must wait for this log line. The setting reaches the daemon some time after
  // Ctl returns, and a user removed before then could be logged while uploading is still off.
  ASSERT_TRUE(Eventually(
      [&] {
        return ReadFile(dir_ / "logs" / "system_event.log").find("Fabric system log upload state changed, enabled=true") !=
               std::string::npos;
      },
      kWait));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "user.remove"}, {"id", kUna}}));
  std::optional<sysevent::LogEntry> removed;
  // The event keeps the user's name in its own data, so it can still be found by "Una" after the
  // account is removed.
  ASSERT_TRUE(Eventually([&] { return (removed = Find("UserDeleted", "user", "Una")).has_value(); }, kWait));
  EXPECT_EQ(removed->Name, "UserDeletedV1");
  EXPECT_EQ(removed->Severity, "high");
  boost::json::array uploaded;
  ASSERT_TRUE(Eventually(
      [&] {
        auto got = sim_->Ctl({{"cmd", "tavcore.syslogs"}});
        // A failed call leaves the array as it was, still empty, and the wait goes on.
        if (got) uploaded = got->at("logs").as_array();
        return !uploaded.empty();
      },
      kWait))
      << ReadFile(dir_ / "logs" / "system_event.log");
  // The wait ends at the first upload, so the exact count matters: a second entry would mean that
  // an earlier event, such as UserAddedV1 with severity "low", went up as well.
  ASSERT_EQ(uploaded.size(), 1u) << boost::json::serialize(uploaded);
  const auto& entry = uploaded[0].as_object();
  EXPECT_EQ(entry.at("type"), "UserDeletedV1");
  EXPECT_EQ(entry.at("component"), 8);
  EXPECT_EQ(entry.at("version"), "1.0.0");
  // The upload carries the severity as a number: the entry stored as "high" arrives as 3.
  EXPECT_EQ(entry.at("severity"), 3);
  // The uploaded entry keeps the id of the stored one, so the two can be matched.
  EXPECT_EQ(entry.at("uuid"), boost::json::value(removed->ID));
  EXPECT_EQ(entry.at("data").at("user"), "Una");
  EXPECT_TRUE(entry.at("data").at("admin").is_string());

  // The first pool-ready clean-up left its record and logged the pool's usage.
  ASSERT_TRUE(Eventually(
      [&] {
        auto n = sql_->QueryRow(pellix::Context::Background(), "SELECT count(*) FROM cleanups WHERE finished_at IS NOT NULL");
        // A failed query, a missing row and a null count all read as "not finished yet".
        return n && *n && (**n)[0].Int().value_or(0) >= 1;
      },
      kWait))
      << ReadFile(dir_ / "logs" / "cleanup.log");
  // There is no wait here, so the usage line has to be in the log by the time the clean-up's
  // finished_at is set.
  EXPECT_NE(ReadFile(dir_ / "logs" / "cleanup.log").find("data retention usage (bytes)"), std::string::npos)
      << ReadFile(dir_ / "logs" / "cleanup.log");

  // The logs below are read once, without polling, so the daemon must have ended and written its
  // last lines when StopDaemon returns.
  StopDaemon();
  const std::string log = ReadFile(dir_ / "logs" / "system_event.log");
  EXPECT_NE(log.find("System event service stopped"), std::string::npos) << log;
  EXPECT_NE(ReadFile(dir_ / "logs" / "app.log").find("stopping system event related services..."), std::string::npos);
}

// A client's sign-in report: its access event in the log with the forwarded address and
// the platform, and its anonymous metric at the maker's collector; a failed sign-in names
// the local user of the name it reports.
TEST_F(SystemEventsE2E, SignInReportsAreLoggedAndCounted) {
  constexpr auto kWait = 150s;
  const std::string pool = "6a1d7b63-4d2f-4a6f-8b69-2c8e5d3fa021";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  // Clears the collected traces first, so that the metric found below comes from this sign-in and
  // not from the start-up.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "traces.reset"}}));
  pellix::http::httptest::ClientOptions o{.headers = {{"X-UserId", kMona},
                                                      {"Content-Type", "application/json"},
                                                      {"X-Forwarded-For", "192.168.1.20"},
                                                      {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120"}}};
  o.body = R"({"loginType": "local_drive_portal"})";
  auto got = pellix::http::httptest::Do("POST", fmt::format("http://127.0.0.1:{}/api/v1/access", http_port_), o);
  ASSERT_TRUE(got && got->status == 200) << (got ? got->body : got.error().message());
  std::optional<sysevent::LogEntry> accessed;
  ASSERT_TRUE(Eventually([&] { return (accessed = Find("TavixDriveAccessed", "address", "192.168.1.20")).has_value(); }, kWait))
      << ReadFile(dir_ / "logs" / "system_event.log");
  EXPECT_EQ(accessed->Name, "TavixDriveAccessedDirectV1");
  EXPECT_EQ(accessed->Data.at("platform"), "Windows");
  EXPECT_EQ(accessed->Data.at("user"), "Mona");
  EXPECT_EQ(Description(*accessed), "Mona accessed Tavix Drive from 192.168.1.20(Windows).");
  ASSERT_TRUE(Eventually(
      [&] {
        auto list = sim_->Ctl({{"cmd", "traces.list"}});
        // The reply is searched as text, so the check does not depend on how the traces are
        // nested. The two names are looked for separately and need not stand in the same trace.
        return list && boost::json::serialize(*list).find("local_drive_portal_login_success") != std::string::npos &&
               boost::json::serialize(*list).find("tavix:drive:application:events") != std::string::npos;
      },
      kWait))
      << boost::json::serialize(*sim_->Ctl({{"cmd", "traces.list"}}));

  // No X-UserId is sent, as nobody is signed in, and the address differs from the first report's
  // so that Find cannot confuse the two.
  pellix::http::httptest::ClientOptions failed{.headers = {{"Content-Type", "application/json"}, {"X-Forwarded-For", "192.168.1.21"}}};
  failed.body = R"({"loginType": "samba", "username": "una"})";
  got = pellix::http::httptest::Do("POST", fmt::format("http://127.0.0.1:{}/public/api/v1/unauthenticated-access", http_port_), failed);
  ASSERT_TRUE(got && got->status == 200) << (got ? got->body : got.error().message());
  std::optional<sysevent::LogEntry> refused;
  ASSERT_TRUE(Eventually([&] { return (refused = Find("TavixDriveAccessFailed", "address", "192.168.1.21")).has_value(); }, kWait))
      << ReadFile(dir_ / "logs" / "system_event.log");
  EXPECT_EQ(refused->Name, "TavixDriveAccessFailedDirectV1");
  // The data keeps the name as it was sent, in lower case, while the panel data below holds the id
  // of the account it was matched to.
  EXPECT_EQ(refused->Data.at("user"), "una");
  ASSERT_TRUE(refused->PanelData.contains("targetUser"));
  EXPECT_EQ(refused->PanelData.at("targetUser").Data.at("id"), kUna);

  failed.body = R"({"loginType": "local_drive_portal"})";
  got = pellix::http::httptest::Do("POST", fmt::format("http://127.0.0.1:{}/public/api/v1/unauthenticated-access", http_port_), failed);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 400) << got->body;
}

}  // namespace
}  // namespace tavix::cmd
