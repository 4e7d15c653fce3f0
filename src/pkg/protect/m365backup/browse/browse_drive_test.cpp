#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <set>

#include "pellix/required.h"
#include "pkg/protect/m365backup/browse/browse_fixture_test.h"

namespace tavix::m365backup::browse::testing {
namespace {

using onedrive::ChangeType;
using pellix::testing::KindIs;

class DriveBrowseTest : public BrowseFixture {
 protected:
  void SetUp() override {
    BrowseFixture::SetUp();
    png_ = Png();
    PutFolder("R", 1, "", "root");
    PutFolder("F", 1, "R", "Photos");
    PutFile("a", 1, "R", "one", "a.txt");
    PutFile("img", 1, "F", png_, "pic.png");
    PutFile("gone", 1, "R", "bye", "gone.txt");
    PutFile("a", 2, "R", "two", "a.txt");
    PutItem("gone", 2, ChangeType::kDeleted, "R", onedrive::ItemType::kUnknown);
    Snapshot(M365Service::kDrive, 1);
    Snapshot(M365Service::kDrive, 2);
    browser_ = std::make_unique<Browser>(Options());
  }

  static std::vector<std::string> Names(const std::vector<onedrive::ItemDetail>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string png_;
  std::unique_ptr<Browser> browser_;
};

TEST_F(DriveBrowseTest, ABrowserWithoutItsStoreDatabaseOrTasksIsRefusedByName) {
  const std::pair<const char*, void (*)(BrowserOptions&)> cases[] = {
      {"store", [](BrowserOptions& o) { o.store = nullptr; }},
      {"db", [](BrowserOptions& o) { o.db = nullptr; }},
      {"tasks", [](BrowserOptions& o) { o.tasks = nullptr; }},
  };
  for (const auto& [member, drop] : cases) {
    SCOPED_TRACE(member);
    auto o = Options();
    drop(o);
    try {
      Browser refused(std::move(o));
      ADD_FAILURE() << "built without " << member;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("browse::BrowserOptions.") + member + " is required"), std::string::npos)
          << e.what();
    }
  }
}

TEST_F(DriveBrowseTest, ListsAFolderAsItStoodAtTheVersion) {
  struct Case {
    std::string parent;
    std::uint64_t version;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"root", 1, {"Photos", "a.txt", "gone.txt"}},
      {"", 1, {"Photos", "a.txt", "gone.txt"}},
      {"root", 2, {"Photos", "a.txt"}},  // deleted at 2
      {"F", 2, {"pic.png"}},
      {"root", 3, {}},  // no local snapshot at 3
      {"F", 7, {}},
  };
  for (const auto& c : cases) {
    auto got = browser_->ListOneDriveItemsAtVersion(Ctx(), task_id_, "u1", c.parent, c.version);
    ASSERT_THAT(got, IsOk()) << c.parent << "@" << c.version;
    EXPECT_EQ(Names(*got), c.want) << c.parent << "@" << c.version;
  }
}

inline constexpr pellix::Sentinel kStopWalk{"stop the walk", pellix::Kind::kCanceled};

TEST_F(DriveBrowseTest, StreamedListingVisitsWhatTheListingHolds) {
  struct Case {
    std::string parent;
    std::uint64_t version;
  };
  for (const auto& c : std::vector<Case>{{"root", 1}, {"", 2}, {"F", 2}, {"root", 3}, {"F", 7}, {"nosuch", 2}}) {
    auto listed = browser_->ListOneDriveItemsAtVersion(Ctx(), task_id_, "u1", c.parent, c.version);
    ASSERT_THAT(listed, IsOk());
    std::vector<onedrive::ItemDetail> visited;
    ASSERT_THAT(browser_->ForEachOneDriveItemAtVersion(Ctx(), task_id_, "u1", c.parent, c.version,
                                                       [&](onedrive::ItemDetail&& d) {
                                                         visited.push_back(std::move(d));
                                                         return pellix::Ok();
                                                       }),
                IsOk());
    EXPECT_EQ(Names(visited), Names(*listed)) << c.parent << "@" << c.version;
  }
}

