// What a store, copy or delete returned is still there after a power cut right after it:
// the index store runs over a file layer that loses every unsynced byte.
#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/protect/repository/v2/objects_fixture_test.h"
#include "pkg/protect/repository/v2/repository.h"
#include "pkg/protect/repository/v2/unsynced_fs_test.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using testdata::Bg;

class PowerCutTest : public ::testing::Test {
 protected:
  // Opens the repository over a fresh file layer, runs step, cuts the power as soon as it
  // returned and closes what is left; the next Open sees only what reached the disk.
  void RunThenCut(const std::function<void(Repository&, const Bucket&)>& step) {
    auto fs = std::make_shared<testdata::UnsyncedFS>();
    StoreOptions options;
    options.file_system = fs;
    auto repo = OpenRepository(Root(), testdata::SmallChunks(), nullptr, nullptr, nullptr, options);
    ASSERT_THAT(repo, IsOk());
    auto bucket = (*repo)->Bucket(Bg(), "mail");
    ASSERT_THAT(bucket, IsOk());
    step(**repo, *bucket);
    fs->PowerCut();
    (void)(*repo)->Close();  // writes nothing any more
    repo->reset();
    fs->Settle();
  }
  std::unique_ptr<Repository> Reopen() { return testdata::MustOpen(Root()); }
  std::filesystem::path Root() const { return dir_ / "repository"; }

  pellix::testing::TempDir dir_{"powercut"};
};

TEST_F(PowerCutTest, StoreCopyAndDeleteOutliveAPowerCutRightAfterThem) {
  const std::string data = testdata::RandomBytes(300000, 7);
  RunThenCut([&](Repository&, const Bucket& b) { ASSERT_THAT(testdata::StoreString(b, "a", data, "meta"), IsOk()); });
  {
    auto repo = Reopen();
    auto b = repo->GetBucket(Bg(), "mail");
    ASSERT_THAT(b, IsOk());
    EXPECT_THAT(testdata::ReadAll(*b, "a"), IsOkAndHolds(data));
    EXPECT_THAT(b->GetMetadata(Bg(), "a"), IsOkAndHolds("meta"));
  }
  RunThenCut([&](Repository&, const Bucket& b) { ASSERT_THAT(b.Copy(Bg(), "a", "b", "copied"), IsOk()); });
  {
    auto repo = Reopen();
    auto b = repo->GetBucket(Bg(), "mail");
    ASSERT_THAT(b, IsOk());
    EXPECT_THAT(testdata::ReadAll(*b, "b"), IsOkAndHolds(data));
  }
  RunThenCut([&](Repository&, const Bucket& b) { ASSERT_THAT(b.Delete(Bg(), "a"), IsOk()); });
  {
    auto repo = Reopen();
    auto b = repo->GetBucket(Bg(), "mail");
    ASSERT_THAT(b, IsOk());
    EXPECT_THAT(b->Exists(Bg(), "a"), IsOkAndHolds(false));
    EXPECT_THAT(testdata::ReadAll(*b, "b"), IsOkAndHolds(data));
  }
  // The ids leased before the cuts are never handed out again.
  RunThenCut([&](Repository&, const Bucket& b) {
    ASSERT_THAT(testdata::StoreString(b, "c", testdata::RandomBytes(100000, 8)), IsOk());
  });
  auto repo = Reopen();
  auto b = repo->GetBucket(Bg(), "mail");
  ASSERT_THAT(b, IsOk());
  EXPECT_THAT(testdata::ReadAll(*b, "b"), IsOkAndHolds(data));
  EXPECT_THAT(testdata::ReadAll(*b, "c"), IsOkAndHolds(testdata::RandomBytes(100000, 8)));
}

}  // namespace
}  // namespace tavix::repository::v2
