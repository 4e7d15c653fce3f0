#include "pkg/protect/m365backup/mailbox/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/mailbox/retention.h"
#include "pkg/protect/msgraph/fake_graph_test.h"
#include "pkg/protect/repository/v2/reader.h"
#include "pkg/protect/repository/v2/repository.h"

namespace tavix::protect::m365backup::mailbox {
namespace {

using msgraph::testing::FakeGraph;
using msgraph::testing::JSONReply;
using msgraph::testing::RawRequest;
using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A stand-in of the Graph mail API of user u1: folders and messages as the test sets
// them, delta pages scripted per folder and per token.
class FakeMail {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  // The answer to a delta request of `scope` ("folders" or a folder id) with `token`
  // ("" for the first request without a link).
  void SetDelta(const std::string& scope, const std::string& token, Answer a) {
    std::lock_guard lock(mu_);
    delta_[scope + "|" + token] = std::move(a);
  }
  void SetBetaFolder(const std::string& id, Answer a) {
    std::lock_guard lock(mu_);
    beta_[id] = std::move(a);
  }
  void SetMessage(const std::string& id, Answer a) {
    std::lock_guard lock(mu_);
    messages_[id] = std::move(a);
  }
  void SetContent(const std::string& id, Answer a) {
    std::lock_guard lock(mu_);
    content_[id] = std::move(a);
  }
  int ContentCalls(const std::string& id) {
    std::lock_guard lock(mu_);
    return content_calls_[id];
  }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

  std::string Handle(const RawRequest& r) {
    std::lock_guard lock(mu_);
    targets_.push_back(r.target);
    std::string path = msgraph::testing::PathOf(r);
    std::string query = msgraph::testing::QueryOf(r);
    std::string token;
    if (auto at = query.find("token="); at != std::string::npos) token = query.substr(at + 6, query.find('&', at) - at - 6);
    const bool beta = path.starts_with("/beta/");
    std::string rest = path.substr(path.find("/users/u1") + 9);
    auto reply = [](const std::optional<Answer>& a) {
      if (!a) return JSONReply(404, R"({"error":{"code":"ErrorItemNotFound","message":"gone"}})");
      return JSONReply(a->status, a->body);
    };
    auto find = [](auto& m, const std::string& k) -> std::optional<Answer> {
      auto it = m.find(k);
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
    if (rest == "/mailFolders/delta") return reply(find(delta_, "folders|" + token));
    if (rest.starts_with("/mailFolders/") && rest.ends_with("/messages/delta")) {
      std::string folder = rest.substr(13, rest.size() - 13 - 15);
      return reply(find(delta_, folder + "|" + token));
    }
    if (beta && rest.starts_with("/mailFolders/")) return reply(find(beta_, rest.substr(13)));
    if (rest.starts_with("/messages/") && rest.ends_with("/$value")) {
      std::string id = rest.substr(10, rest.size() - 10 - 7);
      ++content_calls_[id];
      auto a = find(content_, id);
      if (!a) return reply(a);
      if (a->status != 200) return JSONReply(a->status, a->body);
      return msgraph::testing::Reply(200, a->body, {{"Content-Type", "message/rfc822"}});
    }
    if (rest.starts_with("/messages/")) return reply(find(messages_, rest.substr(10)));
    return JSONReply(400, R"({"error":{"code":"BadRequest","message":"unexpected"}})");
  }

  std::string base;  // the v1.0 address of the user, for links

 private:
  std::mutex mu_;
  std::map<std::string, Answer> delta_, beta_, messages_, content_;
  std::map<std::string, int> content_calls_;
  std::vector<std::string> targets_;
};

class CountingContext final : public backup::BackupContext {
 public:
  explicit CountingContext(pellix::Context ctx = pellix::Context::Background()) : ctx_(std::move(ctx)) {}
  const pellix::Context& Context() const override { return ctx_; }
  void IncrementErrors(std::int64_t n) override { errors += n; }
  void IncrementItems(std::int64_t n) override { items += n; }
  std::atomic<std::int64_t> errors{0}, items{0};

