#include "pkg/protect/m365backup/mailbox/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "pkg/protect/m365backup/mailbox/reader_test_fixture.h"
#include "pkg/protect/msgraph/codec.h"
#include "pkg/protect/msgraph/fake_graph_test.h"

namespace tavix::protect::m365backup::mailbox {
namespace {

using msgraph::testing::FakeGraph;
using msgraph::testing::JSONReply;
using msgraph::testing::RawRequest;
using pellix::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

const std::string kTag("\x03\x00\x07\x0E", 4);

std::string Flags(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
std::uint32_t FlagsIn(const std::string& fts) {
  const auto at = fts.find(kTag);
  if (at == std::string::npos) return 0xFFFFFFFF;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(fts[at + 4 + i])) << (8 * i);
  return v;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// A stand-in of the target user's mailbox (u2) and of its Exchange export and import:
// folders by id with their parent ("" at the top), live messages, drafts created from
// MIME text, exports that turn a draft into a FastTransfer-like stream carrying the
// message-flags property (0x9: read and unsent, as a fresh draft has it), and imports.
class TargetMailbox {
 public:
  struct Folder {
    std::string name, parent;
  };
  struct Import {
    std::string folder, mode, item_id, change_key, data;
  };

  std::string Handle(const RawRequest& r) {
    std::lock_guard lock(mu_);
    const std::string path = msgraph::testing::PathOf(r);
    const std::string query = PercentDecode(msgraph::testing::QueryOf(r));
    queries.push_back(r.method + " " + path + (query.empty() ? "" : "?" + query));
    const std::string user = "/v1.0/users/u2";
    if (path == user + "/mailFolders" && r.method == "GET") return List("", query);
    if (path.starts_with(user + "/mailFolders/") && path.ends_with("/childFolders")) {
      const std::string parent = path.substr(user.size() + 13, path.size() - user.size() - 13 - 13);
      if (r.method == "GET") {
        if (fail_child_query) return JSONReply(500, R"({"error":{"code":"InternalServerError","message":"x"}})");
        return List(parent, query);
      }
      return Create(parent, r.body);
    }
    if (path == user + "/mailFolders" && r.method == "POST") return Create("", r.body);
    if (path.starts_with(user + "/messages/")) {
      const std::string id = path.substr(user.size() + 10);
      if (r.method == "DELETE") {
        deleted.push_back(id);
        return JSONReply(204, "");
      }
      auto it = live.find(id);
      if (it == live.end()) return JSONReply(404, R"({"error":{"code":"ErrorItemNotFound","message":"gone"}})");
      return JSONReply(
          200, fmt::format(R"({{"id":"{}","parentFolderId":"{}","changeKey":"{}"}})", id, it->second.first, it->second.second));
    }
    if (path == user + "/messages" && r.method == "POST") {
      auto mime = msgraph::codec::DecodeBase64(r.body);
      const std::string id = "draft-" + std::to_string(drafts.size() + 1);
      drafts[id] = mime ? *mime : "<bad base64>";
      return JSONReply(201, fmt::format(R"({{"id":"{}"}})", id));
    }
    if (path.ends_with("/exportItems")) {
      auto body = boost::json::parse(r.body).as_object();
      const std::string id(body["itemIds"].as_array()[0].as_string());
      const std::string mime = drafts[id];
      if (mime.find("FAILEXPORT") != std::string::npos) {
        return JSONReply(400, R"({"error":{"code":"ErrorInvalidRequest","message":"no export"}})");
      }
      std::string fts = "FTS:" + id + ":";
      if (mime.find("NOTAG") == std::string::npos) fts += kTag + Flags(0x9) + "tail";
      return JSONReply(
          200, fmt::format(R"({{"value":[{{"itemId":"{}","changeKey":"x","data":"{}"}}]}})", id, msgraph::codec::Base64Std(fts)));
    }
    if (path.ends_with("/createImportSession")) {
      return JSONReply(200, fmt::format(R"({{"importUrl":"{}/import/s","expirationDateTime":"t"}})", base));
    }
    if (path == "/import/s") {
      auto body = boost::json::parse(r.body).as_object();
      auto str = [&](const char* k) { return body.contains(k) ? std::string(body[k].as_string()) : std::string("-"); };
      auto data = msgraph::codec::DecodeBase64(str("Data"));
      imports.push_back(Import{str("FolderId"), str("Mode"), str("ItemId"), str("ChangeKey"), data ? *data : ""});
      return JSONReply(200, R"({"itemId":"new","changeKey":"c"})");
    }
    return JSONReply(400, R"({"error":{"code":"BadRequest","message":"unexpected"}})");
  }

  std::string IDOf(const std::string& name, const std::string& parent) {
    std::lock_guard lock(mu_);
    for (const auto& [id, f] : folders) {
      if (f.name == name && f.parent == parent) return id;
    }
    return "";
  }

  std::mutex mu_;
  std::string base;
  std::map<std::string, Folder> folders;
  std::map<std::string, std::pair<std::string, std::string>> live;  // id -> folder, change key
  std::map<std::string, std::string> drafts;
  std::vector<std::string> deleted;
  std::vector<Import> imports;
  std::vector<std::string> queries;
  std::set<std::string> race_names;  // creation answers ErrorFolderExists after adding the folder
  bool fail_child_query = false;

 private:
  std::string List(const std::string& parent, const std::string& query) {
    std::string name;
    if (auto at = query.find("displayName eq '"); at != std::string::npos) {
      std::string rest = query.substr(at + 16);
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '\'') {
          if (i + 1 < rest.size() && rest[i + 1] == '\'') {
            name.push_back('\'');
            ++i;
            continue;
          }
          break;
        }
        name.push_back(rest[i]);
      }
    }
    boost::json::array value;
    for (const auto& [id, f] : folders) {
      if (f.parent == parent && f.name == name) value.push_back(boost::json::object{{"id", id}, {"displayName", f.name}});
    }
    return JSONReply(200, boost::json::serialize(boost::json::object{{"value", value}}));
  }
  std::string Create(const std::string& parent, const std::string& body) {
    const std::string name(boost::json::parse(body).as_object()["displayName"].as_string());
    const std::string id = "t" + std::to_string(folders.size() + 1);
    folders[id] = Folder{name, parent};
    if (race_names.contains(name)) {
      return JSONReply(409, R"({"error":{"code":"ErrorFolderExists","message":"exists"}})");
    }
    return JSONReply(201, fmt::format(R"({{"id":"{}","displayName":"{}"}})", id, name));
  }
};

class Session final : public RestoreSession {
 public:
  explicit Session(pellix::Context ctx) : ctx_(std::move(ctx)) {}
  void AddFailed(std::int64_t n) override { failed += n; }
  void AddTask(std::int64_t n) override {
    std::lock_guard lock(mu_);
    outstanding_ += n;
    ++added;
  }
  const pellix::Context& Context() const override { return ctx_; }
  void IncrementFailed() override { ++failed; }
  void IncrementProcessed() override { ++processed; }
  void SetTotalItems(std::int64_t) override {}
  void TaskDone() override {
    std::lock_guard lock(mu_);
    --outstanding_;
    cv_.notify_all();
  }
  void WaitForCompletion() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return outstanding_ == 0; });
  }
  std::atomic<int> processed{0}, failed{0}, added{0};

 private:
  pellix::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t outstanding_ = 0;
};

