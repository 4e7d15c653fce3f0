#include "internal/archive/archive.h"
#include "internal/archive/download.h"
#include "internal/archive/testing.h"

#include <archive.h>
#include <archive_entry.h>
#include <snappy.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/context.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/process/process.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::archive {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The tar inside a snappy-framed stream; every chunk's checksum verified.
std::string Unframe(const std::string& bytes, int* chunks = nullptr, int* raw = nullptr) {
  const std::string_view id("\xff\x06\x00\x00sNaPpY", 10);
  EXPECT_TRUE(std::string_view(bytes).starts_with(id));
  std::string out;
  std::size_t pos = id.size();
  while (pos + 8 <= bytes.size()) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[pos + i])); };
    const std::uint32_t type = b(0);
    const std::uint32_t len = b(1) | (b(2) << 8) | (b(3) << 16);
    const std::uint32_t crc = b(4) | (b(5) << 8) | (b(6) << 16) | (b(7) << 24);
    EXPECT_LE(pos + 4 + len, bytes.size());
    std::string data = bytes.substr(pos + 8, len - 4);
    if (type == 0x00) {
      std::string raw;
      EXPECT_TRUE(snappy::Uncompress(data.data(), data.size(), &raw));
      data = std::move(raw);
    } else {
      EXPECT_EQ(type, 0x01u);
      if (raw != nullptr) ++*raw;
    }
    EXPECT_LE(data.size(), 65536u);
    EXPECT_EQ(crc, MaskedCrc32c(data));
    out += data;
    pos += 4 + len;
    if (chunks != nullptr) ++*chunks;
  }
  EXPECT_EQ(pos, bytes.size());
  return out;
}

// A drive-like tree: a root with files, an empty folder, a nested folder and links
// planted towards a secret beside the root.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("outside/secret", "secret");
    dir_.Write("root/docs/a.txt", "hello");
    dir_.Write("root/docs/photo.jpg", std::string(4000, 'x'));
    dir_.Write("root/docs/sub/b.txt", "bee");
    fs::create_directories(dir_ / "root/docs/empty");
    fs::create_symlink("../../outside/secret", dir_ / "root/docs/link");
    fs::create_symlink(dir_ / "outside", dir_ / "root/docs/linkdir");
    ASSERT_EQ(::mkfifo((dir_ / "root/docs/pipe").c_str(), 0600), 0);
    auto root = pellix::fileio::OpenRoot(dir_ / "root");
    ASSERT_TRUE(root.has_value());
    root_ = std::move(*root);
  }

  pellix::Result<std::string> Build(Format f, Selection sel, Options opts = {}) {
    sel.root = root_.get();
    std::string out;
    PX_TRY(Write(f, sel, [&](std::string_view b) -> pellix::Status {
      out.append(b);
      return pellix::Ok();
    }, opts));
    return out;
  }

  std::string SaveAs(const std::string& bytes, const std::string& name) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  std::string Tool(std::string name, std::vector<std::string> args) {
    auto out = pellix::process::RunOutput(pellix::Context::Background(),
                                          pellix::process::Command{.name = std::move(name), .args = std::move(args)});
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
    return out.value_or("");
  }

  pellix::testing::TempDir dir_{"archive"};
  pellix::fileio::UniqueFd root_;
};

TEST_F(ArchiveTest, EveryFormatHoldsFoldersThenFilesWithoutLinks) {
  const std::vector<Entry> want = {{"empty/", "/"},
                                   {"sub/", "/"},
                                   {"a.txt", "hello"},
                                   {"photo.jpg", std::string(4000, 'x')},
                                   {"sub/b.txt", "bee"}};
  for (const char* algo : {"zip", "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.lz4", "tar.sz"}) {
    SCOPED_TRACE(algo);
    auto f = ParseFormat(algo);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(Extension(*f), algo);
    auto bytes = Build(*f, {.common_dir = "/docs", .selected = {"/docs"}});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    const bool framed = std::string_view(algo) == "tar.sz";
    auto got = Decode(framed ? Unframe(*bytes) : *bytes);
    // Directory order is the file system's: folders come first, files after them.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got[0].content, "/");
    EXPECT_EQ(got[1].content, "/");
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
    EXPECT_THAT(*bytes, Not(HasSubstr("secret")));
    if (framed) continue;  // no system tool reads the framing
    // The system's own tools read it too.
    const auto file = SaveAs(*bytes, std::string("out.") + algo);
    // GNU tar recognises every compression here by its magic except lz4.
    const std::string_view a = algo;
    const std::string listed = a == "zip"       ? Tool("unzip", {"-l", file})
                               : a == "tar.lz4" ? Tool("tar", {"-I", "lz4", "-tf", file})
                                                : Tool("tar", {"-tf", file});
    for (const auto& e : want) EXPECT_THAT(listed, HasSubstr(e.name));
    EXPECT_THAT(listed, Not(HasSubstr("link")));
    EXPECT_THAT(listed, Not(HasSubstr("pipe")));
  }
}