 private:
  pellix::Context ctx_;
};

std::string Folder(const std::string& id, const std::string& name, const std::string& parent,
                   const std::string& extra = "") {
  return fmt::format(R"({{"id":"{}","displayName":"{}","parentFolderId":"{}","isHidden":false{}}})", id, name, parent,
                     extra);
}
std::string Removed(const std::string& id) {
  return fmt::format(R"({{"id":"{}","@removed":{{"reason":"deleted"}}}})", id);
}
std::string Msg(const std::string& id, const std::string& folder, const std::string& etag,
                const std::string& subject = "Hello") {
  return fmt::format(
      R"({{"@odata.etag":"{}","id":"{}","parentFolderId":"{}","subject":"{}","receivedDateTime":"2024-03-04T10:00:00Z"}})",
      etag, id, folder, subject);
}
std::string Page(const std::vector<std::string>& items, const std::string& link_kind, const std::string& link) {
  std::string value;
  for (const auto& i : items) value += (value.empty() ? "" : ",") + i;
  std::string links = link_kind.empty() ? "" : fmt::format(R"(,"@odata.{}":"{}")", link_kind, link);
  return fmt::format(R"({{"value":[{}]{}}})", value, links);
}
std::string Mime(const std::string& subject) {
  return "Subject: " + subject + "\r\nContent-Type: text/plain\r\n\r\nbody of " + subject + "\r\n";
}

class MailboxBackupTest : public ::testing::Test {
 protected:
  MailboxBackupTest() : graph_([this](const RawRequest& r) { return mail_.Handle(r); }) {
    mail_.base = graph_.endpoints.V1Base() + "/users/u1";
  }

  void SetUp() override {
    auto repo = repository::v2::OpenRepository(dir_ / "repository");
    ASSERT_THAT(repo, IsOk());
    repo_ = std::move(*repo);
    auto bucket = repo_->Bucket(bg_, "/users/u1/mailbox");
    ASSERT_THAT(bucket, IsOk());
    bucket_.emplace(*bucket);
    std::filesystem::create_directories(dir_ / "users");
  }
  void TearDown() override {
    if (repo_) {
      EXPECT_THAT(repo_->Close(), IsOk());
    }
  }