TEST_F(DriveBrowseTest, AStreamedListingOfALargeFolderVisitsEachChildOnce) {
  for (int i = 0; i < 1000; ++i) PutFile(fmt::format("big{}", i), 3, "F", "x", fmt::format("b{:04d}.txt", i));
  PutItem("big7", 3, ChangeType::kDeleted, "F", onedrive::ItemType::kUnknown);
  PutFile("big8", 3, "R", "moved", "b0008.txt");  // moved out of the folder
  Snapshot(M365Service::kDrive, 3);
  std::set<std::string> seen;
  int visits = 0;
  ASSERT_THAT(browser_->ForEachOneDriveItemAtVersion(Ctx(), task_id_, "u1", "F", 3,
                                                     [&](onedrive::ItemDetail&& d) {
                                                       ++visits;
                                                       seen.insert(d.name);
                                                       return pellix::Ok();
                                                     }),
              IsOk());
  EXPECT_EQ(visits, 999);  // 1000 new, the picture, less the deleted and the moved one
  EXPECT_EQ(seen.size(), 999u);
  EXPECT_TRUE(seen.contains("pic.png"));
  EXPECT_FALSE(seen.contains("b0007.txt"));
  EXPECT_FALSE(seen.contains("b0008.txt"));
}

// A walk reads the catalogue in a short read before it visits: while it visits, the backup
// writes on and its log is checkpointed to the end (an open read would hold it back).
TEST_F(DriveBrowseTest, AWalkHoldsNoCatalogueReadWhileItVisits) {
  for (int i = 0; i < 5; ++i) PutFile(fmt::format("w{}", i), 1, "R", "x", fmt::format("w{}.txt", i));
  struct Checkpoint {
    int log = -1, done = -1;
  } cp;
  auto write_and_checkpoint = [&] {
    PutFile("late", 5, "R", "late", "late.txt");
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(
                  drive_db_->RawDB()->handle(), "PRAGMA wal_checkpoint(PASSIVE)",
                  [](void* out, int, char** values, char**) {
                    auto* c = static_cast<Checkpoint*>(out);
                    c->log = std::atoi(values[1]);
                    c->done = std::atoi(values[2]);
                    return 0;
                  },
                  &cp, &err),
              SQLITE_OK)
        << (err ? err : "");
  };
  std::multiset<std::string> seen;
  ASSERT_THAT(browser_->ForEachOneDriveItemAtVersion(Ctx(), task_id_, "u1", "root", 1,
                                                     [&](onedrive::ItemDetail&& d) {
                                                       if (seen.empty()) write_and_checkpoint();
                                                       seen.insert(d.name);
                                                       return pellix::Ok();
                                                     }),
              IsOk());
  EXPECT_GT(cp.log, 0) << "the write went to the log";
  EXPECT_EQ(cp.done, cp.log) << "a read of the walk held the checkpoint back";
  // Every child of the version once; what was written meanwhile belongs to a later one.
  EXPECT_EQ(seen, (std::multiset<std::string>{"Photos", "a.txt", "gone.txt", "w0.txt", "w1.txt", "w2.txt", "w3.txt",
                                              "w4.txt"}));
}

TEST_F(DriveBrowseTest, AVisitorsFailureEndsTheWalkUnchanged) {
  for (int i = 0; i < 20; ++i) PutFile(fmt::format("s{}", i), 1, "R", "x");
  int visits = 0;
  auto st = browser_->ForEachOneDriveItemAtVersion(Ctx(), task_id_, "u1", "root", 1, [&](onedrive::ItemDetail&&) {
    return ++visits == 3 ? pellix::Fail(kStopWalk) : pellix::Ok();
  });
  EXPECT_THAT(st, ErrorIs(kStopWalk));
  EXPECT_EQ(st.error().message(), "stop the walk");
  EXPECT_EQ(visits, 3);
  // A cancelled request reads nothing more.
  auto [ctx, cancel] = pellix::WithCancel(Ctx());
  visits = 0;
  auto cancelled = browser_->ForEachOneDriveItemAtVersion(ctx, task_id_, "u1", "root", 1, [&](onedrive::ItemDetail&&) {
    if (++visits == 2) cancel();
    return pellix::Ok();
  });
  EXPECT_THAT(cancelled, KindIs(pellix::Kind::kCanceled));
  EXPECT_EQ(visits, 2);
}