TEST_F(ArchiveTest, SnappyFramesSplitLargeInputAndKeepIncompressibleChunksRaw) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  std::string noise(150000, '\0');
  std::uint32_t x = 12345;
  for (auto& ch : noise) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 24);
  }
  dir_.Write("root/big/noise.bin", noise);
  dir_.Write("root/big/zeros.bin", std::string(200000, '0'));
  auto bytes = Build(Format::kTarSz, {.common_dir = "/big", .selected = {"/big"}});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  int chunks = 0, raw = 0;
  EXPECT_THAT(Decode(Unframe(*bytes, &chunks, &raw)), UnorderedElementsAre(Entry{"noise.bin", noise},
                                                                     Entry{"zeros.bin", std::string(200000, '0')}));
  EXPECT_GE(chunks, 6);
  EXPECT_GE(raw, 1);  // a chunk of noise does not shrink
}

TEST_F(ArchiveTest, UnknownFormatsAreRefused) {
  for (const char* algo : {"rar", "tar.sz2", "ZIP", "tgz", "tar.zst"}) {
    auto f = ParseFormat(algo);
    ASSERT_FALSE(f.has_value()) << algo;
    EXPECT_TRUE(pellix::Is(f.error(), kFormatNotImplemented));
  }
  EXPECT_EQ(ParseFormat("").value_or(Format::kTar), Format::kZip);
}

TEST_F(ArchiveTest, ZipStoresCompressedTypesAndDeflatesTheRest) {
  dir_.Write("root/docs/text.log", std::string(4000, 'y'));
  auto bytes = Build(Format::kZip, {.common_dir = "/docs", .selected = {"/docs/photo.jpg", "/docs/text.log"}});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  const auto info = Tool("zipinfo", {SaveAs(*bytes, "mixed.zip")});
  EXPECT_THAT(info, ::testing::ContainsRegex("stor .* photo\\.jpg"));
  EXPECT_THAT(info, ::testing::ContainsRegex("defN .* text\\.log"));

  auto stored = Build(Format::kZip, {.common_dir = "/docs", .selected = {"/docs/text.log"}}, {.zip_store_only = true});
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(Tool("zipinfo", {SaveAs(*stored, "stored.zip")}), ::testing::ContainsRegex("stor .* text\\.log"));

  struct Case {
    const char* name;
    bool stored;
  };
  for (const auto& c : {Case{"a/IMG_1.JPG", true}, Case{"movie.mkv", true}, Case{"x.tar.gz", true},
                        Case{"report.docx", true}, Case{"notes.txt", false}, Case{"jpg", false},
                        Case{"dir.jpg/readme", false}, Case{"trailing.", false}}) {
    EXPECT_EQ(StoredInZip(c.name), c.stored) << c.name;
  }
}

TEST_F(ArchiveTest, SelectionsAreNamedFromTheCommonFolderOrTheirNewNames) {
  auto bytes = Build(Format::kTar, {.common_dir = "/",
                                    .selected = {"/docs/sub", "/docs/a.txt", "/docs/empty", "/docs/link"},
                                    .custom_names = {{"docs/sub", "Renamed"}, {"docs/empty", "../../Gone/../Kept"}}});
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  EXPECT_THAT(Decode(*bytes), ElementsAre(Entry{"Renamed/", "/"}, Entry{"Gone/Kept/", "/"}, Entry{"Renamed/b.txt", "bee"},
                                          Entry{"docs/a.txt", "hello"}));
}