  std::unique_ptr<BackupManager> Open() {
    auto client = graph_.NewBearerClient();
    auto mgr = OpenBackupManager(dir_ / "users" / "u1-mailbox.db", (dir_ / "users" / "u1-mailbox-errors.log").string(),
                                 client.UserMailbox("u1"), *bucket_, nullptr);
    EXPECT_THAT(mgr, IsOk());
    return mgr ? std::move(*mgr) : nullptr;
  }
  std::string FolderLink(const std::string& token) { return mail_.base + "/mailFolders/delta?token=" + token; }
  std::string MsgLink(const std::string& folder, const std::string& token) {
    return mail_.base + "/mailFolders/" + folder + "/messages/delta?token=" + token;
  }
  std::string Content(const std::string& id) {
    auto r = bucket_->GetObjectReader(id);
    if (!r) return "<missing>";
    std::string out;
    std::byte buf[4096];
    while (true) {
      auto n = (*r)->Read(buf);
      if (!n || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    return out;
  }
  bool Exists(const std::string& id) { return *bucket_->Exists(bg_, id); }

  // Folders Inbox (top level, under the mailbox root) and Sub (under Inbox); m1, m2 in
  // Inbox and m3 in Sub.
  void FirstRunScript() {
    mail_.SetDelta("folders", "", {200, Page({Folder("inbox", "Inbox", "root", R"(,"wellKnownName":"inbox")"),
                                              Folder("sub", "Sub", "inbox")},
                                             "deltaLink", FolderLink("f1"))});
    mail_.SetBetaFolder("inbox", {200, Folder("inbox", "Inbox", "root", R"(,"wellKnownName":"inbox","beta":true)")});
    mail_.SetDelta("inbox", "", {200, Page({Msg("m1", "inbox", "e1"), Msg("m2", "inbox", "e1")}, "nextLink",
                                           MsgLink("inbox", "p2"))});
    mail_.SetDelta("inbox", "p2", {200, Page({}, "deltaLink", MsgLink("inbox", "d1"))});
    mail_.SetDelta("sub", "", {200, Page({Msg("m3", "sub", "e1", "Hi")}, "deltaLink", MsgLink("sub", "d1"))});
    for (const char* id : {"m1", "m2", "m3"}) mail_.SetContent(id, {200, Mime(id)});
  }

  pellix::testing::TempDir dir_{"mailboxrun"};
  pellix::Context bg_ = pellix::Context::Background();
  FakeMail mail_;
  FakeGraph graph_;
  std::unique_ptr<repository::v2::Repository> repo_;
  std::optional<repository::v2::Bucket> bucket_;
};

TEST_F(MailboxBackupTest, FirstRunStoresFoldersAndMessagesAndSavesLinks) {
  FirstRunScript();
  auto mgr = Open();
  CountingContext ctx;
  ASSERT_THAT(mgr->Run(ctx, 1), IsOk());
  EXPECT_EQ(ctx.items, 3);
  EXPECT_EQ(ctx.errors, 0);

  EXPECT_EQ(Content("/v1/messages/m1"), Mime("m1"));
  EXPECT_EQ(Content("/v1/messages/m3"), Mime("m3"));
  EXPECT_THAT(bucket_->GetMetadata(bg_, "/v1/messages/m2"), pellix::testing::IsOkAndHolds(Msg("m2", "inbox", "e1")));
  // The beta representation when it could be fetched, else the delta item.
  EXPECT_THAT(bucket_->GetMetadata(bg_, "/v1/folders/inbox"), pellix::testing::IsOkAndHolds(HasSubstr("\"beta\":true")));
  EXPECT_THAT(bucket_->GetMetadata(bg_, "/v1/folders/sub"),
              pellix::testing::IsOkAndHolds(Folder("sub", "Sub", "inbox")));
  EXPECT_EQ(Content("/v1/folders/sub"), "");

  auto& db = mgr->db();
  auto state = db.GetBackupState();
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->Version, 1u);
  EXPECT_EQ(state->FolderDeltaLink, FolderLink("f1"));
  EXPECT_TRUE(state->FolderDeltaDrained);
  EXPECT_EQ(state->FolderCleanupBeforeVersion, std::nullopt);
  auto inbox = db.GetFolderState("inbox");
  EXPECT_EQ(inbox->MessageDeltaLink, MsgLink("inbox", "d1"));
  EXPECT_TRUE(inbox->MessageDeltaDrained);
  EXPECT_EQ(db.GetFolderVersion(bg_, "inbox", 1)->WellKnownName, "inbox");
  auto m1 = db.GetMessageVersion(bg_, "m1", 1);
  ASSERT_THAT(m1, IsOk());
  EXPECT_EQ(m1->Change, ChangeType::kAdded);
  EXPECT_EQ(m1->ReceivedDateTime, *ParseTime("2024-03-04T10:00:00Z"));
  EXPECT_EQ(mgr->GetErrorLogPath(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "users" / "u1-mailbox-errors.log"));
  auto v1 = mgr->GetVersionSize(1);
  ASSERT_THAT(v1, IsOk());
  EXPECT_EQ(*v1, 3 * Mime("m1").size());
  EXPECT_THAT(mgr->GetVersionSize(0), pellix::testing::IsOkAndHolds(*v1));
  // The first request of a message pass asks for the listed properties; next-page links
  // are followed as they are.
  for (const auto& t : mail_.Targets()) {
    if (t.find("/messages/delta") == std::string::npos) continue;
    if (t.find("token=p2") != std::string::npos) {
      EXPECT_THAT(t, ::testing::Not(HasSubstr("select")));
    } else {
      EXPECT_THAT(t, HasSubstr("select=id%2CcreatedDateTime"));
    }
  }
  EXPECT_THAT(mgr->Close(), IsOk());
}

TEST_F(MailboxBackupTest, SecondRunRecordsChangesDeletionsAndLeavesUnchangedItems) {
  FirstRunScript();
  {
    auto mgr = Open();
    CountingContext ctx;
    ASSERT_THAT(mgr->Run(ctx, 1), IsOk());
    ASSERT_THAT(mgr->Close(), IsOk());
  }
  // Sub is renamed, Inbox comes back unchanged; m1 changes, m2 is deleted, m4 is new and
  // only partial in the delta page; m3 comes back with the same etag.
  mail_.SetDelta("folders", "f1", {200, Page({Folder("inbox", "Inbox", "root"), Folder("sub", "Sub renamed", "inbox")},
                                             "deltaLink", FolderLink("f2"))});
  mail_.SetDelta("inbox", "d1", {200, Page({Msg("m1", "inbox", "e2"), Removed("m2"), R"({"id":"m4"})"}, "deltaLink",
                                           MsgLink("inbox", "d2"))});
  mail_.SetMessage("m4", {200, Msg("m4", "inbox", "e1", "New")});
  mail_.SetContent("m4", {200, Mime("m4")});
  mail_.SetContent("m1", {200, Mime("m1 v2")});
  mail_.SetDelta("sub", "d1", {200, Page({Msg("m3", "sub", "e1", "Hi")}, "deltaLink", MsgLink("sub", "d2"))});
  auto mgr = Open();
  CountingContext ctx;
  ASSERT_THAT(mgr->Run(ctx, 2), IsOk());
  EXPECT_EQ(ctx.items, 4);  // m1, m2 (deleted), m4, m3 (unchanged)
  EXPECT_EQ(mail_.ContentCalls("m3"), 1);  // not downloaded again

  EXPECT_EQ(Content("/v2/messages/m1"), Mime("m1 v2"));
  EXPECT_EQ(Content("/v1/messages/m1"), Mime("m1"));
  EXPECT_EQ(Content("/v2/messages/m4"), Mime("m4"));
  EXPECT_THAT(bucket_->GetMetadata(bg_, "/v2/messages/m4"), pellix::testing::IsOkAndHolds(HasSubstr("\"subject\":\"New\"")));
  EXPECT_FALSE(Exists("/v2/messages/m3"));
  EXPECT_FALSE(Exists("/v2/messages/m2"));
  EXPECT_FALSE(Exists("/v2/folders/inbox"));
  EXPECT_TRUE(Exists("/v2/folders/sub"));

  auto& db = mgr->db();
  EXPECT_EQ(db.GetMessageVersion(bg_, "m1", 2)->Change, ChangeType::kModified);
  EXPECT_EQ(db.GetMessageVersion(bg_, "m2", 2)->Change, ChangeType::kDeleted);
  EXPECT_EQ(db.GetMessageVersion(bg_, "m2", 1)->Change, ChangeType::kAdded);
  EXPECT_EQ(db.GetMessageVersion(bg_, "m3", 2)->Version, 1u);  // no new row
  EXPECT_EQ(db.GetMessageState("m3")->Version, 2u);             // only the state moved
  EXPECT_EQ(db.GetFolderVersion(bg_, "sub", 2)->DisplayName, "Sub renamed");
  EXPECT_EQ(db.GetFolderVersion(bg_, "inbox", 2)->Version, 1u);
  EXPECT_EQ(db.GetFolderState("inbox")->Version, 2u);
  auto listed = db.ListMessagesByFolder(bg_, "inbox", 2, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& r : *listed) ids.push_back(r.MessageID);
  EXPECT_THAT(ids, UnorderedElementsAre("m1", "m4"));
  EXPECT_EQ(db.GetFolderState("inbox")->MessageDeltaLink, MsgLink("inbox", "d2"));

  // An older version does nothing; the same version runs again.
  CountingContext older;
  ASSERT_THAT(mgr->Run(older, 1), IsOk());
  EXPECT_EQ(db.GetBackupState()->Version, 2u);
  EXPECT_EQ(older.items, 0);
}

TEST_F(MailboxBackupTest, ExpiredFolderLinkResyncsAndTombstonesFoldersNotSeenAgain) {
  FirstRunScript();
  {
    auto mgr = Open();
    CountingContext ctx;
    ASSERT_THAT(mgr->Run(ctx, 1), IsOk());
    ASSERT_THAT(mgr->Close(), IsOk());
  }
  mail_.SetDelta("folders", "f1", {410, R"({"error":{"code":"resyncRequired","message":"resync"}})"});
  // The full pass sees only Inbox.
  mail_.SetDelta("folders", "", {200, Page({Folder("inbox", "Inbox", "root")}, "deltaLink", FolderLink("f9"))});
  mail_.SetDelta("inbox", "d1", {200, Page({}, "deltaLink", MsgLink("inbox", "d2"))});
  auto mgr = Open();
  CountingContext ctx;
  ASSERT_THAT(mgr->Run(ctx, 2), IsOk());
  auto& db = mgr->db();
  EXPECT_THAT(db.GetFolderState("sub"), ErrorIs(safesqlite::kRecordNotFound));
  EXPECT_EQ(db.GetFolderVersion(bg_, "sub", 2)->Change, ChangeType::kDeleted);
  EXPECT_EQ(db.GetFolderVersion(bg_, "sub", 1)->Change, ChangeType::kAdded);
  EXPECT_THAT(db.GetFolderState("inbox"), IsOk());
  auto state = db.GetBackupState();
  EXPECT_EQ(state->FolderDeltaLink, FolderLink("f9"));
  EXPECT_EQ(state->FolderCleanupBeforeVersion, std::nullopt);
}

TEST_F(MailboxBackupTest, ExpiredMessageLinkResyncsTheFolderAndRemovesStaleMessages) {
  FirstRunScript();
  {
    auto mgr = Open();
    CountingContext ctx;
    ASSERT_THAT(mgr->Run(ctx, 1), IsOk());
    ASSERT_THAT(mgr->Close(), IsOk());
  }
  mail_.SetDelta("folders", "f1", {200, Page({}, "deltaLink", FolderLink("f1"))});
  mail_.SetDelta("sub", "d1", {200, Page({}, "deltaLink", MsgLink("sub", "d1"))});
  mail_.SetDelta("inbox", "d1", {410, R"({"error":{"code":"syncStateNotFound","message":"expired"}})"});
  // The full pass of Inbox sees m1 again (unchanged) but not m2.
  mail_.SetDelta("inbox", "", {200, Page({Msg("m1", "inbox", "e1")}, "deltaLink", MsgLink("inbox", "r1"))});
  auto mgr = Open();
  CountingContext ctx;
  ASSERT_THAT(mgr->Run(ctx, 2), IsOk());
  auto& db = mgr->db();
  EXPECT_THAT(db.GetMessageState("m2"), ErrorIs(safesqlite::kRecordNotFound));
  EXPECT_EQ(db.GetMessageVersion(bg_, "m2", 2)->Change, ChangeType::kDeleted);
  EXPECT_EQ(db.GetMessageState("m1")->Version, 2u);
  EXPECT_EQ(db.GetMessageState("m3")->Version, 1u);  // another folder: untouched
  auto inbox = db.GetFolderState("inbox");
  EXPECT_EQ(inbox->CleanupBeforeVersion, std::nullopt);
  EXPECT_EQ(inbox->MessageDeltaLink, MsgLink("inbox", "r1"));
  EXPECT_TRUE(inbox->MessageDeltaDrained);
}

TEST_F(MailboxBackupTest, BadlyFormedTokenAndMissingFolderAndMissingLinks) {
  FirstRunScript();
  {
    auto mgr = Open();
    CountingContext ctx;
    ASSERT_THAT(mgr->Run(ctx, 1), IsOk());
    ASSERT_THAT(mgr->Close(), IsOk());
  }
  mail_.SetDelta("folders", "f1", {400, R"({"error":{"code":"BadRequest","message":"Badly formed token."}})"});
  mail_.SetDelta("folders", "", {200, Page({Folder("inbox", "Inbox", "root"), Folder("sub", "Sub", "inbox")},
                                           "deltaLink", FolderLink("f2"))});
  // Inbox's message pass finds the folder gone; Sub is still processed.
  mail_.SetDelta("inbox", "d1", {404, R"({"error":{"code":"ErrorSyncFolderNotFound","message":"gone"}})"});
  mail_.SetDelta("sub", "d1", {200, Page({Msg("m5", "sub", "e1")}, "deltaLink", MsgLink("sub", "d2"))});
  mail_.SetContent("m5", {200, Mime("m5")});
  auto mgr = Open();
  CountingContext ctx;
  ASSERT_THAT(mgr->Run(ctx, 2), IsOk());
  auto& db = mgr->db();
  EXPECT_EQ(db.GetFolderVersion(bg_, "inbox", 2)->Change, ChangeType::kDeleted);
  EXPECT_TRUE(Exists("/v2/messages/m5"));

  mail_.SetDelta("folders", "f2", {200, Page({}, "", "")});
  CountingContext third;
  auto st = mgr->Run(third, 3);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "backup failed: folder sync failed: missing links in folder delta response");

