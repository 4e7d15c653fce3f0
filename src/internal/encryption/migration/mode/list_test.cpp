#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/encryption/migration/mode/mode.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::migration::mode {
namespace {

namespace fs = std::filesystem;

Uuid U(std::string_view text) { return *tvorm::ParseUuid(text); }

const Uuid kA = U("0a000000-0000-4000-8000-000000000001");
const Uuid kB = U("0b000000-0000-4000-8000-000000000002");
const Uuid kS1 = U("51000000-0000-4000-8000-000000000001");
const Uuid kS2 = U("52000000-0000-4000-8000-000000000002");

TEST(ModeListFile, EncodesSortedWithEverySet) {
  ModeList list;
  list.hybrid_mode_drives.personal = {kB, kA};
  list.hybrid_mode_snapshots.personal[kA] = {kS2, kS1};
  EXPECT_EQ(EncodeModeList(list),
            "{\"HybridModeDrives\":{\"Personal\":{\"0a000000-0000-4000-8000-000000000001\":{},"
            "\"0b000000-0000-4000-8000-000000000002\":{}},\"Shared\":{}},"
            "\"HybridModeSnapshots\":{\"Personal\":{\"0a000000-0000-4000-8000-000000000001\":"
            "{\"51000000-0000-4000-8000-000000000001\":{},\"52000000-0000-4000-8000-000000000002\":{}}},"
            "\"Shared\":{}}}\n");
  auto back = DecodeModeList(EncodeModeList(list));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, list);
}

TEST(ModeListFile, DecodesWhatItCanAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"no snapshots part", R"({"HybridModeDrives":{"Personal":{"0a000000-0000-4000-8000-000000000001":{}}}})", true},
      {"null sets", R"({"HybridModeDrives":{"Personal":null,"Shared":null},"HybridModeSnapshots":null})", true},
      {"upper-case id", R"({"HybridModeDrives":{"Shared":{"0A000000-0000-4000-8000-000000000001":{}}}})", true},
      {"not JSON", "{\"HybridModeDrives\":", false},
      {"empty file", "", false},
      {"no drives part", R"({"HybridModeSnapshots":{}})", false},
      {"array root", "[]", false},
      {"id that is no UUID", R"({"HybridModeDrives":{"Personal":{"alice":{}}}})", false},
      {"set that is a list", R"({"HybridModeDrives":{"Personal":["0a000000-0000-4000-8000-000000000001"]}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = DecodeModeList(c.text);
    EXPECT_EQ(bool(list), c.ok);
    if (!list) {
      EXPECT_TRUE(pellix::Is(list.error(), kErrMigrationListNotSet));
      EXPECT_EQ(list.error().message(), "migration list not set yet");
    }
  }
}

TEST(ModeListFile, MissingFileIsNotSet) {
  pellix::testing::TempDir dir("modelist");
  for (const auto& path : {dir / "none.json", dir / "no-dir" / "none.json"}) {
    auto list = ReadModeList(path.string());
    ASSERT_FALSE(list);
    EXPECT_TRUE(pellix::Is(list.error(), kErrMigrationListNotSet));
  }
}

// A new folder is made 0700, the file is 0600, and no temporary file stays behind.
TEST(ModeListFile, WriteCreatesPrivateFolderAndFile) {
  pellix::testing::TempDir dir("modelist");
  const auto path = dir / "a" / "b" / "list.json";
  ModeList list;
  list.hybrid_mode_drives.shared = {kA};
  ASSERT_TRUE(WriteModeList(path.string(), list));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a" / "b"), fs::directory_iterator()), 1);
  auto back = ReadModeList(path.string());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

// A folder that exists keeps its permissions.
TEST(ModeListFile, WriteLeavesExistingFolderAlone) {
  pellix::testing::TempDir dir("modelist");
  fs::permissions(dir.path(), fs::perms(0755));
  ASSERT_TRUE(WriteModeList((dir / "list.json").string(), ModeList{}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// A failed write leaves the previous file as it was and no temporary file.
TEST(ModeListFile, FailedWriteChangesNothing) {
  pellix::testing::TempDir dir("modelist");
  const auto path = dir / "list.json";
  ModeList old;
  old.hybrid_mode_drives.personal = {kA};
  ASSERT_TRUE(WriteModeList(path.string(), old));
  const std::string before = pellix::testing::ReadFile(path);

  // The target is a non-empty folder: the rename over it fails.
  const auto blocked = dir / "blocked";
  fs::create_directories(blocked / "inside");
  auto st = WriteModeList(blocked.string(), old);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename: ")) << st.error().message();

  // Its folder is a file: the folder cannot be made.
  st = WriteModeList((path / "x.json").string(), ModeList{});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("create mode list dir: ")) << st.error().message();

  EXPECT_EQ(pellix::testing::ReadFile(path), before);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tmpfile-")) << e.path();
  }
}

}  // namespace
}  // namespace tavix::encryption::migration::mode