TEST_F(ArchiveTest, FilterAndTraversalTestsPruneTheWalk) {
  Selection none{.common_dir = "/", .selected = {"/docs"}};
  none.filter = [](const std::string&, const std::vector<std::string>&) { return std::set<std::string>{}; };
  auto bytes = Build(Format::kTar, none);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_THAT(Decode(*bytes), ElementsAre(Entry{"docs/", "/"}));

  Selection pruned{.common_dir = "/docs", .selected = {"/docs"}};
  std::vector<std::string> asked;
  pruned.filter = [](const std::string& folder, const std::vector<std::string>& names) -> std::optional<std::set<std::string>> {
    if (folder != "/docs") return std::nullopt;
    std::set<std::string> keep(names.begin(), names.end());
    keep.erase("a.txt");
    return keep;
  };
  pruned.traversable = [&](const std::string& folder) {
    asked.push_back(folder);
    return folder != "/docs/sub";
  };
  bytes = Build(Format::kTar, pruned);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_THAT(Decode(*bytes), UnorderedElementsAre(Entry{"empty/", "/"}, Entry{"sub/", "/"},
                                                   Entry{"photo.jpg", std::string(4000, 'x')}));
  // Asked in each read of the tree (the check before the first byte, folders, files).
  EXPECT_THAT(std::set<std::string>(asked.begin(), asked.end()),
              UnorderedElementsAre("/docs", "/docs/empty", "/docs/sub"));
}

TEST_F(ArchiveTest, NothingOutsideTheRootIsRead) {
  // Through a link in the middle of a selection, through "..", and a selected link itself.
  for (const char* sel : {"/docs/linkdir/secret", "/../outside/secret", "/docs/link"}) {
    SCOPED_TRACE(sel);
    auto bytes = Build(Format::kTar, {.common_dir = "/", .selected = {sel}});
    if (bytes.has_value()) {
      EXPECT_THAT(Decode(*bytes), ::testing::IsEmpty());
      EXPECT_THAT(*bytes, Not(HasSubstr("secret")));
    }
  }
  // The root selected whole: links inside are left out, the secret never read.
  auto whole = Build(Format::kTarGz, {.common_dir = "/", .selected = {"/"}});
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  for (const auto& e : Decode(*whole)) EXPECT_NE(e.content, "secret") << e.name;
}

TEST_F(ArchiveTest, ASinkFailureEndsTheArchiveWithThatError) {
  // Refused at once, and after the first block of a larger archive.
  dir_.Write("root/docs/big.bin", std::string(200000, 'z'));
  for (std::size_t allowed : {std::size_t{0}, std::size_t{1}}) {
    std::size_t calls = 0;
    Selection sel{.root = root_.get(), .common_dir = "/", .selected = {"/docs"}};
    auto st = Write(Format::kTar, sel, [&](std::string_view) -> pellix::Status {
      if (calls++ >= allowed) return pellix::Fail(pellix::Error("client went away"));
      return pellix::Ok();
    });
    ASSERT_FALSE(st.has_value()) << allowed;
    EXPECT_THAT(st.error().message(), HasSubstr("client went away"));
  }
}

// Bytes that differ from offset to offset, so a body sent from the wrong place shows.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + i / 509) & 0xff);
  return out;
}

