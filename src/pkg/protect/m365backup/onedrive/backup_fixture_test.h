// A user's drive backup written directly, as the backup run leaves it: catalogue rows and
// bucket objects ("/items/<id>:<version>" with Graph JSON metadata and the content), for
// the reader, retention and archive tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/onedrive/db.h"
#include "pkg/protect/m365backup/onedrive/reader.h"
#include "pkg/protect/repository/v2/objects_fixture_test.h"

namespace tavix::protect::m365backup::onedrive::testdata {

// Records the log lines written to it.
class Lines : public pellix::logger::Writer {
 public:
  // Takes the lock because backup workers may log from several threads at once.
  pellix::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return pellix::Ok();
  }
  // Returns copies, so the result stays valid while further lines are being written.
  std::vector<std::string> Matching(std::string_view text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool Has(std::string_view text) const { return !Matching(text).empty(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A repository in a temporary folder with the user's bucket.
class RepoFixture : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this method early with the later members still null, which is why
  // TearDown tests repo_ before closing it.
  void SetUp() override {
    repo_ = repository::v2::testdata::MustOpen(dir_ / "repository");
    ASSERT_TRUE(repo_);
    auto b = repo_->Bucket(pellix::Context::Background(), "/users/u1/drive");
    ASSERT_TRUE(b) << b.error().message();
    bucket_ = std::make_unique<repository::v2::Bucket>(*b);
  }
  void TearDown() override {
    if (repo_) {
      EXPECT_TRUE(repo_->Close());
    }
  }
  // A failed lookup also counts as absent, so a false result alone does not prove that the object
  // is missing.
  bool Exists(std::string_view id, std::uint64_t v) {
    auto got = bucket_->Exists(pellix::Context::Background(), ItemObjectID(id, v));
    return got && *got;
  }
  // Loggers made here all write to the same lines_, so a test can search the output of several
  // components in one place.
  pellix::logger::LoggerPtr Log() { return pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_); }

  // Declared first and so destroyed last: the folder outlives the repository and the bucket that
  // use it.
  pellix::testing::TempDir dir_{"onedrive-fixture"};
  std::unique_ptr<repository::v2::Repository> repo_;
  std::unique_ptr<repository::v2::Bucket> bucket_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// Adds an open catalogue to the repository. Put and its two shorthands write the object and the
// row for one version, and Reader then opens the same database file to read them back.
class DriveFixture : public RepoFixture {
 protected:
  void SetUp() override {
    // The base must run first, since the database file lives in its folder and Put needs its
    // bucket.
    RepoFixture::SetUp();
    auto db = OpenDatabase(DBPath());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    if (db_) {
      // The catalogue is closed before the base closes the repository, the reverse of the order in
      // SetUp.
      EXPECT_TRUE(db_->Close());
    }
    RepoFixture::TearDown();
  }
  std::filesystem::path DBPath() const { return dir_ / "u1-drive.db"; }

  // An item version: its object (metadata from `meta`, with id and name) and its row.
  void Put(const std::string& id, std::uint64_t v, ChangeType ct, const std::string& parent, ItemType type,
           std::string_view content = "", boost::json::object meta = {}) {
    // The id is always overwritten, while a name given in `meta` is kept and otherwise falls back
    // to the id.
    meta["id"] = id;
    if (!meta.contains("name")) meta["name"] = id;
    if (type == ItemType::kFolder) meta["folder"] = boost::json::object{{"childCount", 0}};
    if (type == ItemType::kFile) meta["file"] = boost::json::object{};
    // A deletion gets a row but no object, just as the backup run leaves it.
    if (ct != ChangeType::kDeleted) {
      ASSERT_TRUE(repository::v2::testdata::StoreString(*bucket_, ItemObjectID(id, v), content,
                                                        boost::json::serialize(meta)));
      // The tags are the same fixed strings for every item, so these rows cannot show whether a
      // tag changed. The size comes from the content: "hello" gives 5.
      ASSERT_TRUE(db_->SaveItem(ItemState{id, "e", "c", v},
                                ItemVersion{id, v, ct, parent, static_cast<std::int64_t>(content.size()), type}));
    } else {
      ASSERT_TRUE(db_->DeleteItem(id, ItemVersion{id, v, ct, parent, 0, ItemType::kUnknown}));
    }
  }
  void PutFile(const std::string& id, std::uint64_t v, const std::string& parent, std::string_view content,
               std::string name = "") {
    Put(id, v, ChangeType::kAdded, parent, ItemType::kFile, content,
        boost::json::object{{"name", name.empty() ? id : name}});
  }
  void PutFolder(const std::string& id, std::uint64_t v, const std::string& parent, std::string name = "") {
    Put(id, v, ChangeType::kAdded, parent, ItemType::kFolder, "", boost::json::object{{"name", name.empty() ? id : name}});
  }
  // Opens a new reader on each call, over whatever has been put so far. On failure the test is
  // marked as failed and null is returned, so the caller should check before using it.
  std::unique_ptr<BackupReader> Reader() {
    auto r = OpenBackupReader(DBPath(), *bucket_);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : nullptr;
  }

  std::unique_ptr<OneDriveDB> db_;
};

inline const pellix::Context& Bg() {
  // Static, so the returned reference stays valid for the whole test program.
  static const pellix::Context ctx = pellix::Context::Background();
  return ctx;
}

}  // namespace tavix::protect::m365backup::onedrive::testdata
