/*
 * Tests the JSON form of the status, the datagrams that state changes produce, and the life of
 * event subjects. The socket cases bind a datagram socket, drive a StatusManager and read the
 * results back with Next. A send runs in the calling thread, so its datagram is queued when the
 * setter returns and Next can poll without waiting. Datagrams must be read in order, since one
 * left unread would be taken for the next.
 */
#include "brevane/application/status.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <boost/json.hpp>
#include <filesystem>

#include "brevane/application/event_manager.h"
#include "brevane/application/test_util.h"

namespace brevane::application {
namespace {

// A service-manager socket of the test's own, named in NOTIFY_SOCKET.
class NotifySocket : public testing::NotifySocket {
 public:
  // The process id in the path keeps parallel test processes apart, and the base class removes a
  // leftover file of that name before it binds.
  NotifySocket()
      : testing::NotifySocket(std::filesystem::temp_directory_path() / ("notify-" + std::to_string(::getpid()) + ".sock"),
                              true) {
    // A constructor cannot use the ASSERT macros, so a failed bind is recorded and the test body
    // still runs.
    EXPECT_TRUE(bound());
  }
};

boost::json::object StatusOf(const std::string& datagram) {
  EXPECT_TRUE(datagram.starts_with("STATUS=")) << datagram;
  // Skips the seven characters of "STATUS=". When no datagram came the text is empty and substr
  // throws, which ends the test as failed.
  return boost::json::parse(datagram.substr(7)).as_object();
}

// The exact text is compared, so the order of keys counts: info is a sorted map and gives "ready"
// before "startedAt", although the case lists them the other way round. The second case also shows
// that a percentage of 0 is written and that the restore failure is not.
TEST(StatusTest, WireFormLeavesOutOnlyAnAbsentRestorePercentage) {
  struct Case {
    const char* name;
    Status in;
    const char* want;
  } cases[] = {
      {"new", Status{}, R"({"isConfigured":true,"version":"","info":{},"controllerStatus":"BUSY"})"},
      {"restoring from zero",
       Status{.is_configured = false,
              .version = "1.2.3",
              .info = {{"startedAt", 1}, {"ready", 5}},
              .controller_status = "READY",
              .restore_percentage = 0,
              .restore_failure = "kept out"},
       R"({"isConfigured":false,"version":"1.2.3","info":{"ready":5,"startedAt":1},"controllerStatus":"READY",)"
       R"("restorePercentage":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(c.in)), c.want) << c.name;
  }
}

TEST(StatusTest, ReadyAndStoppingReachTheServiceManager) {
  NotifySocket sock;
  StatusManager status(pellix::logger::Discard(), "1.2.3");
  EXPECT_EQ(sock.Next(), "");  // nothing at creation
  status.SetReady();
  EXPECT_EQ(sock.Next(), "READY=1");
  auto ready = StatusOf(sock.Next());
  EXPECT_EQ(ready["controllerStatus"], "READY");
  EXPECT_EQ(ready["version"], "1.2.3");
  EXPECT_EQ(ready["isConfigured"], true);
  EXPECT_TRUE(ready["info"].as_object().contains("ready"));
  EXPECT_TRUE(ready["info"].as_object().contains("startedAt"));
  EXPECT_FALSE(ready.contains("restorePercentage"));

  status.SetStopping();
  EXPECT_EQ(sock.Next(), "STOPPING=1");
  auto stopping = StatusOf(sock.Next());
  // Stopping takes away the ready time alone; the controller status is still the one SetReady
  // gave.
  EXPECT_EQ(stopping["controllerStatus"], "READY");
  EXPECT_FALSE(stopping["info"].as_object().contains("ready"));
}

TEST(StatusTest, RestoreProgress) {
  NotifySocket sock;
  StatusManager status(pellix::logger::Discard(), "v");
  status.SetRestoreBusy();
  auto busy = StatusOf(sock.Next());
  EXPECT_EQ(busy["controllerStatus"], "BUSY");
  EXPECT_EQ(busy["restorePercentage"], 0);
  status.SetRestorePercentage(40);
  EXPECT_EQ(StatusOf(sock.Next())["restorePercentage"], 40);
  status.SetRestoreReady();
  auto done = StatusOf(sock.Next());
  EXPECT_EQ(done["controllerStatus"], "READY");
  EXPECT_FALSE(done.contains("restorePercentage"));
  status.SetAdoptedDevicesCount(3);
  // Setting the count sends nothing, so the queue is empty here and the new count shows only
  // through Get.
  EXPECT_EQ(sock.Next(), "");
  EXPECT_EQ(status.Get().info.at("adoptedDevicesCount"), 3);
}

// A failed restore must not leave the daemon "BUSY" until a restart: the status it had
// before comes back, the percentage goes, and the failure is kept.
TEST(StatusTest, FailedRestoreReturnsToTheEarlierStatus) {
  NotifySocket sock;
  StatusManager status(pellix::logger::Discard(), "v");
  status.SetReady();
  EXPECT_EQ(sock.Next(), "READY=1");
  (void)sock.Next();
  status.SetRestoreBusy();
  EXPECT_EQ(StatusOf(sock.Next())["controllerStatus"], "BUSY");
  status.SetRestorePercentage(40);
  (void)sock.Next();
  status.SetRestoreFailed("disk full");
  auto failed = StatusOf(sock.Next());
  EXPECT_EQ(failed["controllerStatus"], "READY");
  EXPECT_FALSE(failed.contains("restorePercentage"));
  EXPECT_EQ(status.Get().restore_failure, "disk full");

  // A restore that fails while the daemon is still starting leaves it starting.
  StatusManager starting(pellix::logger::Discard(), "v");
  // This manager reports to the same socket, because the variable is looked up at each send. Its
  // status before the restore was the initial "BUSY", so that is what the failure brings back.
  starting.SetRestoreBusy();
  (void)sock.Next();
  starting.SetRestoreFailed("bad archive");
  EXPECT_EQ(StatusOf(sock.Next())["controllerStatus"], "BUSY");
}

// Covers both ways a send can fail: an unset variable gives the info line, a path with no socket
// behind it gives the error line. The setters return normally in both cases.
TEST(StatusTest, WithoutNotifySocketOnlyLogs) {
  ::unsetenv("NOTIFY_SOCKET");
  auto out = std::make_shared<pellix::logger::MemoryWriter>();
  StatusManager status(pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, out), "v");
  status.SetReady();
  // Joins the lines logged so far at each call, so the later check sees the new ones too.
  auto text = [&] { return fmt::format("{}", fmt::join(out->Lines(), "")); };
  EXPECT_NE(text().find("sd_notify not supported"), std::string::npos) << text();
  ::setenv("NOTIFY_SOCKET", "/nonexistent/notify.sock", 1);
  status.SetStopping();
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_NE(text().find("send sd_notify failed: "), std::string::npos) << text();
}

// A subject comes into being with the first Subscribe to its name and stays after Unsubscribe, so
// a pointer taken earlier remains the current one.
TEST(EventManagerTest, SubjectsAppearOnSubscribeAndNotifyOnChange) {
  EventManager events;
  EXPECT_EQ(events.Subject("diskChanged"), nullptr);
  int calls = 0;
  auto sub = pellix::observer::subscriber::New<EventBody>([&](const EventBody&) { ++calls; });
  events.Subscribe("diskChanged", sub);
  auto subject = events.Subject("diskChanged");
  ASSERT_NE(subject, nullptr);
  EXPECT_FALSE(subject->Get().has_value());
  subject->Update(boost::json::value{{"disk", 1}});
  subject->Update(boost::json::value{{"disk", 1}});  // equal body: no second call
  EXPECT_EQ(calls, 1);
  events.Unsubscribe("diskChanged", sub);
  EXPECT_EQ(events.Subject("diskChanged"), subject);
  subject->Update(boost::json::value{{"disk", 2}});
  // The body did change this time, but the subscriber has left, so the count stays at 1.
  EXPECT_EQ(calls, 1);

  events.Subscribe(std::string(kUserChangedEvent), pellix::observer::subscriber::New<EventBody>([](const EventBody&) {}));
  auto user = events.Subject(std::string(kUserChangedEvent))->Get();
  // Unlike "diskChanged", this subject holds a body before any Update.
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->at("action"), "");
}

}  // namespace
}  // namespace brevane::application
