/*
 * Drives the detector against a migrated test database, with a fixed quota, a clock the test sets
 * and a list of raised alerts. The fixture passes these in as callbacks, so moving the clock ages
 * stored samples without waiting. Tests upload, shift the time, then check the list or the tables.
 */
#include "internal/filesharing/volume.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kGB = 1'000'000'000;

class VolumeTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Uploads here share one drive, guest name and default address, so leftover rows would add to
    // a test's totals.
    ExecScript("DELETE FROM guest_upload_volume_samples; DELETE FROM guest_upload_volume_alerts;");
  }
  AbnormalUploadDetector Detector(std::int64_t quota) {
    // Returned as a temporary because the detector holds a mutex and cannot be moved. Its
    // callbacks keep `this`, so it must not outlive the fixture.
    return AbnormalUploadDetector(
        pellix::logger::Discard(), Db(), [quota](const std::string&) -> pellix::Result<std::int64_t> { return quota; },
        [this](const VolumeAlert& a) {
          const std::lock_guard lock(mu_);
          alerts_.push_back(a);
        },
        [this] {
          const std::lock_guard lock(mu_);
          return now_;
        });
  }
  void Upload(AbnormalUploadDetector& d, std::int64_t bytes, const std::string& ip = "203.0.113.5") {
    d.Record(pellix::Context::Background(), "drive-1", "Team", "/share/Team", "/up", "Ann", ip, bytes);
  }
  std::size_t Alerts() {
    const std::lock_guard lock(mu_);
    return alerts_.size();
  }
  void Later(std::chrono::microseconds d) {
    const std::lock_guard lock(mu_);
    now_ += d;
  }

  // Guards alerts_ and now_, which the callbacks reach from uploading threads.
  std::mutex mu_;
  std::vector<VolumeAlert> alerts_;
  model::Time now_ = tvorm::Now();
};

TEST_F(VolumeTest, OneAlertPerExcessAndDayAndAddress) {
  auto d = Detector(10 * kGB);
  Upload(d, kGB);  // exactly a tenth: no alert
  EXPECT_EQ(Alerts(), 0U);
  Upload(d, 1);
  ASSERT_EQ(Alerts(), 1U);
  EXPECT_EQ(alerts_[0].files, 2);
  EXPECT_EQ(alerts_[0].bytes, kGB + 1);
  Later(1h);
  Upload(d, kGB);
  EXPECT_EQ(Alerts(), 1U);
  // The same name from another address is counted apart.
  Upload(d, kGB / 2, "198.51.100.7");
  EXPECT_EQ(Alerts(), 1U);
  // A day later the old samples fall out of the window: the total is back below, the
  // alert row goes, and the next excess alerts again.
  Later(24h);
  // This address's earlier samples are now 25 and exactly 24 hours old; neither counts, so the
  // total is 1 byte.
  Upload(d, 1);
  EXPECT_EQ(Strings("SELECT count(*) FROM guest_upload_volume_alerts WHERE guest_ip = '203.0.113.5'"),
            (std::vector<std::string>{"0"}));
  Upload(d, kGB);
  EXPECT_EQ(Alerts(), 2U);
}

TEST_F(VolumeTest, AnExcessADayAfterTheLastAlertAlertsAgain) {
  auto d = Detector(10 * kGB);
  Upload(d, 2 * kGB);
  ASSERT_EQ(Alerts(), 1U);
  Later(23h);
  Upload(d, 2 * kGB);
  EXPECT_EQ(Alerts(), 1U);
  // The alert is now 24 hours and 1 second old, the second upload 1 hour and 1 second: the 4 GB
  // total alerts without having dropped below the threshold.
  Later(1h + 1s);
  Upload(d, 2 * kGB);  // the earlier 2 GB is still within the window
  EXPECT_EQ(Alerts(), 2U);
}

TEST_F(VolumeTest, ConcurrentUploadsOverTheThresholdRaiseOneAlert) {
  auto d = Detector(10 * kGB);
  std::promise<void> go;
  auto start = go.get_future().share();
  std::vector<std::future<void>> uploads;
  for (int i = 0; i < 10; ++i) {
    uploads.push_back(std::async(std::launch::async, [&, start] {
      start.wait();
      // Each upload alone passes the 1 GB threshold, so all ten compete for one claim, whichever
      // is recorded first.
      Upload(d, 2 * kGB);
    }));
  }
  go.set_value();
  for (auto& u : uploads) u.get();
  EXPECT_EQ(Alerts(), 1U);
}

TEST_F(VolumeTest, ADriveWithoutAQuotaNeverAlertsAndPruningDropsTheOld) {
  auto none = Detector(0);
  Upload(none, 100 * kGB);
  EXPECT_EQ(Alerts(), 0U);
  auto d = Detector(10 * kGB);
  Upload(d, 2 * kGB);
  ASSERT_EQ(Alerts(), 1U);
  Later(25h);
  Upload(d, 1);
  ASSERT_TRUE(d.PruneOldSamples(pellix::Context::Background()));
  // Only the 1-byte upload is younger than 24 hours.
  EXPECT_EQ(Strings("SELECT count(*) FROM guest_upload_volume_samples"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(Strings("SELECT count(*) FROM guest_upload_volume_alerts"), (std::vector<std::string>{"0"}));
}

}  // namespace
}  // namespace tavix::filesharing