TEST_F(DriveBrowseTest, UserWithoutDriveDataHasTheSyntheticRoot) {
  Snapshot(M365Service::kDrive, 1, tvorm::Now(), nullptr, "u2");
  auto list = browser_->ListOneDriveItemsAtVersion(Ctx(), task_id_, "u2", "root", 1);
  ASSERT_THAT(list, IsOk());
  EXPECT_TRUE(list->empty());
  for (std::uint64_t v : {1u, 9u}) {  // root missing at a local version; no local snapshot at all
    auto info = browser_->GetOneDriveFileInfo(Ctx(), task_id_, "u2", "root", v);
    ASSERT_THAT(info, IsOk());
    EXPECT_EQ(info->item_id, "root");
    EXPECT_EQ(info->name, "root");
    EXPECT_TRUE(info->is_folder);
    EXPECT_FALSE(info->is_file);
    EXPECT_EQ(info->size, 0);
  }
  // The archive of the whole drive fails before any job exists.
  auto gen = browser_->CreateOneDriveArchiverGenerator(Ctx(), task_id_, "u2", 1, {}, true);
  EXPECT_THAT(gen, KindIs(pellix::Kind::kNotFound));
}

TEST_F(DriveBrowseTest, ItemDetails) {
  auto root = browser_->GetOneDriveFileInfo(Ctx(), task_id_, "u1", "root", 1);
  ASSERT_THAT(root, IsOk());
  EXPECT_EQ(root->item_id, "R");
  auto a = browser_->GetOneDriveFileInfo(Ctx(), task_id_, "u1", "a", 2);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->version, 2u);
  EXPECT_EQ(a->size, 3);
  EXPECT_TRUE(a->is_file);

  auto gone = browser_->GetOneDriveFileInfo(Ctx(), task_id_, "u1", "gone", 2);
  ASSERT_FALSE(gone);
  EXPECT_EQ(pellix::KindOf(gone.error()), pellix::Kind::kNotFound);
  EXPECT_TRUE(gone.error().message().starts_with("get item by id: ")) << gone.error().message();

  auto cloud_only = browser_->GetOneDriveFileInfo(Ctx(), task_id_, "u1", "a", 3);
  ASSERT_FALSE(cloud_only);
  EXPECT_TRUE(pellix::Is(cloud_only.error(), kErrNoLocalBackup));
  EXPECT_EQ(cloud_only.error().message(), "no local backup at version 3 for item a");

  auto bad = browser_->GetOneDriveFileInfo(Ctx(), "not-a-uuid", "u1", "a", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("check local snapshot: parse taskID: ")) << bad.error().message();
}

TEST_F(DriveBrowseTest, ParentIDs) {
  struct Case {
    std::string item;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"a", "R"}, {"img", "F"}, {"root", ""}}) {
    auto got = browser_->GetOneDriveItemParentID(Ctx(), task_id_, "u1", c.item, 1);
    ASSERT_THAT(got, IsOk()) << c.item;
    EXPECT_EQ(*got, c.want) << c.item;
  }
  EXPECT_THAT(browser_->GetOneDriveItemParentID(Ctx(), task_id_, "u1", "a", 4), ErrorIs(kErrNoLocalBackup));
}