class MailboxRestoreTest : public testing::StoredMailbox {
 protected:
  MailboxRestoreTest() : graph_([this](const RawRequest& r) { return target_.Handle(r); }) { target_.base = graph_.server.URL(); }
  void SetUp() override {
    StoredMailbox::SetUp();
    errors_ = std::make_shared<util::errorlog::Logger>((dir_ / "restore-errors.log").string(), nullptr);
  }
  std::shared_ptr<BackupReader> SharedReader() { return std::shared_ptr<BackupReader>(Reader().release()); }
  // Each task runs on a thread of its own, as on the restore workers; joined by Join.
  SubmitFunc Submit() {
    return [this](std::shared_ptr<RestoreTask> t) {
      std::lock_guard lock(workers_mu_);
      ids_.push_back(t->ID());
      workers_.emplace_back([t] { (void)t->Process(); });
    };
  }
  void Join() {
    for (auto& w : workers_) w.join();
    workers_.clear();
  }
  std::string ErrorLog() {
    EXPECT_THAT(errors_->Close(), IsOk());
    std::ifstream f(dir_ / "restore-errors.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void TearDown() override {
    Join();
    StoredMailbox::TearDown();
  }

  // Inbox with Projects below it; m1 (read) and m2 (unread) in Inbox, m3 in Projects.
  void Backup() {
    AddFolder("inbox", "Inbox", "root", 1);
    AddFolder("proj", "Projects", "inbox", 1);
    AddMessage("m1", "inbox", 1, PlainMime("one"), Meta("One", true));
    AddMessage("m2", "inbox", 1, PlainMime("two"), Meta("Two", false));
    AddMessage("m3", "proj", 1, PlainMime("three"), Meta("Three", true));
  }

  TargetMailbox target_;
  FakeGraph graph_;
  std::shared_ptr<util::errorlog::Logger> errors_;
  std::mutex workers_mu_;
  std::vector<std::thread> workers_;
  std::vector<std::string> ids_;
};

TEST(MailboxMessageFlags, UnsentClearedAndReadStateSet) {
  struct Case {
    std::string stream;
    bool read;
    std::string want;
  } cases[] = {
      {"ab" + kTag + Flags(0x9) + "z", true, "ab" + kTag + Flags(0x5) + "z"},
      {"ab" + kTag + Flags(0x9) + "z", false, "ab" + kTag + Flags(0x4) + "z"},
      {kTag + Flags(0x10008) + kTag + Flags(0x9), false, kTag + Flags(0x10004) + kTag + Flags(0x9)},
      {"no tag here", true, "no tag here"},
      {"x" + kTag + "\x09\x00\x00", true, "x" + kTag + "\x09\x00\x00"},  // too short to hold a value
      {"", true, ""},
  };
  for (const auto& c : cases) {
    std::string s = c.stream;
    setMessageFlags(s, c.read);
    EXPECT_EQ(s, c.want);
  }
}

TEST_F(MailboxRestoreTest, FolderRestoreToTheBackedUpPath) {
  Backup();
  target_.folders["existing-inbox"] = {"Inbox", ""};
  Session session(bg_);
  auto client = graph_.NewBearerClient();
  ASSERT_THAT(ExecuteFolderRestoration(session, "u2", "u2@x", 1, {"inbox"}, "overwrite", "", errors_, Submit(), SharedReader(),
                                       client, nullptr),
              IsOk());
  Join();
  EXPECT_EQ(session.processed, 3);
  EXPECT_EQ(session.failed, 0);
  const std::string proj = target_.IDOf("Projects", "existing-inbox");
  ASSERT_FALSE(proj.empty());
  EXPECT_EQ(target_.folders.size(), 2u);  // Inbox found, Projects created below it
  std::map<std::string, std::string> folder_of_flags;
  ASSERT_THAT(target_.imports, SizeIs(3));
  std::multiset<std::pair<std::string, std::uint32_t>> got;
  for (const auto& i : target_.imports) {
    EXPECT_EQ(i.mode, "create");
    EXPECT_EQ(i.item_id, "-");
    got.insert({i.folder, FlagsIn(i.data)});
  }
  EXPECT_EQ(
      got, (std::multiset<std::pair<std::string, std::uint32_t>>{{"existing-inbox", 0x5}, {"existing-inbox", 0x4}, {proj, 0x5}}));
  // Every draft was made from the stored MIME text and deleted after its export.
  std::vector<std::string> mimes;
  for (const auto& [id, m] : target_.drafts) mimes.push_back(m);
  EXPECT_THAT(mimes, UnorderedElementsAre(PlainMime("one"), PlainMime("two"), PlainMime("three")));
  EXPECT_THAT(target_.deleted, UnorderedElementsAre("draft-1", "draft-2", "draft-3"));
  EXPECT_THAT(ids_, UnorderedElementsAre("restore-mailbox-m1", "restore-mailbox-m2", "restore-mailbox-m3"));
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(MailboxRestoreTest, FolderRestoreIntoAnotherFolder) {
  Backup();
  Session session(bg_);
  auto client = graph_.NewBearerClient();
  // Selecting the subfolder too restores it once, below the folder's target.
  ASSERT_THAT(ExecuteFolderRestoration(session, "u2", "u2@x", 1, {"inbox", "proj"}, "skip", "Rest'ored", errors_, Submit(),
                                       SharedReader(), client, nullptr),
              IsOk());
  Join();
  const std::string top = target_.IDOf("Rest'ored", "");
  ASSERT_FALSE(top.empty());
  const std::string proj = target_.IDOf("Projects", top);
  ASSERT_FALSE(proj.empty());
  EXPECT_EQ(target_.folders.size(), 2u);
  EXPECT_TRUE(target_.IDOf("Inbox", "").empty());
  std::multiset<std::string> folders;
  for (const auto& i : target_.imports) folders.insert(i.folder);
  EXPECT_EQ(folders, (std::multiset<std::string>{top, top, proj}));
  bool doubled = false;
  for (const auto& q : target_.queries) doubled |= q.find("displayName eq 'Rest''ored'") != std::string::npos;
  EXPECT_TRUE(doubled);
}

TEST_F(MailboxRestoreTest, ExistingMessageSkippedOrUpdated) {
  Backup();
  target_.folders["tin"] = {"Inbox", ""};
  target_.live["m1"] = {"tin", "ck-live"};
  target_.live["m2"] = {"elsewhere", "ck-2"};
  {
    Session session(bg_);
    auto client = graph_.NewBearerClient();
    ASSERT_THAT(ExecuteMessageRestoration(session, Submit(), "u2", "u2@x", 1, {"m1", "m2"}, "skip", "", errors_, SharedReader(),
                                          client, nullptr),
                IsOk());
    Join();
    EXPECT_EQ(session.processed, 2);
    // m1 is skipped without a draft; m2 lives in another folder and is created anew.
    ASSERT_THAT(target_.imports, SizeIs(1));
    EXPECT_EQ(target_.imports[0].mode, "create");
    EXPECT_EQ(target_.drafts.size(), 1u);
  }
  target_.imports.clear();
  Session session(bg_);
  auto client = graph_.NewBearerClient();
  ASSERT_THAT(ExecuteMessageRestoration(session, Submit(), "u2", "u2@x", 1, {"m1"}, "overwrite", "", errors_, SharedReader(),
                                        client, nullptr),
              IsOk());
  Join();
  ASSERT_THAT(target_.imports, SizeIs(1));
  EXPECT_EQ(target_.imports[0].mode, "update");
  EXPECT_EQ(target_.imports[0].item_id, "m1");
  EXPECT_EQ(target_.imports[0].change_key, "ck-live");
  EXPECT_EQ(target_.imports[0].folder, "tin");
}

TEST_F(MailboxRestoreTest, FailingMessagesListedAndTheOthersRestored) {
  AddFolder("inbox", "Inbox", "root", 1);
  AddMessage("ok", "inbox", 1, PlainMime("fine"), Meta("Fine"));
  AddMessage("bad", "inbox", 1, PlainMime("FAILEXPORT"), Meta("Broken one"));
  AddMessage("empty", "inbox", 1, "", Meta("Empty"));
  AddMessage("notag", "inbox", 1, PlainMime("NOTAG"), Meta("No tag"));
  Session session(bg_);
  auto client = graph_.NewBearerClient();
  ASSERT_THAT(ExecuteFolderRestoration(session, "u2", "u2@x", 1, {"inbox"}, "overwrite", "", errors_, Submit(), SharedReader(),
                                       client, nullptr),
              IsOk());
  Join();
  EXPECT_EQ(session.processed, 2);
  EXPECT_EQ(session.failed, 2);
  ASSERT_THAT(target_.imports, SizeIs(2));
  // The stream without the flags property is imported unchanged; the other (unread) has 0x4.
  std::vector<std::string> untagged;
  for (const auto& i : target_.imports) {
    if (FlagsIn(i.data) == 0xFFFFFFFF) {
      untagged.push_back(i.data);
    } else {
      EXPECT_EQ(FlagsIn(i.data), 0x4u);
    }
  }
  ASSERT_THAT(untagged, SizeIs(1));
  EXPECT_THAT(untagged[0], ::testing::MatchesRegex("FTS:draft-[0-9]+:"));
  // The failed export's draft is deleted too; the empty message made no draft.
  EXPECT_EQ(target_.drafts.size(), 3u);
  EXPECT_EQ(target_.deleted.size(), 3u);
  const std::string log = ErrorLog();
  EXPECT_THAT(log, HasSubstr("(Message: bad, Broken one): export draft: "));
  EXPECT_THAT(log, HasSubstr("(Message: empty, Empty): backup data corrupted: empty message content"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

TEST_F(MailboxRestoreTest, RefusalsAndPhaseOneFailures) {
  Backup();
  auto client = graph_.NewBearerClient();
  Session session(bg_);
  auto bad = ExecuteFolderRestoration(session, "u2", "u2@x", 1, {"inbox"}, "merge", "", errors_, Submit(), SharedReader(), client,
                                      nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid conflict resolution: merge (must be 'overwrite' or 'skip')");
  EXPECT_THAT(target_.queries, IsEmpty());

  ASSERT_THAT(
      ExecuteMessageRestoration(session, Submit(), "u2", "u2@x", 1, {}, "skip", "", errors_, SharedReader(), client, nullptr),
      IsOk());
  EXPECT_THAT(target_.queries, IsEmpty());

  auto missing = ExecuteMessageRestoration(session, Submit(), "u2", "u2@x", 1, {"ghost"}, "skip", "", errors_, SharedReader(),
                                           client, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), ErrDatabaseReadFailed));
  EXPECT_THAT(missing.error().message(),
              HasSubstr("database read failed: get message version for ghost at version 1: record not found"));
  EXPECT_EQ(session.added, 0);
}

TEST_F(MailboxRestoreTest, ChildFolderLookupFailureAndConcurrentCreation) {
  Backup();
  target_.folders["tin"] = {"Inbox", ""};
  target_.fail_child_query = true;
  target_.race_names = {"Projects"};
  auto client = graph_.NewBearerClient();
  Session session(bg_);
  // The failed child query goes on to the creation; its "exists" answer repeats the query,
  // which fails again.
  auto st = ExecuteFolderRestoration(session, "u2", "u2@x", 1, {"inbox"}, "skip", "", errors_, Submit(), SharedReader(), client,
                                     nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              HasSubstr("resolve folder 'proj': ensure folder \"Projects\" under tin: child folder 'Projects' under "
                        "tin reported as existing but re-query failed: "));
  EXPECT_EQ(session.added, 0);

  target_.fail_child_query = false;
  target_.folders.erase(target_.IDOf("Projects", "tin"));
  Session again(bg_);
  ASSERT_THAT(
      ExecuteFolderRestoration(again, "u2", "u2@x", 1, {"inbox"}, "skip", "", errors_, Submit(), SharedReader(), client, nullptr),
      IsOk());
  Join();
  EXPECT_EQ(again.processed, 3);
  const std::string proj = target_.IDOf("Projects", "tin");
  std::multiset<std::string> folders;
  for (const auto& i : target_.imports) folders.insert(i.folder);
  EXPECT_EQ(folders, (std::multiset<std::string>{"tin", "tin", proj}));
}

TEST_F(MailboxRestoreTest, CancelledTaskIsNeitherCountedNorListed) {
  Backup();
  auto [ctx, cancel] = pellix::WithCancel(bg_);
  cancel();
  Session session(ctx);
  auto client = graph_.NewBearerClient();
  session.AddTask(1);
  RestoreTask task{"m1",    "tin",    1,      "overwrite", SharedReader(), client.UserMailbox("u2"), client.UserMail("u2@x"),
                   errors_, &session, nullptr};
  EXPECT_EQ(task.ID(), "restore-mailbox-m1");
  EXPECT_FALSE(task.Process());
  session.WaitForCompletion();  // TaskDone was called
  EXPECT_EQ(session.processed, 0);
  EXPECT_EQ(session.failed, 0);
  EXPECT_THAT(target_.drafts, IsEmpty());
  EXPECT_EQ(ErrorLog(), "");
}

}  // namespace
}  // namespace tavix::protect::m365backup::mailbox
