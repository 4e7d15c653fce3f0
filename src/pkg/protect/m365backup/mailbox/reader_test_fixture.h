// A mailbox backup laid out by hand for the reader, restore and archive tests: a real
// chunk repository with the user's bucket and a real mailbox database, folders and
// messages written as the backup run writes them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/mailbox/backup.h"
#include "pkg/protect/m365backup/mailbox/reader.h"
#include "pkg/protect/repository/v2/chunking.h"
#include "pkg/protect/repository/v2/repository.h"

namespace tavix::protect::m365backup::mailbox::testing {

class StoredMailbox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repo = repository::v2::OpenRepository(dir_ / "repository");
    ASSERT_THAT(repo, pellix::testing::IsOk());
    repo_ = std::move(*repo);
    auto bucket = repo_->Bucket(bg_, "/users/u1/mailbox");
    ASSERT_THAT(bucket, pellix::testing::IsOk());
    bucket_.emplace(*bucket);
    auto db = openDatabase(db_path());
    ASSERT_THAT(db, pellix::testing::IsOk());
    db_ = std::move(*db);
  }
  void TearDown() override {
    if (db_) {
      EXPECT_THAT(db_->Close(), pellix::testing::IsOk());
    }
    if (repo_) {
      EXPECT_THAT(repo_->Close(), pellix::testing::IsOk());
    }
  }

  std::filesystem::path db_path() const { return dir_ / "u1-mailbox.db"; }

  void AddFolder(const std::string& id, const std::string& name, const std::string& parent, std::uint64_t v,
                 ChangeType change = ChangeType::kAdded) {
    ASSERT_THAT(db_->SaveFolderVersion(FolderVersion{id, v, change, parent, name, false, ""}), pellix::testing::IsOk());
  }
  // Stores the message's object at version v with the given MIME text and Graph JSON.
  void AddMessage(const std::string& id, const std::string& folder, std::uint64_t v, const std::string& mime,
                  const std::string& json) {
    repository::v2::BytesReader src(mime);
    ASSERT_THAT(bucket_->Store(bg_, MessageObjectID(v, id), json, &src), pellix::testing::IsOk());
    ASSERT_THAT(db_->SaveMessage(MessageState{id, folder, "e" + std::to_string(v), v},
                                 MessageVersion{id, v, ChangeType::kAdded, folder, {}}),
                pellix::testing::IsOk());
  }
  void DeleteMessage(const std::string& id, std::uint64_t v) { ASSERT_THAT(db_->DeleteMessage(id, v), pellix::testing::IsOk()); }
  static std::string Meta(const std::string& subject, bool is_read = false, const std::string& extra = "") {
    boost::json::object o;
    o["subject"] = subject;
    o["isRead"] = is_read;
    o["changeKey"] = "ck-" + subject;
    o["receivedDateTime"] = "2024-03-04T10:00:00Z";
    std::string s = boost::json::serialize(o);
    if (!extra.empty()) s = s.substr(0, s.size() - 1) + "," + extra + "}";
    return s;
  }
  static std::string PlainMime(const std::string& subject) {
    return "Subject: " + subject + "\r\nContent-Type: text/plain\r\n\r\nbody of " + subject + "\r\n";
  }

  // A reader over a second handle of the same database.
  std::unique_ptr<BackupReader> Reader() {
    auto r = OpenBackupReader(db_path(), *bucket_);
    EXPECT_THAT(r, pellix::testing::IsOk());
    return r ? std::move(*r) : nullptr;
  }

  pellix::testing::TempDir dir_{"mailboxread"};
  pellix::Context bg_ = pellix::Context::Background();
  std::unique_ptr<repository::v2::Repository> repo_;
  std::optional<repository::v2::Bucket> bucket_;
  std::unique_ptr<mailboxDB> db_;
};

}  // namespace tavix::protect::m365backup::mailbox::testing