// File bodies of a plain tar sent apart (as a response sends a file) land between their
// headers and padding: the archive is byte for byte the one written by copying, and every
// file reads back whole. Only files from 128 KiB on are sent apart; other formats never are.
TEST_F(ArchiveTest, PlainTarBodiesSentApartMakeTheSameArchive) {
  const std::string long_name(150, 'n');  // past a ustar name: an extended header first
  const std::vector<std::pair<std::string, std::string>> files = {
      {"big/huge.bin", Pattern((1u << 20) + 3, 1)},
      {"big/at.bin", Pattern(128 * 1024, 2)},
      {"big/under.bin", Pattern(128 * 1024 - 1, 3)},
      {"big/small.txt", "small"},
      {"big/empty", ""},
      {"big/" + long_name + ".bin", Pattern(200 * 1024 + 511, 4)},
      {"big/sub/deeper.bin", Pattern(300 * 1024 + 1, 5)},
  };
  for (const auto& [name, body] : files) dir_.Write("root/" + name, body);
  Selection sel{.common_dir = "/big", .selected = {"/big"}};

  auto copied = Build(Format::kTar, sel);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  std::string out;
  std::vector<std::uint64_t> sent;
  Options o;
  o.send_file = [&](int fd, std::uint64_t offset, std::uint64_t length) -> pellix::Status {
    std::string buf(length, '\0');
    EXPECT_EQ(::pread(fd, buf.data(), length, static_cast<off_t>(offset)), static_cast<ssize_t>(length));
    out += buf;
    sent.push_back(length);
    return pellix::Ok();
  };
  sel.root = root_.get();
  ASSERT_TRUE(Write(Format::kTar, sel, [&](std::string_view b) -> pellix::Status {
    out.append(b);
    return pellix::Ok();
  }, o));
  EXPECT_THAT(sent, UnorderedElementsAre((1u << 20) + 3, 128 * 1024, 200 * 1024 + 511, 300 * 1024 + 1));
  ASSERT_EQ(out.size(), copied->size());
  EXPECT_TRUE(out == *copied) << "the archive differs from the copied one";
  std::vector<Entry> want = {{"sub/", "/"}};
  for (const auto& [name, body] : files) want.push_back({name.substr(4), body});
  EXPECT_THAT(Decode(out), ::testing::UnorderedElementsAreArray(want));
  EXPECT_THAT(Tool("tar", {"-tf", SaveAs(out, "sent.tar")}), HasSubstr(long_name + ".bin"));

  sent.clear();
  out.clear();
  ASSERT_TRUE(Write(Format::kTarGz, sel, [&](std::string_view b) -> pellix::Status {
    out.append(b);
    return pellix::Ok();
  }, o));
  EXPECT_TRUE(sent.empty()) << "a compressed tar never sends a body apart";
  EXPECT_THAT(Decode(out), ::testing::UnorderedElementsAreArray(want));
}

// Names beyond ASCII (accents, CJK, emoji) are packed in every format, whatever the
// locale the process runs in (the daemon never sets one: it runs in "C").
TEST_F(ArchiveTest, NamesBeyondASCIIArePackedInEveryFormat) {
  const std::string accented = "\xc3\xa9t\xc3\xa9 r\xc3\xa9sum\xc3\xa9.txt";     // été résumé.txt
  const std::string cjk = "\xe6\x96\x87\xe4\xbb\xb6";                            // a folder in CJK
  const std::string emoji = "\xf0\x9f\x93\xb7 photo.bin";
  dir_.Write("root/intl/" + accented, "accents");
  dir_.Write("root/intl/" + cjk + "/" + emoji, std::string(200 * 1024, 'p'));
  const std::vector<Entry> want = {{cjk + "/", "/"}, {accented, "accents"}, {cjk + "/" + emoji, std::string(200 * 1024, 'p')}};
  Options sent;
  std::string* out = nullptr;
  sent.send_file = [&out](int fd, std::uint64_t offset, std::uint64_t length) -> pellix::Status {
    std::string buf(length, '\0');
    if (::pread(fd, buf.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length)) {
      return pellix::Fail(pellix::Error("short read"));
    }
    out->append(buf);
    return pellix::Ok();
  };
  for (const char* algo : {"zip", "tar", "tar.gz", "tar.sz"}) {
    for (bool apart : {false, true}) {
      SCOPED_TRACE(std::string(algo) + (apart ? " sent apart" : ""));
      std::setlocale(LC_ALL, "C");
      auto f = ParseFormat(algo);
      ASSERT_TRUE(f.has_value());
      std::string bytes;
      out = &bytes;
      Selection sel{.root = root_.get(), .common_dir = "/intl", .selected = {"/intl"}};
      auto st = Write(*f, sel, [&](std::string_view b) -> pellix::Status {
        bytes.append(b);
        return pellix::Ok();
      }, apart ? sent : Options{});
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), std::string("C")) << "the process's locale is left alone";
      const bool framed = std::string_view(algo) == "tar.sz";
      EXPECT_THAT(DecodeUTF8(framed ? Unframe(bytes) : bytes), ::testing::UnorderedElementsAreArray(want));
    }
  }
}

