// The conversion behind the writer and the replay, with drives looked up in the
// database: what a reported operation turns into in the event log.
#include <gtest/gtest.h>

#include "internal/fileactivity/client.h"
#include "internal/fileactivity/convert.h"
#include "internal/fileactivity/fixture_test.h"
#include "internal/sysevent/registry.h"

namespace tavix::fileactivity {
namespace {

using testing::Fixture;

std::string Hex(const std::string& bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class ConvertedEvents : public Fixture {
 protected:
  void Start() {
    auto conv = std::make_shared<Converter>(ConverterOptions{
        .user_name = [this](const std::string& id) -> pellix::Result<std::string> {
          if (id == alice_) return std::string("Alice Wu");
          return pellix::Failf("no user {}", id);
        },
        .drive = [this](const std::string& id) { return drives_->GetDrive(pellix::Context::Background(), id); },
        .file_system_type = "ZFS",
        .clock = &clock_,
        .log = log_});
    StartService({.to_event = Converter::ToEventHook(conv)});
  }
  // The events of the writer once it has drained, as their type and text form.
  std::vector<std::string> Drained() {
    svc_->Stop();
    return Events();
  }
};

TEST_F(ConvertedEvents, SharedDriveOperationsReachTheLog) {
  Start();
  auto web = svc_->NewClient(SOURCE_WEB);
  const std::string report = Touch(team_data_ + "/docs/report.pdf");
  web->ReportUpload(alice_, report);
  web->ReportUpload(alice_, Touch(personal_data_ + "/mine.txt"));
  web->ReportGuestUpload(alice_, "visitor", Touch(team_data_ + "/in/g.txt"));
  const auto events = Drained();
  ASSERT_EQ(events.size(), 1u) << "a personal drive and a guest raise nothing";
  EXPECT_NE(events[0].find("user: \"Alice Wu\""), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("drive: \"Team" + suffix_ + "\""), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("path: \"/docs/report.pdf\""), std::string::npos) << events[0];
  EXPECT_NE(events[0].find("source: \"Web\""), std::string::npos) << events[0];
}

TEST_F(ConvertedEvents, RemovedDrivesAndCrossDriveMovesInTheReplay) {
  Start();
  const std::string gone = tvorm::ToString(tvorm::NewUuid());
  // A move between two shared drives is stored as two rows; a row of a drive that no
  // longer exists names it "Removed Drive".
  Exec("INSERT INTO file_activities (created_at, user_id, action, sub_action, is_shared_drive, drive_id, path, data, "
       "source) VALUES (now(), $1::uuid, 1, 2, true, $2::uuid, '/x', decode($4, 'hex'), 1), "
       "(now(), $1::uuid, 4, 1, true, $3::uuid, '/x', decode($5, 'hex'), 1), (now(), $1::uuid, 5, 5, true, $6::uuid, '/y', '', 1)",
       alice_, other_, team_,
       [&] {
         Create_MoveFromOtherDrive d;
         d.set_src_drive_id(team_);
         d.set_src_path("/x");
         return Hex(d.SerializeAsString());
       }(),
       [&] {
         Delete_MoveToOtherDrive d;
         d.set_dst_drive_id(other_);
         d.set_dst_path("/x");
         return Hex(d.SerializeAsString());
       }(),
       gone);
  svc_->Migrate(pellix::Context::Background());
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  // Newest first: the download on the removed drive, then the one move.
  EXPECT_NE(events[0].find("drive: \"Removed Drive\""), std::string::npos) << events[0];
  EXPECT_NE(events[1].find("srcDrive: \"Team" + suffix_ + "\""), std::string::npos) << events[1];
  EXPECT_NE(events[1].find("dstDrive: \"Other" + suffix_ + "\""), std::string::npos) << events[1];
}

}  // namespace
}  // namespace tavix::fileactivity
