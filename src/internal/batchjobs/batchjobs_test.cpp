#include "internal/batchjobs/batchjobs.h"

#include <atomic>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::batchjobs {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::Eventually;
using pellix::testing::IsOk;

constexpr const char* kUser = "9a0c5a52-3c3e-4d7b-9d7c-6a1f3a1b2c01";
constexpr const char* kOther = "9a0c5a52-3c3e-4d7b-9d7c-6a1f3a1b2c02";

// Notifications as they arrive.
class Inbox {
 public:
  Notify Sink() {
    return [this](const Notification& n) {
      std::lock_guard lock(mu_);
      got_.push_back(n);
    };
  }
  std::vector<Notification> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Notification> got_;
};

FileTask Task(std::string id, std::string async_id, std::string user = kUser) {
  return {.task_id = std::move(id), .async_id = std::move(async_id), .action = "copy",
          .from = {"d1", "/a"}, .to = Endpoint{"d2", "/a"}, .user_id = std::move(user)};
}

std::vector<std::string> TaskIDs(const std::vector<FileTask>& tasks) {
  std::vector<std::string> ids;
  for (const auto& t : tasks) ids.push_back(t.task_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(RegistryTest, StartRefusals) {
  Inbox inbox;
  pellix::testing::Gate release;
  Registry reg({.notify = inbox.Sink()});  // declared last: joined first
  auto hold = [&](const pellix::Context&) { release.Wait(); };
  ASSERT_THAT(reg.Start("op1", kUser, {Task("t1", "op1"), Task("t2", "op1")}, hold), IsOk());

  struct Case {
    std::string name;
    std::string async_id;
    std::vector<FileTask> tasks;
    const pellix::Sentinel* want;
  };
  const std::vector<Case> cases{
      {"running id", "op1", {Task("t9", "op1")}, &kAlreadyExists},
      {"held task id", "op2", {Task("t8", "op2"), Task("t1", "op2")}, &kAlreadyExists},
      {"task id twice in one start", "op2", {Task("t7", "op2"), Task("t7", "op2")}, &kAlreadyExists},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(reg.Start(c.async_id, kUser, c.tasks, hold), ErrorIs(*c.want)) << c.name;
    EXPECT_EQ(TaskIDs(reg.ListInProgress(kUser)), (std::vector<std::string>{"t1", "t2"})) << c.name;
  }
  // Another user's task ids are theirs alone.
  EXPECT_THAT(reg.Start("op2", kOther, {Task("t1", "op2", kOther)}, hold), IsOk());
  // The 51st is refused at once, its fresh tasks rolled back.
  for (std::size_t i = 3; i <= kCapacity; ++i) {
    ASSERT_THAT(reg.Start("op" + std::to_string(i), kUser, {}, hold), IsOk()) << i;
  }
  EXPECT_THAT(reg.Start("op51", kUser, {Task("t51", "op51")}, hold), ErrorIs(kBusy));
  EXPECT_EQ(TaskIDs(reg.ListInProgress(kUser)), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(reg.Running(), kCapacity);

  release.Open();
  ASSERT_TRUE(Eventually([&] { return reg.Running() == 0; }));
  EXPECT_TRUE(reg.ListInProgress(kUser).empty()) << "an ended operation forgets its tasks";
  EXPECT_THAT(reg.Start("op1", kUser, {Task("t1", "op1")}, [](const pellix::Context&) {}), IsOk())
      << "an id is free again once its operation ended";
  EXPECT_TRUE(inbox.Got().empty());
}

TEST(RegistryTest, OnlyTheOwnerCancels) {
  std::atomic<bool> saw_cancel{false};
  Registry reg({.notify = [](const Notification&) {}});
  ASSERT_THAT(reg.Start("op", kUser, {}, [&](const pellix::Context& ctx) {
    ASSERT_TRUE(Eventually([&] { return ctx.Done(); }));
    saw_cancel = true;
  }), IsOk());
  EXPECT_FALSE(reg.Cancel("op", kOther));
  EXPECT_FALSE(reg.Cancel("nothing", kUser));
  EXPECT_TRUE(reg.Cancel("op", kUser));
  ASSERT_TRUE(Eventually([&] { return reg.Running() == 0; }));
  EXPECT_TRUE(saw_cancel);
}

// Each task of a task-mode operation: listed until it ran, notified on its own, silent
// when it was cancelled before or while it ran.
TEST(RegistryTest, FileTasks) {
  Inbox inbox;
  pellix::testing::Gate first_running, cancel_sent, done;
  std::vector<FileTask> tasks{Task("t1", "op"), Task("t2", "op"), Task("t3", "op"), Task("t4", "op")};
  tasks[3].hidden = true;
  std::vector<std::string> ran;
  Registry reg({.notify = inbox.Sink()});
  ASSERT_THAT(reg.Start("op", kUser, tasks, [&](const pellix::Context& ctx) {
    for (const auto& t : tasks) {
      reg.RunFileTask(ctx, kUser, "op", t.task_id, [&](const pellix::Context& tctx) {
        ran.push_back(t.task_id);
        FileResult r;
        if (t.task_id == "t1") {
          first_running.Open();
          cancel_sent.Wait();
          EXPECT_TRUE(tctx.Done()) << "a cancel of a running task reaches its context";
        }
        r.succeeded.push_back({"/drives/d1/files/" + t.task_id, "/drives/d2/files/" + t.task_id});
        return r;
      });
    }
    done.Open();
  }), IsOk());
  ASSERT_TRUE(first_running.Wait());
  EXPECT_EQ(TaskIDs(reg.ListInProgress(kUser)), (std::vector<std::string>{"t1", "t2", "t3"})) << "hidden not listed";
  reg.CancelTask(kUser, {"t1", "t2", "nope"});
  EXPECT_EQ(TaskIDs(reg.ListInProgress(kUser)), (std::vector<std::string>{"t3"}));
  cancel_sent.Open();
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(ran, (std::vector<std::string>{"t1", "t3", "t4"})) << "t2 was cancelled before it began";
  const auto got = inbox.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].user_id, kUser);
  EXPECT_EQ(got[0].event, kEventBatchCompleted);
  EXPECT_EQ(boost::json::serialize(got[0].data),
            R"({"asyncID":"op","totalCnt":1,"failed":[],"succeeded":[{"path":"/drives/d1/files/t3","dstPath":"/drives/d2/files/t3"}],"taskId":"t3"})");
  EXPECT_EQ(got[1].data.at("taskId"), "t4");
}

TEST(AccumulatorTest, EmitsAHundredTimesAtMost) {
  struct Case {
    std::int64_t total;
    std::vector<std::int64_t> want;  // the first emissions
    std::int64_t want_count;
  };
  const std::vector<Case> cases{{250, {2, 4, 6}, 125}, {50, {1, 2, 3}, 50}, {1, {1}, 1}, {1001, {10, 20}, 101}};
  for (const auto& c : cases) {
    Accumulator acc(kUser, "op", c.total, "d2");
    std::vector<std::int64_t> at;
    for (std::int64_t i = 0; i < c.total; ++i) {
      auto r = acc.Record({});
      if (r.emit) at.push_back(r.processed);
    }
    ASSERT_GE(at.size(), c.want.size()) << c.total;
    EXPECT_EQ(std::vector<std::int64_t>(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(c.want.size())), c.want)
        << c.total;
    EXPECT_EQ(static_cast<std::int64_t>(at.size()), c.want_count) << c.total;
    EXPECT_EQ(at.back(), c.total) << "the last task always emits";
  }
}

TEST(RegistryTest, ProgressOperations) {
  Inbox inbox;
  pellix::testing::Gate go;
  std::vector<model::ResourceBatchOperationError> listed;
  auto write = [&](const std::vector<model::ResourceBatchOperationError>& f) -> std::optional<std::string> {
    listed = f;
    return "pool/op/errors.csv";
  };
  std::vector<FileTask> tasks{Task("a", "op"), Task("b", "op"), Task("c", "op")};
  Registry reg({.notify = inbox.Sink()});
  ASSERT_THAT(reg.StartWithProgress("op", kUser, 3, {"d1", "d2"}, "d2", write, [&](const pellix::Context& ctx) {
    go.Wait();
    for (auto t : tasks) {
      t.hidden = true;
      ASSERT_THAT(reg.RegisterOne(t), IsOk());
      reg.RunFileTask(ctx, kUser, "op", t.task_id, [&](const pellix::Context&) {
        FileResult r;
        if (t.task_id == "b") r.failed.push_back({"/drives/d1/files/b", std::nullopt, "E_UNKNOWN"});
        return r;
      });
    }
  }), IsOk());
  ASSERT_TRUE(Eventually([&] { return reg.DriveBusy({"x", "d2"}); }));
  EXPECT_FALSE(reg.DriveBusy({"x"}));
  ASSERT_EQ(reg.ProgressOf(kUser).size(), 1u);
  EXPECT_TRUE(reg.ProgressOf(kOther).empty());
  go.Open();
  ASSERT_TRUE(Eventually([&] { return reg.Running() == 0; }));
  EXPECT_FALSE(reg.DriveBusy({"d1", "d2"}));
  std::vector<std::string> texts;
  for (const auto& n : inbox.Got()) texts.push_back(n.event + " " + boost::json::serialize(n.data));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"(RESOURCE_DRIVE_CONTENT_COPY_IN_PROGRESS {"asyncID":"op","processedCnt":0,"totalCnt":3})",
                       R"(RESOURCE_DRIVE_CONTENT_COPY_IN_PROGRESS {"asyncID":"op","processedCnt":1,"totalCnt":3})",
                       R"(RESOURCE_DRIVE_CONTENT_COPY_IN_PROGRESS {"asyncID":"op","processedCnt":2,"totalCnt":3})",
                       R"(RESOURCE_DRIVE_CONTENT_COPY_IN_PROGRESS {"asyncID":"op","processedCnt":3,"totalCnt":3})",
                       R"(RESOURCE_DRIVE_CONTENT_COPY_COMPLETED {"asyncID":"op","totalCnt":3,"errorCnt":1,"errorListPath":"pool/op/errors.csv"})",
                   }));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].url_path, "/drives/d1/files/b");

  // Nothing to copy: only the completion.
  ASSERT_THAT(reg.StartWithProgress("empty", kUser, 0, {"d1"}, "d2", write, [](const pellix::Context&) {
    ADD_FAILURE() << "ran the work of an empty copy";
  }), IsOk());
  ASSERT_TRUE(Eventually([&] { return reg.Running() == 0; }));
  EXPECT_EQ(boost::json::serialize(inbox.Got().back().data), R"({"asyncID":"empty","totalCnt":0,"errorCnt":0})");
}