// A name that is not UTF-8 (a file named over rsync in another character set) is packed
// as its bytes in every format, and the system's tools list and unpack it.
TEST_F(ArchiveTest, NamesThatAreNotUTF8ArePackedAsTheirBytes) {
  const std::string latin1 = "caf\xe9 cr\xe8me.txt";  // Latin-1
  const std::string folder = "\xff\xfe";             // no character set's text
  dir_.Write("root/raw/" + latin1, "latin");
  dir_.Write("root/raw/" + folder + "/inner.txt", "inner");
  dir_.Write("root/raw/fine.txt", "fine");
  const std::vector<Entry> want = {
      {folder + "/", "/"}, {latin1, "latin"}, {folder + "/inner.txt", "inner"}, {"fine.txt", "fine"}};
  for (const char* algo : {"zip", "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.lz4", "tar.sz"}) {
    SCOPED_TRACE(algo);
    std::setlocale(LC_ALL, "C");
    auto f = ParseFormat(algo);
    ASSERT_TRUE(f.has_value());
    auto bytes = Build(*f, {.common_dir = "/raw", .selected = {"/raw"}});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    const bool framed = std::string_view(algo) == "tar.sz";
    EXPECT_THAT(Decode(framed ? Unframe(*bytes) : *bytes), ::testing::UnorderedElementsAreArray(want));
    if (std::string_view(algo) != "zip" && std::string_view(algo) != "tar") continue;
    // Unpacked by the system's own tool, the files carry the same bytes as names.
    const std::string file = SaveAs(*bytes, std::string("raw.") + algo);
    const fs::path out = dir_ / (std::string("unpacked-") + algo);
    fs::create_directories(out);
    if (std::string_view(algo) == "zip") {
      (void)Tool("unzip", {"-q", file, "-d", out.string()});
    } else {
      (void)Tool("tar", {"-xf", file, "-C", out.string()});
    }
    const auto read = [](const fs::path& p) {
      std::ifstream in(p);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    if (std::string_view(algo) == "tar") {
      EXPECT_EQ(read(out / latin1), "latin");
      EXPECT_EQ(read(out / folder / "inner.txt"), "inner");
      continue;
    }
    // A zip name without the UTF-8 mark is read in the extractor's own legacy character
    // set, so the unpacked names may differ; every file is there with its bytes.
    std::multiset<std::string> bodies;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (e.is_regular_file()) bodies.insert(read(e.path()));
    }
    EXPECT_EQ(bodies, (std::multiset<std::string>{"fine", "inner", "latin"}));
  }
  // Kept as bytes, a zip name that is not UTF-8 is not marked as UTF-8; the others are.
  auto zip = Build(Format::kZip, {.common_dir = "/raw", .selected = {"/raw/fine.txt", "/raw/" + latin1}});
  ASSERT_TRUE(zip.has_value());
  const auto flags_of = [&](const std::string& name) {
    const std::string sig("PK\x01\x02", 4);
    for (auto at = zip->find(sig); at != std::string::npos; at = zip->find(sig, at + 1)) {
      const auto u16 = [&](std::size_t o) {
        return static_cast<unsigned>(static_cast<unsigned char>((*zip)[at + o])) |
               (static_cast<unsigned>(static_cast<unsigned char>((*zip)[at + o + 1])) << 8);
      };
      if (zip->compare(at + 46, u16(28), name) == 0) return static_cast<int>(u16(8));
    }
    return -1;
  };
  EXPECT_EQ(flags_of(latin1) & (1 << 11), 0);
  EXPECT_NE(flags_of("fine.txt") & (1 << 11), 0);
}

// A body that cannot be sent ends the archive with that failure, and nothing after it
// reaches the sink.
TEST_F(ArchiveTest, ABodyThatCannotBeSentEndsTheArchive) {
  dir_.Write("root/big/a.bin", Pattern(256 * 1024, 1));
  dir_.Write("root/big/b.bin", Pattern(256 * 1024, 2));
  std::size_t after = 0;
  bool failed = false;
  Options o;
  o.send_file = [&](int, std::uint64_t, std::uint64_t) -> pellix::Status {
    failed = true;
    return pellix::Fail(pellix::Error("client went away"));
  };
  Selection sel{.root = root_.get(), .common_dir = "/big", .selected = {"/big"}};
  auto st = Write(Format::kTar, sel, [&](std::string_view) -> pellix::Status {
    if (failed) ++after;
    return pellix::Ok();
  }, o);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("client went away"));
  EXPECT_EQ(after, 0u);
}

