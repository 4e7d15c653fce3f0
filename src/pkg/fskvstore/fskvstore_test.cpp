#include "pkg/fskvstore/fskvstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace tavix::fskvstore {
namespace {

class FsKvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fskv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST(EncodeKey, UrlSafeBase64WithPadding) {
  EXPECT_EQ(EncodeKey("a/b"), "YS9i");
  EXPECT_EQ(EncodeKey("\xff\xfe"), "__4=");
  EXPECT_EQ(EncodeKey("\xfb"), "-w==");
  EXPECT_EQ(EncodeKey(""), "");
}

TEST_F(FsKvTest, SetGetRemove) {
  auto store = New(root_ / "a" / "b");
  ASSERT_TRUE(store) << store.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string binary("\0\x01\xff value", 10);
  for (const std::string& key : {std::string("pool/1"), std::string("../escape"), std::string("\0k", 2)}) {
    ASSERT_TRUE((*store)->Set(key, binary));
    auto got = (*store)->Get(key);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, binary);
    ASSERT_EQ(::stat((root_ / "a" / "b" / EncodeKey(key)).c_str(), &st), 0) << "one file named by the encoded key";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "a" / "escape"));
  ASSERT_TRUE((*store)->Set("pool/1", "new"));
  EXPECT_EQ(*(*store)->Get("pool/1"), "new");
  ASSERT_TRUE((*store)->Remove("pool/1"));
  auto gone = (*store)->Get("pool/1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(pellix::Is(gone.error(), kKeyNotFound));
  auto again = (*store)->Remove("pool/1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), kKeyNotFound));
}

TEST_F(FsKvTest, ConcurrentWritersLeaveWholeValues) {
  auto store = New(root_);
  ASSERT_TRUE(store);
  std::vector<std::jthread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      std::string value(4096, static_cast<char>('a' + w));
      for (int i = 0; i < 50; ++i) EXPECT_TRUE((*store)->Set("k", value));
    });
  }
  writers.clear();
  auto got = (*store)->Get("k");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 4096u);
  EXPECT_EQ(got->find_first_not_of(got->front()), std::string::npos);
}

TEST_F(FsKvTest, UnwritableBaseFails) {
  std::FILE* f = std::fopen((root_ / "plain").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(New(root_ / "plain" / "sub"));
}

}  // namespace
}  // namespace tavix::fskvstore
