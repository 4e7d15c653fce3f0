// End to end: tavsim's firmware calls the daemon's hook listener. A plugged USB disk
// becomes a drive and its users are told "DRIVE_INJECTED"; pulled without an eject it
// is reported "DRIVE_EJECTED_UNSAFELY"; a pool's unmount calls umount-top and, once it
// answered 200, umount-bottom; the listener refuses a forwarded request.
#include <filesystem>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/held_port.h"

namespace tavix::cmd {
namespace {

namespace json = boost::json;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;

// Fixture that puts the simulator's firmware and the daemon's hook listener on one local port, so
// that a simulated plug, pull or unmount arrives at the daemon as a real HTTP call.
class FirmwareHooksE2E : public e2e::DrivesE2E {
 protected:
  FirmwareHooksE2E() : DrivesE2E("e2e_firmware_hooks") {}
  // Runs before the test spawns the daemon, so the daemon starts with the hook address already in
  // its config.json. The base SetUp comes first because sim_ and dir_ are used right after it; a
  // fatal failure there ends this one too.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DrivesE2E::SetUp());
    hook_port_ = held_hook_.port();
    auto config = json::parse(ReadFile(dir_ / "config.json")).as_object();
    config["firmwareHooks"] = {{"address", "127.0.0.1:" + std::to_string(hook_port_)}};
    WriteConfig(config);
    // The calling side gets the same address as the listening side above; if the two differed, no
    // hook would arrive.
    ASSERT_TRUE(sim_->Ctl({{"cmd", "fact.set"}, {"key", "hookAddress"}, {"value", "127.0.0.1:" + std::to_string(hook_port_)}}));
  }
  // Returns the whole log on each call, so a search also matches earlier entries. The test can
  // wait for each event only because the two names differ.
  std::string Notifications() const { return ReadFile(dir_ / "logs" / "notificationManager.log"); }
  // Held for the test's life: the daemon's hook listener binds it with SO_REUSEADDR.
  pellix::testing::HeldPort held_hook_;
  int hook_port_ = 0;
};

TEST_F(FirmwareHooksE2E, USBAndPoolVolumesComeAndGo) {
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna("p1"));
  // The listener must be up before the first plug, or the hook call could find nobody on the port.
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "logs" / "api.log").find("start running firmware hook server") != std::string::npos; }));

  auto plugged = sim_->Ctl({{"cmd", "usb.plug"},
                            {"disk", {{"path", "/dev/sdb"}, {"model", "Stick"}, {"vendor", "V"}, {"serial", "S1"}, {"size", 1024},
                                      {"children", json::array{json::object{{"path", "/dev/sdb1"}, {"uuid", "AB-CD"}, {"fstype", "exfat"},
                                                                            {"label", "STICK"}, {"size", 1024}}}}}}});
  ASSERT_TRUE(plugged) << plugged.error().message();
  ASSERT_TRUE(Eventually([&] { return Notifications().find("DRIVE_INJECTED") != std::string::npos; }, std::chrono::seconds(60)))
      << ReadFile(dir_ / "logs" / "api.log");
  // Read once without polling, which relies on the notification awaited above coming after the row
  // is stored.
  auto rows = sql_->QueryRow(pellix::Context::Background(), "SELECT count(*) FROM shared_drives WHERE type = 'usb'");
  // The first check covers a failed query, the second a missing row.
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ((**rows)[0].Int().value_or(0), 1);

  ASSERT_TRUE(sim_->Ctl({{"cmd", "usb.pull"}, {"path", "/dev/sdb"}}));
  EXPECT_TRUE(Eventually([&] { return Notifications().find("DRIVE_EJECTED_UNSAFELY") != std::string::npos; }, std::chrono::seconds(60)))
      << ReadFile(dir_ / "logs" / "api.log");

  auto unmounted = sim_->Ctl({{"cmd", "pool.unmount"}, {"id", "p1"}});
  ASSERT_TRUE(unmounted) << unmounted.error().message();
  EXPECT_EQ(unmounted->at("top"), 200) << json::serialize(*unmounted) << ReadFile(dir_ / "logs" / "api.log");
  EXPECT_EQ(unmounted->at("bottom"), 200);

  // The body is well-formed JSON, so the 403 comes from the forwarding header and not from
  // parsing.
  pellix::http::httptest::ClientOptions forwarded{.headers = {{"X-Forwarded-For", "10.1.2.3"}}};
  forwarded.body = R"({"volumes": []})";
  auto refused = pellix::http::httptest::Do(
      "POST", "http://127.0.0.1:" + std::to_string(hook_port_) + "/firmware-hooks/volume/umount-top", forwarded);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // Same route without the header: the request now gets as far as argument binding and fails there
  // with 400.
  pellix::http::httptest::ClientOptions junk;
  junk.body = "not json";
  auto bad = pellix::http::httptest::Do("POST", "http://127.0.0.1:" + std::to_string(hook_port_) + "/firmware-hooks/volume/umount-top", junk);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("bind arguments failed"), std::string::npos);
}

}  // namespace
}  // namespace tavix::cmd