TEST_F(ArchiveTest, ARemovedSelectionFailsTheArchive) {
  Selection sel{.root = root_.get(), .common_dir = "/", .selected = {"/docs/missing"}};
  auto st = Write(Format::kZip, sel, [](std::string_view) -> pellix::Status { return pellix::Ok(); });
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("missing"));
}

TEST_F(ArchiveTest, FolderDownloadsDropRefusedSelectionsAndNameTheArchive) {
  struct Case {
    std::vector<std::string> files;
    std::string algo;
    int status;
    std::vector<Entry> entries;
    std::string name_re;  // the file name sent
    std::vector<std::string> refused;
  };
  const std::vector<Case> cases = {
      {{}, "", 200, {{"empty/", "/"}, {"sub/", "/"}, {"a.txt", "hello"}, {"photo.jpg", std::string(4000, 'x')}, {"sub/b.txt", "bee"}},
       "docs\\.zip", {}},
      {{"a.txt"}, "tar", 200, {{"a.txt", "hello"}}, "a\\.txt\\.tar", {}},
      {{"sub", "link", "a.txt", "./a.txt"}, "tar.gz", 200, {{"sub/", "/"}, {"a.txt", "hello"}, {"sub/b.txt", "bee"}},
       "docs-[A-Z][a-z]{2}-[0-9]{2}-[0-9]{4}_[0-9]{2}-[0-9]{2}-[0-9]{2}\\.tar\\.gz", {"link"}},
      {{"link", "../../outside/secret", "linkdir"}, "zip", 403, {}, "", {"link", "../../outside/secret", "linkdir"}},
      {{}, "rar", 500, {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algo + " " + ::testing::PrintToString(c.files));
    pellix::http::httptest::ResponseRecorder w;
    auto r = ServeFolder(w, {.root = root_.get(), .folder = "/docs", .files = c.files, .algo = c.algo});
    EXPECT_EQ(r.status, c.status) << (r.err ? r.err->message() : "");
    EXPECT_EQ(r.refused, c.refused);
    if (c.status != 200) {
      EXPECT_FALSE(w.HeaderWritten());
      EXPECT_FALSE(w.Header().Has("Content-Disposition"));
      continue;
    }
    EXPECT_THAT(r.file_name, ::testing::MatchesRegex(c.name_re));
    EXPECT_EQ(w.sent_headers().Get("Content-Disposition"), "attachment; filename*=utf-8''" + r.file_name);
    EXPECT_THAT(Decode(w.body()), ::testing::UnorderedElementsAreArray(c.entries));
  }
}

// Makes `depth` folders named `name` inside one another below `top`, and a file at the bottom.
void Nest(const fs::path& top, int depth, const std::string& name) {
  fs::create_directories(top);
  pellix::fileio::UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(at);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0);
    at.Reset(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
  }
  pellix::fileio::UniqueFd f(::openat(at.get(), "bottom.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  ASSERT_TRUE(f);
  ASSERT_EQ(::write(f.get(), "deep", 4), 4);
}

// A tree nested 5,000 deep (names far past the longest path a system call takes) is
// archived whole in every format: each folder and the file at the bottom.
TEST_F(ArchiveTest, DeepTreesAreArchivedWhole) {
  constexpr int kDepth = 5000;
  Nest(dir_ / "root/deep", kDepth, "d");
  std::string bottom;
  for (int i = 0; i < kDepth; ++i) bottom += "d/";
  bottom += "bottom.txt";
  for (const char* algo : {"zip", "tar.gz"}) {
    SCOPED_TRACE(algo);
    std::int64_t total = -1;
    auto bytes = Build(*ParseFormat(algo), {.common_dir = "/deep", .selected = {"/deep"}},
                       {.on_total = [&](std::int64_t t) { total = t; }});
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    auto got = Decode(*bytes);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kDepth) + 1);
    EXPECT_EQ(got.back(), (Entry{bottom, "deep"}));
    EXPECT_EQ(got[kDepth - 1].name, bottom.substr(0, bottom.size() - std::string("bottom.txt").size()));
    EXPECT_EQ(total, 4);
  }
}

