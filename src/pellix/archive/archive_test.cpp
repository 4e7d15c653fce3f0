/*
 * The tests pack small trees inside a temporary folder and check what Tar returns and leaves on
 * disk. ReadArchive turns an archive back into a list of Items through libarchive's reader, so one
 * comparison covers names, types, contents, permissions and order. Modes are set with chmod
 * wherever they are compared, which keeps the umask out of the expected values.
 */
#include "pellix/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace pellix::archive {
namespace {

namespace fs = std::filesystem;

struct Item {
  std::string name;
  char type;  // 'd', 'f', 'l'
  std::string content;  // file content or link target
  mode_t mode;
  bool operator==(const Item&) const = default;
};

// Prints the content's length instead of the content, so a failed comparison involving the
// 200000-byte file stays readable.
std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << i.type << " " << i.name << " (" << i.content.size() << " bytes, mode " << std::oct << i.mode << ")";
}

// Reads until a header call returns anything but ARCHIVE_OK, so an archive damaged partway shows
// up as a shorter list, not as an error of its own.
std::vector<Item> ReadArchive(const std::string& path) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  std::vector<Item> items;
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The name is copied because the reader reuses the entry for the next header. The type starts
    // as 'f' and changes only for folders and links.
    Item it{archive_entry_pathname(e), 'f', "", archive_entry_perm(e)};
    if (archive_entry_filetype(e) == AE_IFDIR) it.type = 'd';
    if (archive_entry_filetype(e) == AE_IFLNK) {
      it.type = 'l';
      it.content = archive_entry_symlink(e);
    }
    char buf[8192];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) it.content.append(buf, static_cast<std::size_t>(n));
    items.push_back(it);
  }
  archive_read_free(a);
  return items;
}

class TarTest : public ::testing::Test {
 protected:
  // Creates missing parent folders as well; the chmod comes after the write because the mode of a
  // newly created file depends on the umask.
  void File(const fs::path& p, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
  }

  pellix::testing::TempDir dir_{"tar"};
};

TEST_F(TarTest, RefusesWrongExtensionsBeforeCreatingAnything) {
  fs::create_directories(dir_ / "src");
  struct Case {
    std::string dest;
    bool gzip;
    std::string message;  // empty: accepted
  };
  for (const Case& tc : std::vector<Case>{
           {"out.tgz", false, "incorrect filename extension; must be .tar"},
           {"out.TAR", false, "incorrect filename extension; must be .tar"},
           {"out.tar", true, "incorrect filename extension; must be .tar.gz or .tgz"},
           {"out.tar", false, ""},
           {"out.tar.gz", true, ""},
           {"out.tgz", true, ""},
       }) {
    const auto dest = dir_ / tc.dest;
    // Some names occur in more than one case, so any earlier output is removed to keep the
    // existence checks meaningful.
    fs::remove(dest);
    auto st = Tar(dest, (dir_ / "src").string(), tc.gzip ? GzipWriter() : Options{});
    if (tc.message.empty()) {
      EXPECT_TRUE(st) << tc.dest << ": " << st.error().message();
      EXPECT_TRUE(fs::exists(dest));
      continue;
    }
    ASSERT_FALSE(st) << tc.dest;
    EXPECT_TRUE(Is(st.error(), kIncorrectFilenameExtension));
    EXPECT_EQ(st.error().message(), tc.message);
    EXPECT_FALSE(fs::exists(dest)) << tc.dest;
  }
}

TEST_F(TarTest, PacksTreeInLexicalOrder) {
  const auto src = dir_ / "certs";
  File(src / "b.pem", "bee", 0600);
  // Larger than the 64 KiB copy buffer, so the data has to survive several reads and writes.
  File(src / "a" / "z.key", std::string(200000, 'k'));
  File(src / "a" / "y", "");
  fs::create_directories(src / "c");
  fs::create_symlink("b.pem", src / "link");
  // A folder's children come directly after it, before its next sibling: "a/y" and "a/z.key"
  // precede "b.pem".
  const std::vector<Item> want = {
      {"certs/", 'd', "", 0700},          {"certs/a/", 'd', "", 0755},        {"certs/a/y", 'f', "", 0644},
      {"certs/a/z.key", 'f', std::string(200000, 'k'), 0644},                {"certs/b.pem", 'f', "bee", 0600},
      {"certs/c/", 'd', "", 0755},        {"certs/link", 'l', "b.pem", 0777},
  };
  ::chmod(src.c_str(), 0700);
  ::chmod((src / "a").c_str(), 0755);
  ::chmod((src / "c").c_str(), 0755);
  for (bool gzip : {false, true}) {
    const auto dest = dir_ / (gzip ? "out.tgz" : "out.tar");
    // The added slash checks that a trailing separator does not change the entry names.
    ASSERT_TRUE(Tar(dest, src.string() + "/", gzip ? GzipWriter() : Options{}));
    EXPECT_EQ(ReadArchive(dest), want) << "gzip " << gzip;
    std::ifstream in(dest, std::ios::binary);
    unsigned char magic[2] = {};
    in.read(reinterpret_cast<char*>(magic), 2);
    // A gzip stream starts with the bytes 1f 8b, so the check must hold for the compressed run and
    // fail for the plain one.
    EXPECT_EQ(magic[0] == 0x1f && magic[1] == 0x8b, gzip);
  }
}

TEST_F(TarTest, EmptyFolderAndRelativeSource) {
  fs::create_directories(dir_ / "empty");
  ::chmod((dir_ / "empty").c_str(), 0755);
  ASSERT_TRUE(Tar(dir_ / "e.tar", (dir_ / "empty").string()));
  EXPECT_EQ(ReadArchive(dir_ / "e.tar"), (std::vector<Item>{{"empty/", 'd', "", 0755}}));

  File(dir_ / "certs" / "x", "x");
  ::chmod((dir_ / "certs").c_str(), 0755);
  const auto cwd = fs::current_path();
  // Relative sources need a known working folder. It belongs to the whole process, so it is
  // restored before the ASSERT, which could leave the test early.
  fs::current_path(dir_);
  auto st = Tar("rel.tar", "certs");
  // Here the prefix is "./", so the names match those of the plain relative source.
  auto dot = Tar("dot.tar", "./certs");
  fs::current_path(cwd);
  ASSERT_TRUE(st && dot);
  const std::vector<Item> want = {{"certs/", 'd', "", 0755}, {"certs/x", 'f', "x", 0644}};
  EXPECT_EQ(ReadArchive(dir_ / "rel.tar"), want);
  EXPECT_EQ(ReadArchive(dir_ / "dot.tar"), want);
}

TEST_F(TarTest, Failures) {
  // The archive is created before the walk finds the source missing, so this also exercises the
  // removal of a started file.
  auto missing_source = Tar(dir_ / "m.tar", (dir_ / "nope").string());
  ASSERT_FALSE(missing_source);
  EXPECT_NE(missing_source.error().message().find("No such file"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "m.tar")) << "a failed archive is removed";

  fs::create_directories(dir_ / "src");
  // The destination's parent folder does not exist, so opening fails before anything is walked.
  auto no_folder = Tar(dir_ / "no" / "such" / "out.tar", (dir_ / "src").string());
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().message().starts_with("create ")) << no_folder.error().message();
}

}  // namespace
}  // namespace pellix::archive
