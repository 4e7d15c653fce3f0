// End to end: a user downloads a folder of a shared drive as a streamed zip and tar.gz
// (empty folders in, planted links out), then has an archive built in the background,
// polls its location until it is ready, fetches it and deletes it; another user never
// sees it.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "internal/archive/testing.h"
#include "pellix/testing/eventually.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
using archive::Decode;
using archive::Entry;
using e2e::kMona;
using e2e::kUna;
using pellix::testing::Eventually;
using ::testing::UnorderedElementsAre;

class ArchivesE2E : public e2e::DrivesE2E {
 protected:
  ArchivesE2E() : DrivesE2E("e2e_archives") {}
};

TEST_F(ArchivesE2E, StreamedAndBuiltArchivesOfAFolder) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  const fs::path data = ServiceFolder(pool) / "Team/.data";
  fs::create_directories(data / "docs/sub");
  fs::create_directories(data / "docs/empty");
  std::ofstream(data / "docs/a.txt") << "alpha";
  std::ofstream(data / "docs/sub/b.txt") << "beta";
  fs::create_symlink("/etc/passwd", data / "docs/passwd");
  fs::create_symlink("/etc", data / "docs/etc");

  for (const std::string algo : {"zip", "tar.gz"}) {
    SCOPED_TRACE(algo);
    auto got = Http("GET", "/v1/files/shared/Team/docs?algo=" + algo, kUna);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->status, 200) << got->body;
    EXPECT_EQ(got->headers.Get("Content-Disposition"), "attachment; filename*=utf-8''docs." + algo);
    EXPECT_THAT(Decode(got->body), UnorderedElementsAre(Entry{"empty/", "/"}, Entry{"sub/", "/"}, Entry{"a.txt", "alpha"},
                                                        Entry{"sub/b.txt", "beta"}));
  }

  auto made = Http("POST", "/v1/archives", kUna, R"({"ResourcePath": "shared/Team/docs", "Algo": "zip", "Files": ["sub", "a.txt", "passwd"]})");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->status, 202) << made->body;
  const std::string location = made->headers.Get("Location");
  ASSERT_TRUE(location.starts_with("/api/v1/archives/")) << location;
  const std::string path = location.substr(std::string_view("/api").size());
  long status = 0;
  std::string body;
  ASSERT_TRUE(Eventually([&] {
    auto got = Http("GET", path, kUna);
    if (!got) return false;
    status = got->status;
    body = got->body;
    return status != 202;
  }));
  ASSERT_EQ(status, 200) << body;
  EXPECT_THAT(Decode(body), UnorderedElementsAre(Entry{"sub/", "/"}, Entry{"a.txt", "alpha"}, Entry{"sub/b.txt", "beta"}));

  EXPECT_EQ(Http("GET", path, kMona)->status, 404) << "another user's archive";
  EXPECT_EQ(Http("DELETE", path, kMona)->status, 404);
  EXPECT_EQ(Http("DELETE", path, kUna)->status, 200);
  EXPECT_EQ(Http("GET", path, kUna)->status, 404);
}

}  // namespace
}  // namespace tavix::cmd
