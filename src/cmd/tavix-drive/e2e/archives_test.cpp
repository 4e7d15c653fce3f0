// End to end: a user downloads a folder of a shared drive as a streamed zip and tar.gz
// (empty folders in, planted links out), then has an archive built in the background,
// polls its location until it is ready, fetches it and deletes it; another user never
// sees it.
#include <filesystem>
#include <fstream>

#include <boost/json/serialize.hpp>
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

  // The encrypted-folder mounts of the archive store the configuration service made.
  int StoreMounts() {
    auto reply = sim_->Ctl({{"cmd", "configsvc.journal"}, {"op", "OP_DRIVE_ECRYPTFS_MOUNT"}});
    if (!reply) return -1;
    int n = 0;
    for (const auto& e : reply->at("entries").as_array()) {
      const auto& entry = e.as_object();
      const std::string request = boost::json::serialize(entry.at("request"));
      if (entry.at("status") == "STATUS_CODE_OK" && request.find(".archives-encrypted") != std::string::npos) ++n;
    }
    return n;
  }

  // Una's team drive on the run's pool; its data folder.
  fs::path StartWithTeam() {
    const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
    [&] {
      ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
      ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
    }();
    return ServiceFolder(pool) / "Team/.data";
  }

  // Polls a built archive's location until it is no longer being built: its last answer.
  std::pair<long, std::string> AwaitBuilt(const std::string& path) {
    long status = 0;
    std::string body;
    EXPECT_TRUE(Eventually([&] {
      auto got = Http("GET", path, kUna);
      if (!got) return false;
      status = got->status;
      body = got->body;
      return status != 202;
    }));
    return {status, body};
  }
};

TEST_F(ArchivesE2E, StreamedAndBuiltArchivesOfAFolder) {
  const fs::path data = StartWithTeam();
  if (HasFatalFailure()) return;
  fs::create_directories(data / "docs/sub");
  fs::create_directories(data / "docs/empty");
  std::ofstream(data / "docs/a.txt") << "alpha";
  std::ofstream(data / "docs/sub/b.txt") << "beta";
  // Large enough to be sent from the file as it lies on disk in a plain tar; not a whole
  // number of tar blocks, and different at every offset.
  std::string big(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + i / 1021) & 0xff);
  std::ofstream(data / "docs/big.bin", std::ios::binary) << big;
  fs::create_symlink("/etc/passwd", data / "docs/passwd");
  fs::create_symlink("/etc", data / "docs/etc");

  for (const std::string algo : {"zip", "tar", "tar.gz"}) {
    SCOPED_TRACE(algo);
    auto got = Http("GET", "/v1/files/shared/Team/docs?algo=" + algo, kUna);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->status, 200) << got->body;
    EXPECT_EQ(got->headers.Get("Content-Disposition"), "attachment; filename*=utf-8''docs." + algo);
    EXPECT_THAT(Decode(got->body), UnorderedElementsAre(Entry{"empty/", "/"}, Entry{"sub/", "/"}, Entry{"a.txt", "alpha"},
                                                        Entry{"sub/b.txt", "beta"}, Entry{"big.bin", big}));
  }

  auto made = Http("POST", "/v1/archives", kUna, R"({"ResourcePath": "shared/Team/docs", "Algo": "zip", "Files": ["sub", "a.txt", "passwd"]})");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->status, 202) << made->body;
  const std::string location = made->headers.Get("Location");
  ASSERT_TRUE(location.starts_with("/api/v1/archives/")) << location;
  const std::string path = location.substr(std::string_view("/api").size());
  auto [status, body] = AwaitBuilt(path);
  ASSERT_EQ(status, 200) << body;
  EXPECT_THAT(Decode(body), UnorderedElementsAre(Entry{"sub/", "/"}, Entry{"a.txt", "alpha"}, Entry{"sub/b.txt", "beta"}));

  EXPECT_EQ(Http("GET", path, kMona)->status, 404) << "another user's archive";
  EXPECT_EQ(Http("DELETE", path, kMona)->status, 404);
  EXPECT_EQ(Http("DELETE", path, kUna)->status, 200);
  EXPECT_EQ(Http("GET", path, kUna)->status, 404);
}

// Every file below `dir` whose bytes hold `needle`.
std::vector<std::string> Holding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// Built archives are kept in the store's encrypted form: none of their bytes lies there
// in the clear, a download still gives the whole archive, and after a restart nothing of
// it is left in either form of the store.
TEST_F(ArchivesE2E, TheArchiveStoreIsEncryptedAtRestAndEmptiedByARestart) {
  const fs::path data = StartWithTeam();
  if (HasFatalFailure()) return;
  const std::string marker = "plain words that must never lie in the encrypted store 5c1e";
  std::string body_text;
  for (int i = 0; i < 2000; ++i) body_text += marker + "\n";
  fs::create_directories(data / "notes");
  std::ofstream(data / "notes/minutes.txt") << body_text;

  auto made = Http("POST", "/v1/archives", kUna, R"({"ResourcePath": "shared/Team/notes", "Algo": "tar"})");
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->status, 202) << made->body;
  const std::string path = made->headers.Get("Location").substr(std::string_view("/api").size());
  auto [status, body] = AwaitBuilt(path);
  ASSERT_EQ(status, 200) << body;
  EXPECT_THAT(Decode(body), UnorderedElementsAre(Entry{"notes/", "/"}, Entry{"notes/minutes.txt", body_text}));

  const fs::path store = fs::path(sim_->sandbox()) / "srv/.tavix-drive/.archives";
  const fs::path encrypted = fs::path(sim_->sandbox()) / "srv/.tavix-drive/.archives-encrypted";
  ASSERT_TRUE(fs::is_directory(encrypted)) << "the store has no encrypted form";
  EXPECT_EQ(StoreMounts(), 1) << "the store is the encrypted folder mounted once";
  EXPECT_THAT(Holding(encrypted, marker), ::testing::IsEmpty());
  const std::string id = path.substr(std::string_view("/v1/archives/").size(), 36);
  EXPECT_TRUE(fs::exists(store / id)) << "the archive is seen in the store's plain view";

  StopDaemon();
  ASSERT_NO_FATAL_FAILURE(Spawn());
  ASSERT_TRUE(Eventually([&] { return StoreMounts() == 2; }, std::chrono::seconds(150)))
      << "the restart did not mount the store afresh";
  EXPECT_FALSE(fs::exists(store / id)) << "the archive outlived the restart";
  EXPECT_THAT(Holding(encrypted, marker), ::testing::IsEmpty());
  EXPECT_THAT(Holding(store, marker), ::testing::IsEmpty());
  EXPECT_TRUE(Eventually([&] {
    auto after = Http("GET", path, kUna);
    return after && after->status == 404;
  }, std::chrono::seconds(150)));
}

}  // namespace
}  // namespace tavix::cmd