// An archive that cannot be built is refused before its first byte: here a zip whose
// entry names outgrow what its headers hold, while tar (with its long-name headers) takes
// the same tree.
TEST_F(ArchiveTest, AnArchiveThatCannotBeBuiltIsRefusedBeforeItsFirstByte) {
  Nest(dir_ / "root/long", 270, std::string(250, 'n'));
  std::size_t written = 0;
  auto st = Write(*ParseFormat("zip"), {.root = root_.get(), .common_dir = "/long", .selected = {"/long"}},
                  [&](std::string_view b) -> pellix::Status {
                    written += b.size();
                    return pellix::Ok();
                  });
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("name longer than a zip entry can hold"));
  EXPECT_EQ(written, 0u) << "not one byte before the refusal";
  auto tar = Build(*ParseFormat("tar"), {.common_dir = "/long", .selected = {"/long"}});
  ASSERT_TRUE(tar.has_value()) << tar.error().message();
  EXPECT_EQ(Decode(*tar).size(), 271u);
}

TEST(EntryNameTest, NamesStayRelativeAndBelowTheArchive) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : {Case{"/abs/x", "abs/x"}, Case{"../../etc/passwd", "etc/passwd"}, Case{"a\\..\\b", "a/b"},
                        Case{"./a//b/.", "a/b"}, Case{"..", ""}, Case{"plain.txt", "plain.txt"}}) {
    EXPECT_EQ(EntryName(c.in), c.want) << c.in;
  }
}

TEST(NameSetTest, NamesDifferingOnlyInCaseGetVersionSuffixes) {
  NameSet names;
  EXPECT_EQ(names.Claim("a.txt", false), "a.txt");
  EXPECT_EQ(names.Claim("A.TXT", false), "A (1).TXT");
  EXPECT_EQ(names.Claim("a.TXT", false), "a (2).TXT");
  EXPECT_EQ(names.Claim("Photos.2024", true), "Photos.2024");
  EXPECT_EQ(names.Claim("photos.2024", true), "photos.2024 (1)");
}

// A name claimed again gets the first number free at that moment, whatever was claimed
// in between: a literal "a (2).txt" taken earlier is passed over, a file and a folder of
// one name count apart, and a thousand claims of one name end at "a (999).txt".
TEST(NameSetTest, EachClaimGetsTheFirstFreeNumber) {
  NameSet names;
  struct Claim {
    const char* name;
    bool folder;
    const char* want;
  };
  for (const auto& c : {Claim{"a (2).txt", false, "a (2).txt"}, Claim{"a.txt", false, "a.txt"},
                        Claim{"A.txt", false, "A (1).txt"}, Claim{"a.txt", false, "a (3).txt"},
                        Claim{"a.txt", true, "a.txt (1)"}, Claim{"a (3).txt", false, "a (3) (1).txt"},
                        Claim{"a.txt", true, "a.txt (2)"}, Claim{"a.txt", false, "a (4).txt"}}) {
    EXPECT_EQ(names.Claim(c.name, c.folder), c.want) << c.name << (c.folder ? " (folder)" : "");
  }
  NameSet many;
  std::string last;
  for (int i = 0; i < 1000; ++i) last = many.Claim("a.txt", false);
  EXPECT_EQ(last, "a (999).txt");
}

TEST(FileNameTest, SuffixAndLengthLimit) {
  struct tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(FileName("Photos", "zip", 1, when), "Photos.zip");
  EXPECT_EQ(FileName("Photos", "zip", 0, when), "Photos.zip");
  EXPECT_EQ(FileName("Photos", "tar.gz", 2, when), "Photos-Mar-05-2026_14-03-09.tar.gz");
  std::string long_name;
  for (int i = 0; i < 100; ++i) long_name += "\xc3\xa9";  // é, two bytes each
  const auto cut = FileName(long_name, "zip", 1, when);
  EXPECT_LE(cut.size(), 143u);
  EXPECT_TRUE(cut.ends_with(".zip"));
  EXPECT_EQ((cut.size() - 4) % 2, 0u) << "cut inside a character";
}

}  // namespace
}  // namespace tavix::archive
