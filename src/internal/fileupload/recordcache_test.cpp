#include "internal/fileupload/recordcache.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "pellix/clock/clock.h"
#include "pellix/testing/matchers.h"

namespace tavix::fileupload {
namespace {

using pellix::Context;
using pellix::Result;
using pellix::Status;
using pellix::testing::ErrorIs;

// The memory repository, counting the reads that reach it; `during_read` runs between
// a read and its answer, as a change by another request would.
class CountingRepository final : public InfoRepository {
 public:
  int reads = 0;
  std::function<void()> during_read;

  Result<UploadRecord> LoadRecord(const Context& ctx, const std::string& id) override {
    ++reads;
    auto rec = inner_->LoadRecord(ctx, id);
    if (auto hook = std::exchange(during_read, nullptr)) hook();
    return rec;
  }
  Result<FileInfo> Load(const Context& ctx, const std::string& id) override {
    ++reads;
    return inner_->Load(ctx, id);
  }
  std::function<void()> during_save;  // runs before a save reaches the repository
  Status Save(const Context& ctx, const FileInfo& info) override {
    if (auto hook = std::exchange(during_save, nullptr)) hook();
    return inner_->Save(ctx, info);
  }
  Status SetOrigin(const Context& ctx, const std::string& id, const std::string& origin,
                   const std::string& link) override {
    return inner_->SetOrigin(ctx, id, origin, link);
  }
  Status Delete(const Context& ctx, const std::string& id) override { return inner_->Delete(ctx, id); }
  Result<std::vector<UploadRecord>> CreatedBefore(const Context& ctx, std::chrono::system_clock::time_point t) override {
    return inner_->CreatedBefore(ctx, t);
  }
  Result<std::vector<UploadRecord>> WithShareLink(const Context& ctx, const std::string& link) override {
    return inner_->WithShareLink(ctx, link);
  }

 private:
  std::shared_ptr<InfoRepository> inner_ = NewMemoryInfoRepository();
};

FileInfo Upload(std::string id, std::int64_t size) {
  FileInfo info;
  info.id = std::move(id);
  info.size = size;
  info.meta_data = {{"owner-id", "u1"}};
  return info;
}

class RecordCacheTest : public ::testing::Test {
 protected:
  Context ctx_ = Context::Background();
  pellix::clock::FakeClock clock_;
  std::shared_ptr<CountingRepository> inner_ = std::make_shared<CountingRepository>();
  std::shared_ptr<InfoRepository> cached_ =
      NewCachedInfoRepository(inner_, {.capacity = 2, .ttl = std::chrono::seconds(60), .clock = &clock_});
};

TEST_F(RecordCacheTest, ARecordReadOnceIsAnsweredWithoutTheRepository) {
  ASSERT_TRUE(cached_->Save(ctx_, Upload("a", 10)));
  ASSERT_TRUE(cached_->SetOrigin(ctx_, "a", "guest", "link-1"));
  auto first = cached_->LoadRecord(ctx_, "a");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->origin, "guest");
  for (int i = 0; i < 3; ++i) {
    auto rec = cached_->LoadRecord(ctx_, "a");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->info, first->info);
    EXPECT_EQ(rec->share_link_id, "link-1");
    auto info = cached_->Load(ctx_, "a");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 10);
  }
  EXPECT_EQ(inner_->reads, 1);

  // An upload that is not there is asked every time, and is not there.
  EXPECT_THAT(cached_->Load(ctx_, "none"), ErrorIs(kUploadNotFound));
  EXPECT_THAT(cached_->Load(ctx_, "none"), ErrorIs(kUploadNotFound));
  EXPECT_EQ(inner_->reads, 3);
}