  mail_.SetDelta("folders", "f2", {200, Page({}, "deltaLink", FolderLink("f3"))});
  mail_.SetDelta("sub", "d2", {200, Page({}, "", "")});
  st = mgr->Run(third, 3);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "backup failed: message sync failed: sync messages for folder sub (Sub): missing links in message delta "
            "response");
}

TEST_F(MailboxBackupTest, RetryableFailuresAreListedRetriedAndFinallyGivenUp) {
  FirstRunScript();
  mail_.SetContent("m3", {500, R"({"error":{"code":"malwareDetected","message":"virus found"}})"});
  auto mgr = Open();
  CountingContext ctx;
  ASSERT_THAT(mgr->Run(ctx, 1), IsOk());
  EXPECT_EQ(ctx.items, 2);
  EXPECT_EQ(ctx.errors, 1);
  auto& db = mgr->db();
  auto entries = db.GetFailedRetryMessages(100);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].MessageID, "m3");
  EXPECT_EQ(mgr->GetErrorLogPath(), (dir_ / "users" / "u1-mailbox-errors.log").string());
  ASSERT_THAT(mgr->Close(), IsOk());
  std::string log = pellix::testing::ReadFile(dir_ / "users" / "u1-mailbox-errors.log");
  EXPECT_THAT(log, HasSubstr("] /Inbox/Sub/Hi (m3): "));
  EXPECT_THAT(log, HasSubstr("virus found"));
  EXPECT_TRUE(log.ends_with("\n"));
  EXPECT_TRUE(log.starts_with("[20"));

