#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/parse.hpp>

#include "internal/api/m365backup/browse_fake_test.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::api::m365backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace browse = m3::browse;

constexpr std::string_view kDone = "aa000000-0000-4000-8000-000000000001";
constexpr std::string_view kRunning = "aa000000-0000-4000-8000-000000000002";
constexpr std::string_view kFailed = "aa000000-0000-4000-8000-000000000003";

// Jobs in memory: three known ones, and what CreateArchive was given.
class FakeArchives final : public browse::ArchiveManager {
 public:
  std::filesystem::path dir;
  std::vector<std::string> created;  // names
  browse::OnProgressCallback progress;
  browse::OnCompleteCallback complete;
  std::map<std::string, browse::ArchiveProgress> jobs{
      {std::string(kDone), {"completed", 100, ""}},
      {std::string(kRunning), {"in_progress", 40, ""}},
      {std::string(kFailed), {"failed", 60, "disk full"}}};

  void Start() override {}
  void Stop() override {}
  std::map<std::string, std::string> owners;  // by id; the known jobs are Mona's
  pellix::Result<std::string> CreateArchive(const pellix::Context&, std::string_view name, browse::ArchiverFactory,
                                            browse::OnProgressCallback on_progress,
                                            browse::OnCompleteCallback on_complete, std::string_view owner) override {
    created.emplace_back(name);
    owners["aa000000-0000-4000-8000-0000000000ff"] = std::string(owner);
    progress = std::move(on_progress);
    complete = std::move(on_complete);
    return std::string("aa000000-0000-4000-8000-0000000000ff");
  }
  pellix::Result<std::string> GetArchiveOwner(std::string_view id) override {
    if (!jobs.contains(std::string(id))) return pellix::Fail(browse::kErrArchiveNotFound);
    auto it = owners.find(std::string(id));
    return it == owners.end() ? std::string(testing::kMona) : it->second;
  }
  pellix::Result<browse::ArchiveProgress> GetArchiveStatus(std::string_view id) override {
    auto it = jobs.find(std::string(id));
    if (it == jobs.end()) return pellix::Fail(browse::kErrArchiveNotFound);
    return it->second;
  }
  pellix::Result<ArchivePath> GetArchivePath(std::string_view id) override {
    auto it = jobs.find(std::string(id));
    if (it == jobs.end()) return pellix::Fail(browse::kErrArchiveNotFound);
    if (it->second.status != "completed") return pellix::Fail(browse::kErrArchiveNotReady);
    return ArchivePath{dir / "Photos 2025.zip", "Photos 2025.zip"};
  }
  pellix::Status DeleteArchive(std::string_view id) override {
    if (jobs.erase(std::string(id)) == 0) return pellix::Fail(browse::kErrArchiveNotFound);
    return pellix::Ok();
  }
  pellix::Status CleanupExpiredArchives() override { return pellix::Ok(); }
};

// Otto, a manager too.
constexpr std::string_view kOtto = "0d000000-0000-4000-8000-00000000000d";

class ArchiveRoutes : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)",
         tvorm::ToString(model::kManagerGroupID), std::string(kOtto));
    archives_.dir = dir_.path();
    std::ofstream(dir_.path() / "Photos 2025.zip") << "PK-zip-bytes";
    fake_->archives = &archives_;
  }
  std::map<std::string, std::string> Vars() const override {
    auto v = RoutesTest::Vars();
    v["done"] = std::string(kDone);
    v["running"] = std::string(kRunning);
    v["failed"] = std::string(kFailed);
    v["otto"] = std::string(kOtto);
    return v;
  }
  pellix::testing::TempDir dir_;
  FakeArchives archives_;
};

TEST_F(ArchiveRoutes, CasesOfTheDataFile) { EXPECT_THAT(RunFile("archives.txt"), IsEmpty()); }

TEST_F(ArchiveRoutes, NamesOfTheArchive) {
  ASSERT_THAT(RunFile("archives.txt"), IsEmpty());
  ASSERT_GE(archives_.created.size(), 3u);
  EXPECT_EQ(archives_.created[0], "OneDrive_Backup_v12");
  EXPECT_EQ(archives_.created[1], "mine.zip");
  EXPECT_THAT(archives_.created[2], ::testing::MatchesRegex("OneDrive_Archive_[0-9]{8}_[0-9]{6}"));
  EXPECT_THAT(fake_->TakeCalls(),
              ::testing::Contains(fmt::format("CreateOneDriveArchiverGenerator {} u1 12 [] true", testing::kTask)));
}

TEST_F(ArchiveRoutes, ProgressAndTheEndGoToTheRequester) {
  ASSERT_THAT(RunFile("archives.txt"), IsEmpty());
  ASSERT_TRUE(archives_.progress && archives_.complete);
  archives_.progress("a1", 42.5);
  archives_.complete("a1", std::nullopt);
  archives_.complete("a1", pellix::Error("disk full"));
  EXPECT_THAT(Pushed(), ElementsAre(fmt::format("{} M365_ARCHIVE_CREATE_PROGRESS {{\"id\":\"a1\",\"progress\":4.25E1}}", testing::kMona),
                                    fmt::format("{} M365_ARCHIVE_CREATED {{\"id\":\"a1\"}}", testing::kMona),
                                    fmt::format("{} M365_ARCHIVE_CREATE_FAILED {{\"id\":\"a1\",\"error\":\"disk full\"}}", testing::kMona)));
}

TEST_F(ArchiveRoutes, AnArchiveIsItsRequestersOnly) {
  ASSERT_THAT(RunFile("archives.txt"), IsEmpty());
  // What the routes made is kept as the requester's, in the canonical form of the id.
  EXPECT_EQ(archives_.owners["aa000000-0000-4000-8000-0000000000ff"], testing::kMona);
}

TEST_F(ArchiveRoutes, DownloadOfACompletedArchiveHonoursRanges) {
  auto whole = Get(fmt::format("/api/v2/m365-backup/archives/{}/download", kDone));
  ASSERT_EQ(whole.code(), 200) << whole.body();
  EXPECT_EQ(whole.body(), "PK-zip-bytes");
  EXPECT_EQ(whole.sent_headers().Get("Content-Type"), "application/zip");
  EXPECT_EQ(whole.sent_headers().Get("Content-Disposition"), "attachment; filename*=utf-8''Photos%202025.zip");
  EXPECT_NE(whole.sent_headers().Get("Last-Modified"), "");
  auto part = Get(fmt::format("/api/v2/m365-backup/archives/{}/download", kDone), {{"Range", "bytes=0-1"}});
  EXPECT_EQ(part.code(), 206);
  EXPECT_EQ(part.body(), "PK");
}

}  // namespace
}  // namespace tavix::api::m365backup