TEST_F(RecordCacheTest, EveryChangeIsSeenByTheNextRead) {
  struct Case {
    const char* what;
    std::function<Status(InfoRepository&)> change;
    std::function<void(const Result<UploadRecord>&)> expect;
  };
  const Case cases[] = {
      {"its length declared",
       [&](InfoRepository& r) {
         FileInfo info = Upload("a", 99);
         return r.Save(ctx_, info);
       },
       [](const Result<UploadRecord>& rec) {
         ASSERT_TRUE(rec);
         EXPECT_EQ(rec->info.size, 99);
       }},
      {"its origin set",
       [&](InfoRepository& r) { return r.SetOrigin(ctx_, "a", "guest", "link-2"); },
       [](const Result<UploadRecord>& rec) {
         ASSERT_TRUE(rec);
         EXPECT_EQ(rec->origin, "guest");
         EXPECT_EQ(rec->share_link_id, "link-2");
       }},
      {"removed", [&](InfoRepository& r) { return r.Delete(ctx_, "a"); },
       [](const Result<UploadRecord>& rec) { EXPECT_THAT(rec, ErrorIs(kUploadNotFound)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cached_->Save(ctx_, Upload("a", 10)));
    ASSERT_TRUE(cached_->LoadRecord(ctx_, "a"));  // kept
    ASSERT_TRUE(c.change(*cached_));
    c.expect(cached_->LoadRecord(ctx_, "a"));
    c.expect(cached_->LoadRecord(ctx_, "a"));
  }
}

// A read that found the record before a change landed, and answers after it, must not
// keep what it found: the next read would give the record as it was.
TEST_F(RecordCacheTest, AReadOvertakenByAChangeIsNotKept) {
  ASSERT_TRUE(cached_->Save(ctx_, Upload("a", 10)));
  inner_->during_read = [&] { ASSERT_TRUE(cached_->Save(ctx_, Upload("a", 20))); };
  auto raced = cached_->LoadRecord(ctx_, "a");
  ASSERT_TRUE(raced);
  EXPECT_EQ(raced->info.size, 10);  // what it found, before the change
  auto next = cached_->LoadRecord(ctx_, "a");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->info.size, 20);

  // A removal the same way (the record is kept now: the change of its origin drops it,
  // so that the read goes to the repository).
  ASSERT_TRUE(cached_->SetOrigin(ctx_, "a", "", ""));
  inner_->during_read = [&] { ASSERT_TRUE(cached_->Delete(ctx_, "a")); };
  ASSERT_TRUE(cached_->LoadRecord(ctx_, "a"));
  EXPECT_THAT(cached_->LoadRecord(ctx_, "a"), ErrorIs(kUploadNotFound));
}

// Each chunk saves the record: a save of a kept record keeps what it saved, so that the
// next chunk's read does not reach the repository; two saves of one record at once keep
// nothing, since either may land last.
TEST_F(RecordCacheTest, ALoneSaveOfAKeptRecordKeepsWhatItSaved) {
  ASSERT_TRUE(cached_->Save(ctx_, Upload("a", 10)));
  ASSERT_TRUE(cached_->SetOrigin(ctx_, "a", "guest", "link-1"));
  ASSERT_TRUE(cached_->LoadRecord(ctx_, "a"));
  ASSERT_EQ(inner_->reads, 1);
  FileInfo next = Upload("a", 10);
  next.offset = 4;
  ASSERT_TRUE(cached_->Save(ctx_, next));
  auto kept = cached_->LoadRecord(ctx_, "a");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->info.offset, 4);
  EXPECT_EQ(kept->origin, "guest");  // what the save does not write stays
  EXPECT_EQ(kept->share_link_id, "link-1");
  EXPECT_EQ(inner_->reads, 1);

  // Another save of the record under way while this one runs.
  FileInfo inner_save = Upload("a", 10), outer_save = Upload("a", 10);
  inner_save.offset = 6;
  outer_save.offset = 8;
  inner_->during_save = [&] { ASSERT_TRUE(cached_->Save(ctx_, inner_save)); };
  ASSERT_TRUE(cached_->Save(ctx_, outer_save));
  auto after = cached_->LoadRecord(ctx_, "a");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->info.offset, 8);  // the save that landed last, read from the repository
  EXPECT_EQ(inner_->reads, 2);

  // A record not kept before its save is read at its next use.
  ASSERT_TRUE(cached_->Save(ctx_, Upload("b", 3)));
  ASSERT_TRUE(cached_->LoadRecord(ctx_, "b"));
  EXPECT_EQ(inner_->reads, 3);
}