  // Three later runs retry it; after the third failed retry it is given up.
  mail_.SetMessage("m3", {200, Msg("m3", "sub", "e1", "Hi")});
  mail_.SetDelta("folders", "f1", {200, Page({}, "deltaLink", FolderLink("f1"))});
  mail_.SetDelta("inbox", "d1", {200, Page({}, "deltaLink", MsgLink("inbox", "d1"))});
  mail_.SetDelta("sub", "d1", {200, Page({}, "deltaLink", MsgLink("sub", "d1"))});
  for (std::uint64_t v = 2; v <= 4; ++v) {
    auto again = Open();
    CountingContext c;
    ASSERT_THAT(again->Run(c, v), IsOk());
    EXPECT_EQ(c.errors, 1) << v;
    auto left = again->db().GetFailedRetryMessages(100);
    if (v < 4) {
      ASSERT_EQ(left->size(), 1u);
      EXPECT_EQ((*left)[0].RetryCount, static_cast<std::int64_t>(v - 1));
      EXPECT_EQ((*left)[0].Version, 1u);
    } else {
      EXPECT_THAT(*left, IsEmpty());
      EXPECT_THAT(again->db().raw()->QueryInt("SELECT count(*) FROM failed_permanent_messages WHERE message_id = 'm3' "
                                              "AND error LIKE '%virus found%'"),
                  pellix::testing::IsOkAndHolds(1));
    }
    ASSERT_THAT(again->Close(), IsOk());
  }
  auto last = Open();
  CountingContext c5;
  ASSERT_THAT(last->Run(c5, 5), IsOk());
  EXPECT_EQ(c5.errors, 0);
  EXPECT_EQ(mail_.ContentCalls("m3"), 4);  // the first attempt and three retries
}

