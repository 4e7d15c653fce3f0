// The listing tests' shared drive under a temporary host root, and the waits and names
// the tests of cursors and kept statuses share.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/listing/listing.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::listing {
namespace {

namespace fs = std::filesystem;

// A shared drive under a temporary host root.
class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot(host_.path().string());
    data_ = drive_.OSPath({}, "/");
    fs::create_directories(data_);
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // Follows the tokens from the first page to the last.
  std::vector<Child> Walk(const std::string& path, const std::string& order, std::int64_t limit, int* pages) {
    std::vector<Child> all;
    std::string token;
    *pages = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      auto cursor = ReadCursor(token, order, guard == 0 ? limit : 0);
      EXPECT_TRUE(cursor);
      if (!cursor) break;
      auto page = SelectChildren(pellix::Context::Background(), drive_, {}, path,
                                 {.order_by = order, .after = cursor->after, .limit = cursor->limit});
      EXPECT_TRUE(page) << (page ? "" : page.error().message());
      if (!page) break;
      ++*pages;
      EXPECT_LE(page->children.size(), static_cast<std::size_t>(limit));
      all.insert(all.end(), page->children.begin(), page->children.end());
      if (!page->more) break;
      EXPECT_TRUE(page->last);
      if (!page->last) break;
      auto next = EncodeNextToken(TokenAfter(*page->last, order, static_cast<std::int32_t>(cursor->limit)));
      EXPECT_TRUE(next);
      token = *next;
    }
    return all;
  }

  pellix::testing::TempDir host_{"listing"};
  drives::Drive drive_{.id = "d1", .type = std::string(drives::kDriveTypeShared), .name = "Team", .volume_uuid = "pool-1"};
  fs::path data_;
};

// The folder's last change lies longer ago than the settling time, so its snapshot may
// be kept.
inline void AwaitSettled(const fs::path& dir, std::chrono::milliseconds settle) {
  for (;;) {
    struct ::stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    auto ns = [](const struct timespec& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec); };
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::max(ns(st.st_ctim), ns(st.st_mtim))));
    if (std::chrono::system_clock::now() > changed + settle) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline std::string Num(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%05d", i);
  return buf;
}

}  // namespace
}  // namespace tavix::listing
