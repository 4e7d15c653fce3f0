/*
 * Checks the restoration code on two levels: the path check, log name and id filter as plain
 * functions, and the routes over a fake backend. The fixture seeds that backend with five
 * restorations in different states and writes one real error log into a temporary directory. Route
 * tests replay request files or send single requests, then look at the answer or at the request
 * the fake kept.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "internal/api/m365backup/browse_fake_test.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::api::m365backup {
namespace {

using ::testing::IsEmpty;

// A time in March 2025 with 400 ms added, so that a log name built from it also proves that the
// fraction is dropped.
m3::Time At(int day, int h, int m, int s) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::sys_days{std::chrono::year{2025} / 3 / day} + std::chrono::hours(h) + std::chrono::minutes(m) +
      std::chrono::seconds(s) + std::chrono::milliseconds(400));
}

TEST(ValidateRestorePath, OneFolderName) {
  struct Case {
    std::string path;
    std::string want;  // empty: valid
  };
  // Positions in the messages are byte offsets: in "éa:b" the colon is at 3 because "é" takes two
  // bytes. The string with an embedded NUL needs its explicit length, or it would end after "a".
  const std::vector<Case> cases{
      {"", ""},
      {"Restored files", ""},
      {std::string(255, 'a'), ""},
      {[] {
         // One hundred two-byte letters make 200 bytes, below the limit of 255.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "é";
         return s;
       }(),
       ""},
      {std::string(256, 'a'), "folder name exceeds maximum length: 256 characters (max 255)"},
      {"a/b", "folder name contains invalid character '/' at position 1"},
      {"éa:b", "folder name contains invalid character ':' at position 3"},
      {"x\ty", "folder name contains invalid control character (0x09) at position 1"},
      {std::string("a\0b", 3), "folder name contains invalid control character (0x00) at position 1"},
      {"a|b?", "folder name contains invalid character '|' at position 1"},
      {"~home", "folder name cannot begin with tilde (~)"},
      {"dots.", "folder name cannot end with period (.)"},
  };
  for (const auto& c : cases) {
    auto st = ValidateRestorePath(c.path);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.path;
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST(RestorationLogName, MonthDayYearAndTheTime) {
  EXPECT_EQ(RestorationLogName("Ann Lee", At(7, 14, 5, 9)), "M365_Backup_Ann Lee_Mar-07-2025_14-05-09.log");
}

TEST(KeepRestorationIDs, TrimmedIDsEmptyPartsDropped) {
  std::vector<m3::RestorationWithUsers> list(3);
  list[0].id = "a";
  list[1].id = "b";
  list[2].id = "c";
  auto ids = [](const std::vector<m3::RestorationWithUsers>& l) {
    std::vector<std::string> out;
    for (const auto& r : l) out.push_back(r.id);
    return out;
  };
  // The ids are asked for as c, a and come back as a, c, in the order of the list.
  EXPECT_EQ(ids(KeepRestorationIDs(list, " c , ,a ")), (std::vector<std::string>{"a", "c"}));
  EXPECT_THAT(KeepRestorationIDs(list, ","), IsEmpty());
  EXPECT_EQ(KeepRestorationIDs(list, "").size(), 3u);
}

class RestorationRoutes : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a request reads it.
    std::ofstream(dir_.path() / "r2.log") << "item,reason\n/a,E_X\n";
    auto row = [](std::string id, m3::RestorationStatus st, m3::Time created) {
      m3::RestorationWithUsers r;
      r.id = std::move(id);
      r.task_id = *tvorm::ParseUuid(testing::kTask);
      r.status = st;
      r.created_at = created;
      r.source_user_id = "s1";
      r.source_display_name = "Sam";
      r.source_user_principal_name = "sam@example.com";
      r.target_user_id = "t1";
      r.target_display_name = "Tia Lu";
      r.target_user_principal_name = "tia@example.com";
      r.progress = {.total_items = 4, .processed_items = 2, .failed_items = 1};
      return r;
    };
    auto r1 = row("r1", m3::RestorationStatus::kIdle, At(9, 8, 0, 0));
    auto r2 = row("r2", m3::RestorationStatus::kSucceeded, At(8, 8, 0, 0));
    // Completion differs from creation by more than an hour, which lets the download test tell
    // which of the two times names the file.
    r2.completed_at = At(8, 9, 10, 11);
    r2.error = (dir_.path() / "r2.log").string();
    auto r3 = row("r3", m3::RestorationStatus::kInProgress, At(7, 8, 0, 0));
    r3.service = M365Service::kMailbox;
    auto r4 = row("r4", m3::RestorationStatus::kFailed, At(6, 8, 0, 0));
    // Text that is no path: the error log route must get past the empty check and still answer
    // 404.
    r4.error = "interrupted by a restart";
    auto r5 = row("r5", m3::RestorationStatus::kSucceeded, At(5, 8, 0, 0));
    // The only restoration of another task, there to tell a listing under one task from the
    // general one.
    r5.task_id = *tvorm::ParseUuid("7a000000-0000-4000-8000-0000000000ff");
    fake_->restorations = {r1, r2, r3, r4, r5};
    fake_->scopes["r1"] = {.type = "single-item", .user_name = "Sam", .file_name = "plan.pdf"};
    fake_->scopes["r2"] = {.type = "whole-drive", .user_name = "Sam"};
  }
  pellix::testing::TempDir dir_;
};

TEST_F(RestorationRoutes, CasesOfTheDataFile) { EXPECT_THAT(RunFile("restorations.txt"), IsEmpty()); }

TEST_F(RestorationRoutes, RequestsReachTheFeatureAsAsked) {
  // The requests are those of the data file, and the fake keeps the last one of each kind.
  // Changing or reordering the file can therefore change the values expected below.
  ASSERT_THAT(RunFile("restorations.txt"), IsEmpty());
  ASSERT_TRUE(fake_->last_drive_request);
  const auto& d = *fake_->last_drive_request;
  EXPECT_EQ(d.task_id, "t-general");
  EXPECT_EQ(d.version, 7u);
  EXPECT_EQ(d.conflict_resolution, "overwrite");
  EXPECT_EQ(d.restore_path, "Restored");
  EXPECT_TRUE(d.restore_permissions);
  ASSERT_TRUE(fake_->last_mailbox_request);
  const auto& m = *fake_->last_mailbox_request;
  EXPECT_EQ(m.message_ids, (std::vector<std::string>{"m1"}));
  EXPECT_EQ(m.conflict_resolution, "skip");
}

TEST_F(RestorationRoutes, ErrorLogDownload) {
  auto w = Get("/api/v2/m365-backup/restorations/r2/errors");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "item,reason\n/a,E_X\n");
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_headers().Get("Content-Disposition"),
            "attachment; filename*=utf-8''M365_Backup_Tia%20Lu_Mar-08-2025_09-10-11.log");
  // Range ends are inclusive, so 0-3 is four bytes, "item".
  auto part = Get("/api/v2/m365-backup/restorations/r2/errors", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(part.code(), 206);
  EXPECT_EQ(part.body(), "item");
  // A restoration failed at a restart holds a message, not a file.
  auto gone = Get(fmt::format("/api/v2/m365-backup/tasks/{}/onedrive/restorations/r4/errors", testing::kTask));
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(gone.body(), "404 page not found\n");
}

}  // namespace
}  // namespace tavix::api::m365backup