TEST(ErrorListTest, CSV) {
  std::vector<model::ResourceBatchOperationError> failures{
      {"=SUM(A1)", std::nullopt, "E_UNKNOWN"},
      {"/shared/Team/a,b \"c\".txt", std::nullopt, "E_NOT_FOUND"},
      {"-rm", std::nullopt, "E_X"},
      {"\tx", std::nullopt, "E_X"},
  };
  EXPECT_EQ(ErrorListCSV(failures),
            "\xEF\xBB\xBFPath,Code\n"
            "'=SUM(A1),E_UNKNOWN\n"
            "\"/shared/Team/a,b \"\"c\"\".txt\",E_NOT_FOUND\n"
            "'-rm,E_X\n"
            "'\tx,E_X\n");
  EXPECT_EQ(ErrorListCSV({}), "\xEF\xBB\xBFPath,Code\n");
}

TEST(ErrorListTest, Tokens) {
  const std::string pool = "11111111-2222-4333-8444-555555555555";
  const std::string op = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases{
      {pool + "/" + op + "/errors.csv", true},
      {"pool/" + op + "/errors.csv", false},
      {pool + "/../errors.csv", false},
      {pool + "/" + op + "/errors.csv/x", false},
      {pool + "/" + op + "/other.csv", false},
      {pool + "/" + op, false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = ParseErrorListToken(c.text);
    EXPECT_EQ(got.has_value(), c.valid) << c.text;
    if (got) {
      EXPECT_EQ(got->pool_id, pool);
      EXPECT_EQ(got->async_id, op);
    }
  }
  pellix::testing::TempDir dir("errorlist");
  auto token = WriteErrorList(dir.path().string(), pool, op, {{"/a", std::nullopt, "E_X"}});
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(*token, pool + "/" + op + "/errors.csv");
  EXPECT_EQ(pellix::testing::ReadFile(dir.path() / ErrorListRelPath(op)), "\xEF\xBB\xBFPath,Code\n/a,E_X\n");
  EXPECT_FALSE(WriteErrorList(dir.path().string(), pool, "../x", {}));
}

TEST(FileTaskTest, JSON) {
  FileTask t = Task("t1", "op");
  t.ui_action = "Copy";
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(t)),
            R"({"taskId":"t1","asyncId":"op","action":"copy","uiAction":"Copy","override":false,"rename":false,)"
            R"("from":{"driveId":"d1","path":"/a"},"to":{"driveId":"d2","path":"/a"},"isDir":false})");
  t.to.reset();
  EXPECT_EQ(boost::json::value_from(t).as_object().contains("to"), false);
}

// A registry without its notifier would run batches nobody hears of: it is refused.
TEST(RegistryTest, WithoutANotifierIsRefused) {
  try {
    Registry reg({});
    ADD_FAILURE() << "made without a notifier";
  } catch (const pellix::MissingDependency& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("batchjobs::RegistryOptions.notify is required"));
  }
}

}  // namespace
}  // namespace tavix::batchjobs