TEST_F(DriveBrowseTest, ContentAndPreviewOutliveTheReader) {
  for (auto [version, want] : std::vector<std::pair<std::uint64_t, std::string>>{{1, "one"}, {2, "two"}}) {
    auto got = browser_->GetOneDriveFileContent(Ctx(), task_id_, "u1", "a", version);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->item.name, "a.txt");
    EXPECT_EQ(ReadAll(*got->content), want);
    EXPECT_THAT(got->content->Close(), IsOk());
    auto preview = browser_->GetOneDrivePreview(Ctx(), task_id_, "u1", "a", version);
    ASSERT_THAT(preview, IsOk());
    EXPECT_EQ(ReadAll(**preview), want);
    EXPECT_THAT((*preview)->Close(), IsOk());
  }
  EXPECT_THAT(browser_->GetOneDriveFileContent(Ctx(), task_id_, "u1", "F", 1), ErrorIs(kErrItemNotAFile));
  EXPECT_THAT(browser_->GetOneDrivePreview(Ctx(), task_id_, "u1", "F", 1), ErrorIs(kErrPreviewNotApplicable));
  EXPECT_THAT(browser_->GetOneDriveFileContent(Ctx(), task_id_, "u1", "a", 5), ErrorIs(kErrNoLocalBackup));
}

