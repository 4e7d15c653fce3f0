// The zip writer: what it writes reads back the same through libarchive and the system's
// own tools, whatever the method, the names, the sizes or the number of entries.
#include "internal/archive/zipwriter.h"

#include "internal/archive/archive.h"
#include "internal/archive/testing.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pellix/context.h"
#include "pellix/fileio/beneath.h"
#include "pellix/process/process.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::archive {
namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using pellix::testing::IsOk;

std::string Noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (auto& ch : s) {
    seed = seed * 1103515245u + 12345u;
    ch = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string Text(std::size_t n) {
  static constexpr std::string_view kWords[] = {"storage ", "pool ", "drive ", "snapshot ", "share ", "backup\n"};
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += kWords[(i * 7 + i / 3) % 6];
  s.resize(n);
  return s;
}

std::string Tool(std::string name, std::vector<std::string> args) {
  auto out = pellix::process::RunOutput(pellix::Context::Background(),
                                        pellix::process::Command{.name = std::move(name), .args = std::move(args)});
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out.value_or("");
}

class ZipWriterTest : public ::testing::Test {
 protected:
  ZipWriter::Sink Into(std::string& out) {
    return [&out](std::string_view b) -> pellix::Status {
      out.append(b);
      return pellix::Ok();
    };
  }
  std::string Save(const std::string& bytes, const std::string& name) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  pellix::testing::TempDir dir_{"zipwriter"};
};

// Where the method is the writer's to choose, a file is deflated only when that makes
// it smaller; the archive unpacks to the same bytes either way.
TEST_F(ZipWriterTest, ChosenMethodStoresWhatDeflatingDoesNotShrink) {
  struct Case {
    std::string name;
    std::string body;
    bool stored;
  } cases[] = {
      {"noise.bin", Noise(300 * 1024, 1), true},    // judged by its first block
      {"small-noise.dat", Noise(900, 2), true},     // deflated whole, not smaller
      {"text.log", Text(300 * 1024), false},
      {"small.txt", Text(700), false},
      {"empty", "", true},                          // deflated, nothing gets smaller
      {"one", "x", true},
      {"edge.txt", Text(64 * 1024), false},         // exactly the first block
      {"text-then-noise.bin", Text(64 * 1024) + Noise(64 * 1024, 3), false},
  };
  std::string bytes;
  ZipWriter zip(Into(bytes));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(zip.BeginFile(c.name, 1700000000, 0644, ZipWriter::Method::kSmaller, c.body.size()), IsOk());
    // Fed in uneven pieces, as reads come.
    for (std::size_t at = 0; at < c.body.size();) {
      const std::size_t n = std::min<std::size_t>(c.body.size() - at, 1 + (at * 31) % 40000);
      ASSERT_THAT(zip.Write(std::string_view(c.body).substr(at, n)), IsOk());
      at += n;
    }
    ASSERT_THAT(zip.EndFile(), IsOk());
    EXPECT_EQ(zip.LastStored(), c.stored);
  }
  ASSERT_THAT(zip.Close(), IsOk());
  EXPECT_EQ(zip.Written(), bytes.size());

  std::vector<Entry> want;
  for (const auto& c : cases) want.push_back({c.name, c.body});
  EXPECT_EQ(Decode(bytes), want);
  const auto file = Save(bytes, "chosen.zip");
  EXPECT_THAT(Tool("unzip", {"-tq", file}), HasSubstr("No errors detected"));
  const std::string info = Tool("zipinfo", {file});
  for (const auto& c : cases) {
    EXPECT_THAT(info, ContainsRegex(std::string(c.stored ? "stor" : "defN") + " .* " + c.name + "\n")) << c.name;
    EXPECT_EQ(Tool("unzip", {"-p", file, c.name}), c.body) << c.name;
  }
}

// A fixed method is kept for every file, whatever the bytes.
TEST_F(ZipWriterTest, FixedMethodsAreKept) {
  for (const auto method : {ZipWriter::Method::kStore, ZipWriter::Method::kDeflate}) {
    std::string bytes;
    ZipWriter zip(Into(bytes));
    ASSERT_THAT(zip.BeginFile("noise.bin", 0, 0644, method, std::nullopt), IsOk());
    const std::string noise = Noise(100000, 4);
    ASSERT_THAT(zip.Write(noise), IsOk());
    ASSERT_THAT(zip.BeginFile("text.txt", 0, 0644, method), IsOk());
    const std::string text = Text(100000);
    ASSERT_THAT(zip.Write(text), IsOk());
    ASSERT_THAT(zip.Close(), IsOk());
    EXPECT_EQ(Decode(bytes), (std::vector<Entry>{{"noise.bin", noise}, {"text.txt", text}}));
    const std::string info = Tool("zipinfo", {Save(bytes, "fixed.zip")});
    const std::string m = method == ZipWriter::Method::kStore ? "stor" : "defN";
    EXPECT_THAT(info, ContainsRegex(m + " .* noise\\.bin"));
    EXPECT_THAT(info, ContainsRegex(m + " .* text\\.txt"));
  }
}

