#include "internal/api/wormenrich/wormenrich.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "internal/worm/store.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::wormenrich {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shared drive "Vault" keeps files for ever and locks them a day after their last
// change; "Plain" has no retention. Both hold the folder "docs" with a.txt, b.txt and sub/.
class WormEnrich : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    tvpath::SetHostRoot(host_.path().string());
    ExecScript("DELETE FROM worm_files; DELETE FROM worm_ancestors; DELETE FROM shared_drives;");
    Exec("INSERT INTO shared_drives (id, quota, name, status, worm) VALUES ($1::uuid, 0, 'Vault', 'active', $2::jsonb), "
         "($3::uuid, 0, 'Plain', 'active', NULL)",
         tvorm::ToString(vault_),
         std::string(R"({"mode":"compliance","autoWriteLock":{"lockStatus":"immutable","lockAfter":{"value":24,"unit":"hour"},"retention":"forever"}})"),
         tvorm::ToString(plain_));
    store_ = std::make_unique<worm::Store>(Db());
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  tvpath::DriveFilePath Docs(const std::string& name) {
    auto base = tvpath::NewSharedDrivePath("pool1", name + "-dir");
    auto drive = std::make_shared<tvpath::DrivePath>(base->GetServicePath(), tvpath::DriveType::kShared, name + "-dir", name);
    auto docs = drive->GetDataPath("/docs");
    fs::create_directories(fs::path(docs.String()) / "sub");
    for (auto f : {"a.txt", "b.txt"}) std::ofstream(fs::path(docs.String()) / f) << "x";
    return docs;
  }
  static std::int64_t Ino(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return static_cast<std::int64_t>(st.st_ino);
  }
  static model::Time Changed(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    auto at = [](const timespec& ts) {
      return model::Time(std::chrono::duration_cast<model::Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                             std::chrono::nanoseconds(ts.tv_nsec)));
    };
    return std::max(at(st.st_mtim), at(st.st_ctim));
  }
  static model::Resource Listing() {
    model::Resource r;
    r.item.name = "docs";
    r.item.is_dir = true;
    r.items = model::Items{};
    for (auto [name, dir] : {std::pair{"a.txt", false}, {"b.txt", false}, {"sub", true}, {"gone.txt", false}}) {
      model::Item it;
      it.name = name;
      it.is_dir = dir;
      r.items->push_back(it);
    }
    return r;
  }

  pellix::testing::TempDir host_;
  model::Uuid vault_ = tvorm::NewUuid();
  model::Uuid plain_ = tvorm::NewUuid();
  std::unique_ptr<worm::Store> store_;
  const model::Time now_ = std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now());
};

TEST_F(WormEnrich, FilesAndFoldersOfAWriteOnceDrive) {
  auto docs = Docs("Vault");
  const fs::path dir(docs.String());
  // a.txt is locked for ever, sub/ holds nothing locked; b.txt has no record.
  model::WormFile f;
  f.drive_id = vault_;
  f.ino = Ino(dir / "a.txt");
  f.path = "/docs/a.txt";
  f.lock_status = "immutable";
  // Locked once it was there (a lock never predates its file).
  f.locked_at = std::chrono::time_point_cast<model::Time::duration>(std::chrono::system_clock::now());
  ASSERT_TRUE(store_->Lock(pellix::Context::Background(), f, {Ino(dir)}));

  auto r = Listing();
  WormResourceEnricher(Db(), pellix::logger::Discard()).EnrichResource(pellix::Context::Background(), docs, r, now_);
  ASSERT_TRUE(r.item.worm);
  EXPECT_EQ(r.item.worm->contains_locked, true);
  const auto& items = *r.items;
  ASSERT_TRUE(items[0].worm && items[1].worm && items[2].worm);
  EXPECT_EQ(items[0].worm->lock_status, "immutable");
  EXPECT_FALSE(items[0].worm->expires_at);
  EXPECT_EQ(items[1].worm->lock_status, "editable");
  EXPECT_EQ(items[1].worm->auto_lock_at, Changed(dir / "b.txt") + 24h);
  EXPECT_EQ(items[2].worm->contains_locked, false);
  // A child gone since the listing gets nothing; its siblings still got theirs.
  EXPECT_FALSE(items[3].worm);
}

TEST_F(WormEnrich, OtherDrivesGetNoEntries) {
  auto plain = Docs("Plain");
  auto r = Listing();
  WormResourceEnricher(Db(), pellix::logger::Discard()).EnrichResource(pellix::Context::Background(), plain, r, now_);
  EXPECT_FALSE(r.item.worm);
  for (const auto& it : *r.items) EXPECT_FALSE(it.worm) << it.name;
  // A personal drive, and a shared drive without a row.
  auto personal = tvpath::NewPersonalDrivePath("pool1", "ann")->GetDataPath("/");
  auto unknown = Docs("Nobody");
  for (auto* p : {&personal, &unknown}) {
    auto q = Listing();
    WormResourceEnricher(Db(), pellix::logger::Discard()).EnrichResource(pellix::Context::Background(), *p, q, now_);
    EXPECT_FALSE(q.item.worm);
  }
  // The notifier's hook on a drive without retention leaves the item as it was.
  auto hook = Enricher(Db(), pellix::logger::Discard());
  auto h = Listing();
  hook(plain, h);
  EXPECT_FALSE(h.item.worm);
}

}  // namespace
}  // namespace tavix::api::wormenrich