TEST_F(DriveBrowseTest, ThumbnailsAreMadeOnceForAnUnchangedFile) {
  auto first = browser_->GetOneDriveThumbnail(Ctx(), task_id_, "u1", "img", 1);
  ASSERT_THAT(first, IsOk());
  ASSERT_GE((*first)->size(), 3u);
  EXPECT_EQ(static_cast<unsigned char>((**first)[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>((**first)[1]), 0xD8);
  EXPECT_EQ(generator_->runs.load(), 1);
  EXPECT_EQ(generator_->last_size, 310);
  EXPECT_TRUE(thumbs_->entries.contains(task_id_ + ":u1:img:1"));
  // Its temporary copy is gone.
  EXPECT_FALSE(fs::exists(generator_->last_source));

  auto second = browser_->GetOneDriveThumbnail(Ctx(), task_id_, "u1", "img", 2);  // unchanged at 2
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(**second, **first);
  EXPECT_EQ(generator_->runs.load(), 1);
}

// The mounted view: its path of the object is given to the generator, no copy is made.
class PathView : public RepositoryView {
 public:
  explicit PathView(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> GetFUSEItemPath(std::string_view task, std::string_view bucket, std::string_view object) override {
    asked = fmt::format("{} {} {}", task, bucket, object);
    return path_;
  }
  std::string asked;

 private:
  std::string path_;
};

TEST_F(DriveBrowseTest, ThumbnailReadsTheMountedViewWhenThere) {
  const fs::path in_view = root_.path() / "view.png";
  std::ofstream(in_view, std::ios::binary) << png_;
  auto view = std::make_shared<PathView>(in_view.string());
  auto o = Options();
  o.view = view;
  Browser b(o);
  auto got = b.GetOneDriveThumbnail(Ctx(), task_id_, "u1", "img", 2);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(view->asked, task_id_ + " /users/u1/drive /items/img:1");
  EXPECT_EQ(generator_->last_source, in_view.string());
  EXPECT_TRUE(fs::exists(in_view));  // the view's file is not ours to remove
}

TEST_F(DriveBrowseTest, ThumbnailNotApplicable) {
  EXPECT_THAT(browser_->GetOneDriveThumbnail(Ctx(), task_id_, "u1", "F", 1), ErrorIs(kErrThumbnailNotApplicable));
  EXPECT_EQ(generator_->runs.load(), 0);
  for (int i = 0; i < 2; ++i) {  // a text file: refused each time, nothing cached
    EXPECT_THAT(browser_->GetOneDriveThumbnail(Ctx(), task_id_, "u1", "a", 1), ErrorIs(kErrThumbnailNotApplicable));
  }
  EXPECT_EQ(generator_->runs.load(), 2);
  EXPECT_TRUE(thumbs_->entries.empty());
  EXPECT_THAT(browser_->GetOneDriveThumbnail(Ctx(), task_id_, "u1", "img", 3), ErrorIs(kErrNoLocalBackup));
}

TEST_F(DriveBrowseTest, VideoStreams) {
  auto media = browser_->GetOneDriveHLSMedia(Ctx(), task_id_, "u1", "a", 2);
  EXPECT_THAT(media, ErrorIs(kFakeNotReady));  // before the playlist, unwrapped
  auto manifest = browser_->GetOneDriveHLSManifest(Ctx(), task_id_, "u1", "a", 2);
  ASSERT_THAT(manifest, IsOk());
  EXPECT_EQ(manifest->key, task_id_ + "-u1-a-2");
  EXPECT_EQ(streams_->sources[manifest->key], "two");
  EXPECT_EQ(streams_->sizes[manifest->key], 3);
  media = browser_->GetOneDriveHLSMedia(Ctx(), task_id_, "u1", "a", 2);
  ASSERT_THAT(media, IsOk());
  EXPECT_EQ(*media, "/hls/" + manifest->key + "/media.mp4");
  EXPECT_THAT(browser_->GetOneDriveHLSManifest(Ctx(), task_id_, "u1", "F", 1), ErrorIs(kErrPreviewNotApplicable));

  auto o = Options();
  o.streams = nullptr;
  Browser without(o);
  EXPECT_THAT(without.GetOneDriveHLSManifest(Ctx(), task_id_, "u1", "a", 2), ErrorIs(kErrHLSNotAvailable));
  EXPECT_THAT(without.GetOneDriveHLSMedia(Ctx(), task_id_, "u1", "a", 2), ErrorIs(kErrHLSNotAvailable));
}

TEST_F(DriveBrowseTest, ArchiveOfTheWholeDrive) {
  auto gen = browser_->CreateOneDriveArchiverGenerator(Ctx(), task_id_, "u1", 1, {}, true);
  ASSERT_THAT(gen, IsOk());
  auto [zip, name] = RunArchive("drive", *gen);
  EXPECT_EQ(name, "drive.zip");
  EXPECT_TRUE(zip.starts_with("PK"));
  for (std::string entry : {"a.txt", "gone.txt", "pic.png", "Photos"}) {
    EXPECT_NE(zip.find(entry), std::string::npos) << entry;
  }
}

TEST_F(DriveBrowseTest, BrowseInformation) {
  Snapshot(M365Service::kMailbox, 5);
  auto info = browser_->GetServiceBrowseInfo(Ctx(), task_id_, "u1", M365Service::kDrive);
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->id, "u1");
  EXPECT_EQ(info->display_name, "Alice");
  EXPECT_EQ(info->email, "alice@contoso.com");
  EXPECT_FALSE(info->deleted);
  ASSERT_EQ(info->versions.size(), 2u);
  EXPECT_EQ(info->versions[0].version, 2u);
  EXPECT_EQ(info->versions[1].version, 1u);

  auto mail = browser_->GetServiceBrowseInfo(Ctx(), task_id_, "u1", M365Service::kMailbox);
  ASSERT_THAT(mail, IsOk());
  ASSERT_EQ(mail->versions.size(), 1u);
  EXPECT_EQ(mail->versions[0].version, 5u);

  EXPECT_THAT(browser_->GetServiceBrowseInfo(Ctx(), task_id_, "nobody", M365Service::kDrive), KindIs(pellix::Kind::kNotFound));
  auto missing = browser_->GetServiceBrowseInfo(Ctx(), tvorm::ToString(tvorm::NewUuid()), "u1", M365Service::kDrive);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("get task: ")) << missing.error().message();

  // A task deleted locally, its cloud data kept, still answers.
  ASSERT_THAT(store_->MarkTaskLocalDeleted(task_id_, false), IsOk());
  EXPECT_THAT(browser_->GetServiceBrowseInfo(Ctx(), task_id_, "u1", M365Service::kDrive), IsOk());
}

}  // namespace
}  // namespace tavix::m365backup::browse::testing