TEST_F(MailboxBackupTest, ARetryWhoseMessageIsGoneRemovesTheEntry) {
  FirstRunScript();
  mail_.SetContent("m3", {500, R"({"error":{"code":"ErrorMimeContentConversionFailed","message":"conv"}})"});
  auto mgr = Open();
  CountingContext ctx;
  ASSERT_THAT(mgr->Run(ctx, 1), IsOk());
  ASSERT_EQ(mgr->db().GetFailedRetryMessages(100)->size(), 1u);
  // m3 has no message answer: the fake says 404 ErrorItemNotFound.
  mail_.SetDelta("folders", "f1", {200, Page({}, "deltaLink", FolderLink("f1"))});
  mail_.SetDelta("inbox", "d1", {200, Page({}, "deltaLink", MsgLink("inbox", "d1"))});
  mail_.SetDelta("sub", "d1", {200, Page({}, "deltaLink", MsgLink("sub", "d1"))});
  CountingContext second;
  ASSERT_THAT(mgr->Run(second, 2), IsOk());
  EXPECT_EQ(second.errors, 0);
  EXPECT_THAT(*mgr->db().GetFailedRetryMessages(100), IsEmpty());
}

TEST_F(MailboxBackupTest, OtherMessageFailuresEndTheRunAfterSavingCompletedPages) {
  FirstRunScript();
  mail_.SetContent("m3", {403, R"({"error":{"code":"accessDenied","message":"no"}})"});
  auto mgr = Open();
  CountingContext ctx;
  auto st = mgr->Run(ctx, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(),
              HasSubstr("backup failed: message sync failed: sync messages for folder sub (Sub): process message(m3) "
                        "failed: download MIME content failed: "));
  // Inbox's pages were complete: its link is saved; Sub's page is not.
  EXPECT_EQ(mgr->db().GetFolderState("inbox")->MessageDeltaLink, MsgLink("inbox", "d1"));
  EXPECT_EQ(mgr->db().GetFolderState("sub")->MessageDeltaLink, "");
}