// A new upload's record is kept as created: its first chunk's read, and its status's,
// do not go to the repository. One created over an existing id is kept as the repository
// left it (the existing origin), and a creation another change ran beside is not kept.
TEST_F(RecordCacheTest, ACreatedRecordIsKeptAsTheRepositoryStoredIt) {
  auto made = cached_->Create(ctx_, Upload("new", 10));
  ASSERT_TRUE(made) << made.error().message();
  const int reads = inner_->reads;
  for (int i = 0; i < 2; ++i) {
    auto rec = cached_->LoadRecord(ctx_, "new");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->info.size, 10);
  }
  EXPECT_EQ(inner_->reads, reads);

  ASSERT_TRUE(cached_->Save(ctx_, Upload("old", 5)));
  ASSERT_TRUE(cached_->SetOrigin(ctx_, "old", "guest", "link-1"));
  ASSERT_TRUE(cached_->Create(ctx_, Upload("old", 20)));
  auto old = cached_->LoadRecord(ctx_, "old");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->info.size, 20);
  EXPECT_EQ(old->origin, "guest");
  EXPECT_EQ(old->share_link_id, "link-1");

  inner_->during_save = [&] { ASSERT_TRUE(cached_->Save(ctx_, Upload("raced", 30))); };
  ASSERT_TRUE(cached_->Create(ctx_, Upload("raced", 15)));
  const int before = inner_->reads;
  auto raced = cached_->LoadRecord(ctx_, "raced");
  ASSERT_TRUE(raced);
  EXPECT_GT(inner_->reads, before) << "a creation overtaken by a change was kept";
}

// A finished upload's record is deleted, and its client then asks for its status: the
// reads after the deletion know it is gone without the repository, until a change makes
// it again; a read of an id never seen still asks.
TEST_F(RecordCacheTest, ADeletedRecordIsKnownGone) {
  ASSERT_TRUE(cached_->Create(ctx_, Upload("done", 10)));
  ASSERT_TRUE(cached_->Delete(ctx_, "done"));
  const int reads = inner_->reads;
  for (int i = 0; i < 3; ++i) EXPECT_THAT(cached_->LoadRecord(ctx_, "done"), ErrorIs(kUploadNotFound));
  EXPECT_THAT(cached_->Load(ctx_, "done"), ErrorIs(kUploadNotFound));
  EXPECT_EQ(inner_->reads, reads);

  for (const char* how : {"created", "saved"}) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(cached_->Delete(ctx_, "done"));
    if (std::string_view(how) == "created") {
      ASSERT_TRUE(cached_->Create(ctx_, Upload("done", 20)));
    } else {
      ASSERT_TRUE(cached_->Save(ctx_, Upload("done", 20)));
    }
    auto back = cached_->LoadRecord(ctx_, "done");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->info.size, 20);
  }

  const int before = inner_->reads;
  EXPECT_THAT(cached_->LoadRecord(ctx_, "never"), ErrorIs(kUploadNotFound));
  EXPECT_THAT(cached_->LoadRecord(ctx_, "never"), ErrorIs(kUploadNotFound));
  EXPECT_EQ(inner_->reads, before + 2);
}

TEST_F(RecordCacheTest, RecordsExpireAndStayWithinTheBound) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(cached_->Save(ctx_, Upload(id, 1)));
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(cached_->LoadRecord(ctx_, id));
  EXPECT_EQ(inner_->reads, 3);
  // Two are kept: "a", the least recently used, made room for "c".
  ASSERT_TRUE(cached_->LoadRecord(ctx_, "b"));
  ASSERT_TRUE(cached_->LoadRecord(ctx_, "c"));
  EXPECT_EQ(inner_->reads, 3);
  ASSERT_TRUE(cached_->LoadRecord(ctx_, "a"));
  EXPECT_EQ(inner_->reads, 4);

  // A change made behind the cache's back is seen once the record expired.
  ASSERT_TRUE(inner_->Save(ctx_, Upload("a", 5)));
  EXPECT_EQ(cached_->LoadRecord(ctx_, "a")->info.size, 1);
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(cached_->LoadRecord(ctx_, "a")->info.size, 5);
}

}  // namespace
}  // namespace tavix::fileupload