// More entries than the classic end record counts, with a central directory far larger
// than what the writer keeps in memory, and names of every kind.
TEST_F(ZipWriterTest, ManyEntriesGoIntoZip64WithTheirNamesAsBytes) {
  std::string bytes;
  ZipWriter zip(Into(bytes));
  constexpr int kEntries = 70000;
  ASSERT_THAT(zip.AddDir("d", 1700000000, 0755), IsOk());
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = fmt::format("d/{}{}", i % 3 == 0 ? "\xe9t\xe9-" : i % 3 == 1 ? "\xc3\xa9t\xc3\xa9-" : "", i);
    ASSERT_THAT(zip.BeginFile(name, 1700000000, 0600, ZipWriter::Method::kSmaller, 1), IsOk());
    ASSERT_THAT(zip.Write(std::string(1, static_cast<char>('a' + i % 26))), IsOk());
  }
  ASSERT_THAT(zip.Close(), IsOk());
  EXPECT_EQ(zip.Entries(), kEntries + 1u);
  // Read as extractors do, under a UTF-8 locale: marked names as UTF-8, others as bytes.
  const auto got = DecodeUTF8(bytes);
  ASSERT_EQ(got.size(), kEntries + 1u);
  EXPECT_EQ(got[0], (Entry{"d/", "/"}));
  EXPECT_EQ(got[1], (Entry{"d/\xe9t\xe9-0", "a"}));
  EXPECT_EQ(got[kEntries], (Entry{fmt::format("d/\xe9t\xe9-{}", kEntries - 1), std::string(1, 'a' + (kEntries - 1) % 26)}));
  EXPECT_EQ(got[kEntries - 2], (Entry{fmt::format("d/\xc3\xa9t\xc3\xa9-{}", kEntries - 3), std::string(1, 'a' + (kEntries - 3) % 26)}));
  const auto file = Save(bytes, "many.zip");
  EXPECT_THAT(Tool("unzip", {"-tq", file}), HasSubstr("No errors detected"));
  EXPECT_EQ(DecodeZipFile(file).size(), kEntries + 1u);
}

TEST_F(ZipWriterTest, SizesAndNamesAreHeldToWhatWasSaid) {
  std::string bytes;
  ZipWriter zip(Into(bytes));
  ASSERT_THAT(zip.BeginFile("four", 0, 0644, ZipWriter::Method::kStore, 4), IsOk());
  EXPECT_FALSE(zip.Write("five!"));
  ZipWriter short_zip(Into(bytes));
  ASSERT_THAT(short_zip.BeginFile("four", 0, 0644, ZipWriter::Method::kSmaller, 4), IsOk());
  ASSERT_THAT(short_zip.Write("abc"), IsOk());
  EXPECT_FALSE(short_zip.Close());
  ZipWriter names(Into(bytes));
  EXPECT_FALSE(names.BeginFile(std::string("a\0b", 3), 0, 0644, ZipWriter::Method::kStore));
  ZipWriter empty(Into(bytes));
  EXPECT_FALSE(empty.AddDir("", 0, 0755));
  ZipWriter longer(Into(bytes));
  EXPECT_FALSE(longer.BeginFile(std::string(ZipWriter::kMaxName + 1, 'n'), 0, 0644, ZipWriter::Method::kStore));
  // A sink that refuses ends the archive with its failure.
  ZipWriter refused([](std::string_view) -> pellix::Status { return pellix::Failf("disk full"); });
  ASSERT_THAT(refused.BeginFile("big", 0, 0644, ZipWriter::Method::kStore), IsOk());
  auto st = refused.Write(std::string(1 << 20, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  EXPECT_FALSE(refused.Close());
}

TEST(ValidUtf8Test, TellsWellFormedText) {
  for (const std::string ok : {"", "plain", "\xc3\xa9t\xc3\xa9", "\xe6\x96\x87", "\xf0\x9f\x93\xb7", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(ValidUtf8(ok)) << ok;
  }
  for (const std::string bad : {"\xe9t\xe9", "\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                                "\xf8\x88\x80\x80\x80", "a\x80"}) {
    EXPECT_FALSE(ValidUtf8(bad)) << bad;
  }
}

// A download of a folder of text and already-compressed files: the text is deflated as
// before, the compressed files stored, and it unpacks to the same bytes.
TEST_F(ZipWriterTest, FolderDownloadsStoreWhatDoesNotShrink) {
  const std::string text = Text(200 * 1024), noise = Noise(200 * 1024, 9);
  std::ofstream(dir_ / "notes.txt", std::ios::binary) << text;
  std::ofstream(dir_ / "camera.raw", std::ios::binary) << noise;
  auto root = pellix::fileio::OpenRoot(dir_.path());
  ASSERT_TRUE(root.has_value());
  std::string bytes;
  ASSERT_THAT(Write(Format::kZip, {.root = root->get(), .common_dir = "/", .selected = {"/notes.txt", "/camera.raw"}},
                    Into(bytes)),
              IsOk());
  const auto file = Save(bytes, "folder.zip");
  const std::string info = Tool("zipinfo", {file});
  EXPECT_THAT(info, ContainsRegex("defN .* notes\\.txt"));
  EXPECT_THAT(info, ContainsRegex("stor .* camera\\.raw"));
  EXPECT_EQ(Tool("unzip", {"-p", file, "notes.txt"}), text);
  EXPECT_EQ(Tool("unzip", {"-p", file, "camera.raw"}), noise);
  // Built in the background, every entry is stored.
  std::string built;
  ASSERT_THAT(Write(Format::kZip, {.root = root->get(), .common_dir = "/", .selected = {"/notes.txt"}}, Into(built),
                    {.zip_store_only = true}),
              IsOk());
  EXPECT_THAT(Tool("zipinfo", {Save(built, "built.zip")}), ContainsRegex("stor .* notes\\.txt"));
}

}  // namespace
}  // namespace tavix::archive