TEST_F(MailboxBackupTest, CancelledRunUsesUpNoRetries) {
  FirstRunScript();
  mail_.SetContent("m3", {500, R"({"error":{"code":"malwareDetected","message":"virus"}})"});
  auto mgr = Open();
  CountingContext ctx;
  ASSERT_THAT(mgr->Run(ctx, 1), IsOk());
  auto [cctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  CountingContext cancelled(cctx);
  EXPECT_FALSE(mgr->Run(cancelled, 2).has_value());
  auto entries = mgr->db().GetFailedRetryMessages(100);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].RetryCount, 0);
  EXPECT_EQ(cancelled.errors, 0);
}

TEST_F(MailboxBackupTest, RetentionDeletesSupersededRowsAndTheirObjects) {
  FirstRunScript();
  {
    auto mgr = Open();
    CountingContext ctx;
    ASSERT_THAT(mgr->Run(ctx, 1), IsOk());
    // Version 3 changes m1, version 5 changes it again; m2 is deleted at 3.
    mail_.SetDelta("folders", "f1", {200, Page({}, "deltaLink", FolderLink("f1"))});
    mail_.SetDelta("sub", "d1", {200, Page({}, "deltaLink", MsgLink("sub", "d1"))});
    mail_.SetDelta("inbox", "d1", {200, Page({Msg("m1", "inbox", "e3"), Removed("m2")}, "deltaLink", MsgLink("inbox", "d3"))});
    mail_.SetContent("m1", {200, Mime("m1 v3")});
    ASSERT_THAT(mgr->Run(ctx, 3), IsOk());
    mail_.SetDelta("inbox", "d3", {200, Page({Msg("m1", "inbox", "e5")}, "deltaLink", MsgLink("inbox", "d5"))});
    mail_.SetContent("m1", {200, Mime("m1 v5")});
    ASSERT_THAT(mgr->Run(ctx, 5), IsOk());
    ASSERT_THAT(mgr->Close(), IsOk());
  }
  auto ret = OpenRetentionManager(dir_ / "users" / "u1-mailbox.db", *bucket_, nullptr);
  ASSERT_THAT(ret, IsOk());
  // Kept versions 2 and 4: the row of m1 at 3 is the state as of 4, nothing is deleted.
  ASSERT_THAT((*ret)->DeleteDataInVersionRange(bg_, 2, 4), IsOk());
  EXPECT_TRUE(Exists("/v3/messages/m1"));
  // Kept versions 0 and 5: m1's rows of 1 and 3 and their objects go; m2's added row of
  // 1 and its tombstone of 3 are superseded only up to 3, so the row of 1 goes.
  ASSERT_THAT((*ret)->DeleteDataInVersionRange(bg_, 0, 5), IsOk());
  EXPECT_FALSE(Exists("/v1/messages/m1"));
  EXPECT_FALSE(Exists("/v3/messages/m1"));
  EXPECT_TRUE(Exists("/v5/messages/m1"));
  EXPECT_FALSE(Exists("/v1/messages/m2"));
  EXPECT_TRUE(Exists("/v1/messages/m3"));  // never superseded
  auto db = openDatabase(dir_ / "users" / "u1-mailbox.db");
  EXPECT_EQ((*db)->GetMessageVersion(bg_, "m1", 5)->Version, 5u);
  EXPECT_THAT((*db)->GetMessageVersion(bg_, "m1", 4), ErrorIs(safesqlite::kRecordNotFound));
  EXPECT_EQ((*db)->GetMessageVersion(bg_, "m2", 5)->Change, ChangeType::kDeleted);
  auto total = (*ret)->GetTotalSize();
  ASSERT_THAT(total, IsOk());
  EXPECT_EQ(*total, Mime("m1 v5").size() + Mime("m3").size());  // folders store no bytes

  auto [cctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  EXPECT_THAT((*ret)->DeleteDataInVersionRange(cctx, 0, 5), ErrorIs(pellix::kCanceled));
  EXPECT_THAT((*ret)->Close(), IsOk());
}

TEST_F(MailboxBackupTest, RetentionWorksInStepsAndIgnoresMissingObjects) {
  {
    auto db = openDatabase(dir_ / "users" / "u1-mailbox.db");
    ASSERT_THAT(db, IsOk());
    for (int i = 0; i < 450; ++i) {
      std::string id = fmt::format("m{}", i);
      for (std::uint64_t v : {1, 2}) {
        ASSERT_THAT((*db)->SaveMessage(MessageState{id, "A", "e", v}, MessageVersion{id, v, ChangeType::kAdded, "A", ZeroTime()}),
                    IsOk());
      }
    }
    for (int i = 0; i < 10; ++i) {
      std::string id = fmt::format("f{}", i);
      for (std::uint64_t v : {1, 2}) {
        ASSERT_THAT((*db)->SaveFolderVersion(FolderVersion{id, v, ChangeType::kAdded, "root", id, false, ""}), IsOk());
      }
    }
  }
  // Objects of the rows of version 1 were never stored: their absence is no failure.
  auto ret = OpenRetentionManager(dir_ / "users" / "u1-mailbox.db", *bucket_, nullptr);
  ASSERT_THAT(ret, IsOk());
  ASSERT_THAT((*ret)->DeleteDataInVersionRange(bg_, 0, 2), IsOk());
  auto db = openDatabase(dir_ / "users" / "u1-mailbox.db");
  EXPECT_THAT((*db)->raw()->QueryInt("SELECT count(*) FROM message_versions WHERE version = 1"),
              pellix::testing::IsOkAndHolds(0));
  EXPECT_THAT((*db)->raw()->QueryInt("SELECT count(*) FROM message_versions WHERE version = 2"),
              pellix::testing::IsOkAndHolds(450));
  EXPECT_THAT((*db)->raw()->QueryInt("SELECT count(*) FROM folder_versions"), pellix::testing::IsOkAndHolds(10));
}

}  // namespace
}  // namespace tavix::protect::m365backup::mailbox
