/*
 * Makes small pictures, clips and PDFs with command-line tools, runs the thumbnail generator on
 * them, and checks the JPEG, the error, the file modes and what is left on disk. The fixture gives
 * each test a fresh source folder, the path of an output folder that it does not create, and a
 * generator; a derived fixture runs the same bodies with the in-process image library off and on.
 * Tests that need a tool to fail, hang or report its environment put a shell script in its place
 * in the options. The remaining tests call the header parser, the header limits, the argument
 * builder and the temporary-folder cleanup directly.
 */
#include "pkg/thumbnail/generator.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pellix/process/process.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/thumbnail/tools_testing.h"

namespace tavix::pkg::thumbnail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellix::Context;
using pellix::testing::ErrorIs;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;
using ::testing::HasSubstr;
using testing::Entries;
using testing::RealTools;
using testing::Size;
using testing::Tool;
using testing::Write;

// A one-page PDF of 200 x 100 points with a correct cross-reference table.
std::string MinimalPdf() {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (const char* obj : {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>"}) {
    // The offset is taken before the object is appended, so it points at the object's first byte;
    // the first one is 9, the length of the header line. Pushing first also makes offsets.size()
    // the object's number, counting from 1.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), obj);
  }
  const std::size_t xref = pdf.size();
  // Four entries follow: the free entry 0 and the three objects. Each entry must be exactly 20
  // bytes, which is why there is a space before the newline here and in the loop below.
  pdf += "xref\n0 4\n0000000000 65535 f \n";
  for (auto o : offsets) pdf += fmt::format("{:010} 00000 n \n", o);
  // startxref gives the byte position of the word xref, so it has to be measured before the table
  // is appended.
  pdf += fmt::format("trailer\n<< /Size 4 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
  return pdf;
}

// Inside this unnamed namespace plain Generator means the fixture, so the class under test has to
// be written pkg::thumbnail::Generator.
class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tmp.path() / "src";
    // Only the path is set: a test that expects files here relies on Gen to create the folder, or
    // creates it itself.
    out = tmp.path() / "thumbs";
    fs::create_directories(src);
  }
  TempDir tmp{"thumbgen"};
  fs::path src, out;
  std::shared_ptr<pkg::thumbnail::Generator> gen = NewGenerator(RealTools());
};

// The same behaviour whether JPEG and PNG pictures go to the tools or to the image library
// in the process.
class GeneratorModes : public Generator, public ::testing::WithParamInterface<bool> {
 protected:
  // The base SetUp must run first because it sets src and out; the generator built by the member
  // initializer is then replaced by one for the mode under test.
  void SetUp() override {
    Generator::SetUp();
    gen = NewGenerator(RealTools(GetParam()));
  }
};
INSTANTIATE_TEST_SUITE_P(Modes, GeneratorModes, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InProcess" : "Tools"; });

// For size 100 the box is 100 wide and 200 high. 600x200 is scaled by 100/600 to 100x33, 100x900
// by 200/900 to 22x200, and 40x30 already fits, so it keeps its size.
TEST_P(GeneratorModes, RealImagesVideosAndPdfsBecomeJpegsInsideTheBox) {
  Tool({"/usr/bin/vips", "black", (src / "wide.png").string(), "600", "200", "--bands", "3"});
  Tool({"/usr/bin/vips", "black", (src / "tall.jpg").string(), "100", "900"});
  // Four bands give the picture an alpha channel, which JPEG cannot hold, so this case also covers
  // flattening.
  Tool({"/usr/bin/vips", "black", (src / "small.png").string(), "40", "30", "--bands", "4"});
  Tool({"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10:duration=3", "-c:v",
       "libx264", "-pix_fmt", "yuv420p", (src / "clip.mp4").string()});
  Write(src / "doc.pdf", MinimalPdf());
  struct Case {
    std::string name;
    std::int64_t w, h;
  } cases[] = {
      {"wide.png", 100, 33},   // width-bound
      {"tall.jpg", 22, 200},   // height-bound at twice the size
      {"small.png", 40, 30},   // never enlarged
      {"clip.mp4", 100, 75},   // a frame from the middle
      {"doc.pdf", 100, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither a nor b exists at the first case, so Gen must create the whole chain; the later
    // cases find it in place.
    const fs::path dest = out / "a" / "b" / (c.name + ".thumb.jpg");
    auto st = gen->Gen(Context::Background(), (src / c.name).string(), dest.string(), 100);
    ASSERT_TRUE(st) << st.error().message();
    const std::string jpeg = ReadFile(dest);
    ASSERT_GE(jpeg.size(), 3u);
    // A JPEG stream begins with FF D8 followed by the FF of the next marker, so the output type is
    // checked by content and not by the file name.
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    auto [w, h] = Size(dest);
    // One pixel of tolerance, because exact results such as 33.3 or 22.2 may be rounded either
    // way.
    EXPECT_NEAR(w, c.w, 1);
    EXPECT_NEAR(h, c.h, 1);
    // The thumbnail is readable and writable by its owner alone (0600), and the folder made for it
    // is 0700 on the next line.
    EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(out / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // Nothing but the thumbnails: no staging file is left beside them.
  EXPECT_EQ(Entries(out / "a" / "b"), (std::vector<std::string>{"clip.mp4.thumb.jpg", "doc.pdf.thumb.jpg",
                                                                  "small.png.thumb.jpg", "tall.jpg.thumb.jpg",
                                                                  "wide.png.thumb.jpg"}));
}

TEST_P(GeneratorModes, ASourceOpenedByTheCallerIsReadThroughItsDescriptor) {
  Tool({"/usr/bin/vips", "black", (src / "p.png").string(), "300", "300", "--bands", "3"});
  const int fd = ::open((src / "p.png").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The name is only shown in logs; the tools read the descriptor.
  auto st = gen->Gen(Context::Background(), Source::Fd(fd, "/nowhere/p.png"), (out / "p.thumb.jpg").string(), 50);
  ::close(fd);
  // Checked only after the descriptor is closed, since a failing ASSERT returns from the test at
  // once. Success also shows that the display name was not opened, as no such file was made.
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Size(out / "p.thumb.jpg"), (std::pair<std::int64_t, std::int64_t>{50, 50}));
}

// Only Gen of its own: GenAt is the base's.
class PathOnly final : public pkg::thumbnail::Generator {
 public:
  explicit PathOnly(std::shared_ptr<pkg::thumbnail::Generator> real) : real_(std::move(real)) {}
  // Forwards to the wrapped generator, so the inherited GenAt ends in a real thumbnail by way of
  // this method.
  pellix::Status Gen(const Context& ctx, const Source& src, const std::string& dst, std::int64_t size) override {
    return real_->Gen(ctx, src, dst, size);
  }
  void SetMagickConfigDir(std::string) override {}

 private:
  std::shared_ptr<pkg::thumbnail::Generator> real_;
};

TEST_P(GeneratorModes, AnOpenFolderIsWrittenEvenWhenALinkTakesItsName) {
  Tool({"/usr/bin/vips", "black", (src / "p.png").string(), "300", "300", "--bands", "3"});
  TempDir victim{"thumbvictim"};
  PathOnly path_only(gen);
  // Both pointers are cast to the base class because a braced list in a range-for needs a single
  // element type.
  for (pkg::thumbnail::Generator* g : {static_cast<pkg::thumbnail::Generator*>(gen.get()),
                                       static_cast<pkg::thumbnail::Generator*>(&path_only)}) {
    SCOPED_TRACE(g == gen.get() ? "generator" : "default GenAt");
    const fs::path folder = out / "a";
    // Each pass starts from nothing. The earlier pass left a link at out/a, and remove_all deletes
    // the link itself without entering the victim folder.
    fs::remove_all(out);
    fs::create_directories(folder);
    // Opened before the rename: a descriptor stays with the directory and not with its name, so
    // after the next steps it refers to out/aside while the path out/a leads to the victim.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    fs::rename(folder, out / "aside");
    fs::create_directory_symlink(victim.path(), folder);
    // The descriptor and the entry name decide where the file goes. The full path passed along now
    // runs through the link, so a write by path would land in the victim folder and fail the
    // emptiness check.
    auto st = g->GenAt(Context::Background(), (src / "p.png").string(), dir, "p.thumb.jpg",
                       (folder / "p.thumb.jpg").string(), 50);
    ::close(dir);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(fs::is_empty(victim.path()));
    EXPECT_EQ(Entries(out / "aside"), std::vector<std::string>{"p.thumb.jpg"});
    EXPECT_EQ(Size(out / "aside" / "p.thumb.jpg"), (std::pair<std::int64_t, std::int64_t>{50, 50}));
  }
}

TEST_F(Generator, AThumbnailNameMustBeOneEntryOfItsFolder) {
  Tool({"/usr/bin/vips", "black", (src / "p.png").string(), "30", "30", "--bands", "3"});
  fs::create_directories(out / "sub");
  const int dir = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Covers the empty name, the two dot entries, and names with a slash that lead down into an
  // existing folder or up out of this one.
  for (const std::string name : {"", ".", "..", "sub/p.thumb.jpg", "../p.thumb.jpg"}) {
    EXPECT_THAT(gen->GenAt(Context::Background(), (src / "p.png").string(), dir, name, name, 50),
                ErrorIs(kErrBadThumbnailName))
        << name;
  }
  ::close(dir);
  // The refusals must also leave no staging file, so the folder still holds only what the test put
  // there.
  EXPECT_EQ(Entries(out), std::vector<std::string>{"sub"});
  EXPECT_TRUE(fs::is_empty(out / "sub"));
  // The path form follows the same rule: a trailing slash leaves an empty last element, even
  // though the folder itself exists.
  EXPECT_THAT(gen->Gen(Context::Background(), (src / "p.png").string(), (out / "sub").string() + "/", 50),
              ErrorIs(kErrBadThumbnailName));
}

TEST_P(GeneratorModes, RefusalsAndBrokenInputsLeaveNoThumbnail) {
  Tool({"/usr/bin/vips", "black", (src / "whole.png").string(), "300", "300", "--bands", "3"});
  const std::string png = ReadFile(src / "whole.png");
  // The 8-byte signature and the 25-byte header chunk take 33 bytes, so the 60 kept are enough to
  // be recognised as PNG.
  Write(src / "cut.png", png.substr(0, 60));  // a PNG signature and header, no image data
  Write(src / "notes.jpg", "just some text\n");
  // The literal is split after \x18 because the f of ftyp is a hex digit and would be read as part
  // of the escape. The explicit length 24 keeps the embedded zero bytes, at which a plain C string
  // would end.
  Write(src / "bad.mp4", std::string("\0\0\0\x18" "ftypisom\0\0\0\0isomiso2", 24) + std::string(2000, 'x'));
  Write(src / "bad.pdf", "%PDF-1.4\nthis is no document\n");
  Write(src / "photo.heic", std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24));
  fs::create_directories(src / "folder");
  // The link points at a valid picture, so a failure can only come from the link and not from the
  // content.
  ASSERT_EQ(::symlink((src / "whole.png").c_str(), (src / "link.png").c_str()), 0);
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((src / "fifo.png").c_str(), 0600), 0);

  struct Case {
    std::string name;
    const pellix::Sentinel* want;  // null: any failure
  } cases[] = {
      {"cut.png", &kErrUnsupportedImageFormat},
      {"notes.jpg", &kErrUnsupportedFile},  // the content decides, not the name
      {"bad.mp4", nullptr},                 // the probe's own failure
      {"bad.pdf", &kErrUnsupportedPDFFormat},
      {"photo.heic", &kErrHEVCNotSupported},
      {"folder", &kErrSourceIsDirectory},
      {"missing.png", nullptr},
      {"link.png", nullptr},  // a link in the last element is not followed
      {"fifo.png", &kErrUnsupportedFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a destination folder of its own, so leftovers and the question whether the
    // folder was made can be checked per case.
    const fs::path dest = out / c.name / "t.thumb.jpg";
    auto st = gen->Gen(Context::Background(), (src / c.name).string(), dest.string(), 100);
    ASSERT_FALSE(st);
    if (c.want != nullptr) {
      EXPECT_THAT(st, ErrorIs(*c.want));
    }
    if (c.want == &kErrHEVCNotSupported) {
      // The HEVC refusal has its own sentinel but must still count as an unsupported image format
      // for callers that ask only the general question.
      EXPECT_TRUE(IsUnsupportedImageFormat(st.error()));
      EXPECT_EQ(st.error().message(), "unsupported image format: HEVC codec requires patent licensing");
    }
    if (c.name == "bad.mp4") {
      // A file that fails in the probe must stay distinguishable from one whose frame cannot be
      // decoded, which the next test covers.
      EXPECT_FALSE(pellix::Is(st.error(), kErrUnsupportedVideoFormat));
    }
    EXPECT_FALSE(fs::exists(dest));
    // The folder may or may not exist depending on how early the refusal came, and is_empty throws
    // on a missing path.
    if (fs::exists(dest.parent_path())) {
      EXPECT_TRUE(fs::is_empty(dest.parent_path()));
    }
  }
  // A folder is refused before anything is made: not even the destination's folder.
  EXPECT_FALSE(fs::exists(out / "folder"));
  // A type the generator does not handle is refused after the folder was made.
  EXPECT_TRUE(fs::is_directory(out / "notes.jpg"));
}

TEST_F(Generator, AVideoFrameTheToolsCannotDecodeIsAnUnsupportedVideoFormat) {
  // A transcoder that reports a duration but cannot produce a frame.
  const fs::path fake = tmp.path() / "fake-ffmpeg";
  Write(fake, "#!/bin/sh\necho broken >&2\nexit 1\n", fs::perms::owner_all);
  Tool({"/usr/bin/ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-c:v",
       "libx264", "-pix_fmt", "yuv420p", (src / "v.mp4").string()});
  Options o = RealTools();
  // Only the frame extractor is swapped; the other tools stay as RealTools gives them, so the
  // valid clip passes the probe and the failure comes from the frame step.
  o.ffmpeg.ffmpeg = fake.string();
  auto st = NewGenerator(o)->Gen(Context::Background(), (src / "v.mp4").string(), (out / "v.thumb.jpg").string(), 64);
  EXPECT_THAT(st, ErrorIs(kErrUnsupportedVideoFormat));
  // is_empty would throw if the folder were missing, so this also shows that it was made before
  // the tool failed.
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(Generator, AnEndedContextStopsTheToolsAndLeavesNothing) {
  const fs::path slow = tmp.path() / "slow";
  // exec makes sleep take over the shell's process, so stopping the started process stops the
  // sleep too; without it a child could linger for a minute.
  Write(slow, "#!/bin/sh\nexec sleep 60\n", fs::perms::owner_all);
  Tool({"/usr/bin/vips", "black", (src / "p.png").string(), "30", "30"});
  Options o = RealTools();
  o.vips = slow.string();
  auto [ctx, cancel] = pellix::WithTimeout(Context::Background(), 300ms);
  auto st = NewGenerator(o)->Gen(ctx, (src / "p.png").string(), (out / "p.thumb.jpg").string(), 64);
  // The caller must see the deadline and not an unsupported-format error from the stopped tool.
  EXPECT_THAT(st, ErrorIs(pellix::kDeadlineExceeded));
  EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(Generator, TheMagickDirectoryIsTheToolsWholeEnvironment) {
  Tool({"/usr/bin/vips", "black", (src / "p.png").string(), "30", "30"});
  const fs::path seen = tmp.path() / "env";
  const fs::path spy = tmp.path() / "spy";
  // PWD is filtered out because the shell sets it by itself. The redirection truncates the file,
  // so each run leaves only its own environment, and exit 1 ends the work at the header step.
  Write(spy, fmt::format("#!/bin/sh\nenv | grep -v '^PWD=' | sort > {}\nexit 1\n", seen.string()), fs::perms::owner_all);
  Options o = RealTools();
  o.vipsheader = spy.string();
  // One generator serves both calls, which shows that the directory can be set after a first run
  // and applies to later ones.
  auto g = NewGenerator(o);
  (void)g->Gen(Context::Background(), (src / "p.png").string(), (out / "1.thumb.jpg").string(), 64);
  EXPECT_THAT(ReadFile(seen), HasSubstr("PATH="));  // the daemon's own environment
  g->SetMagickConfigDir("/etc/magick/8gb");
  auto st = g->Gen(Context::Background(), (src / "p.png").string(), (out / "2.thumb.jpg").string(), 64);
  EXPECT_THAT(st, ErrorIs(kErrUnsupportedImageFormat));
  // Exact equality is the point: once the directory is set, PATH and everything else seen in the
  // first run must be gone.
  EXPECT_EQ(ReadFile(seen), "MAGICK_CONFIGURE_PATH=/etc/magick/8gb\n");
}

TEST(GeneratorHeader, ParsesTheToolsFields) {
  // Besides plain fields the text holds a summary line whose key is no known field, mixed case,
  // padding around a value, and a line without a colon; none of them may fail the parse.
  auto h = ParseHeader("/proc/self/fd/3: 300x200 uchar, 3 bands\nWidth: 300\nheight:  200 \nbands: 3\nformat: USHORT\n"
                       "no colon here\ninterlaced: true\nwidth: 301\n");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->width, 301);  // a later line wins
  EXPECT_EQ(h->height, 200);
  EXPECT_EQ(h->bands, 3);
  EXPECT_EQ(h->format, VipsBandFormat::kUshort);
  EXPECT_FALSE(h->interlaced);  // only "1" sets it
  EXPECT_TRUE(ParseHeader("interlaced: 1\n")->interlaced);
  // Empty text parses without error and leaves zero sizes; it is CheckHeader that turns a zero
  // width into a refusal.
  auto empty = ParseHeader("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->width, 0);
  EXPECT_EQ(empty->format, VipsBandFormat::kUchar);
  // An unknown format name is no parse error either: it becomes kNotSet, which CheckHeader refuses
  // as an unknown pixel format.
  EXPECT_EQ(ParseHeader("format: rgb\n")->format, VipsBandFormat::kNotSet);
  // Trailing characters, a missing value and a number beyond 64 bits must each fail instead of
  // being cut short or clamped.
  for (const char* bad : {"width: 3x\n", "height: \n", "bands: 99999999999999999999\n"}) {
    SCOPED_TRACE(bad);
    auto r = ParseHeader(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("parse "));
  }
}

// The pixel limit is exclusive: 40000 x 25000 is exactly 1000000000 and is refused, while 40000 x
// 24999 passes. Rows with several faults fix the order of the checks: width, height, bands, then
// format.
TEST(GeneratorHeader, RefusesWhatWouldExhaustMemory) {
  struct Case {
    std::string name;
    Header h;
    // Matters for interlaced pictures, which need width x height x bands x bytes per sample x 2.
    // 10000 x 10000 x 3 x 1 x 2 is 600000000: refused at that same target, accepted at one more.
    // With 16-bit samples 100 x 100 x 1 x 2 x 2 gives 40000. A product past 64 bits must count as
    // too large and not wrap around to a small number.
    std::int64_t target;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"a billion pixels", {40000, 25000, 3, VipsBandFormat::kUchar, false}, 0, "resolution too large: 40000 x 25000"},
      {"just under", {40000, 24999, 3, VipsBandFormat::kUchar, false}, 0, ""},
      {"interlaced needs 600000000 bytes", {10000, 10000, 3, VipsBandFormat::kUchar, true}, 600000000,
       "resolution too large (interlaced): 10000 x 10000"},
      {"interlaced within the target", {10000, 10000, 3, VipsBandFormat::kUchar, true}, 600000001, ""},
      {"interlaced 16-bit counts twice", {100, 100, 1, VipsBandFormat::kUshort, true}, 40000,
       "resolution too large (interlaced): 100 x 100"},
      {"width 0", {0, 10, 3, VipsBandFormat::kUchar, false}, 0, "image width should not be 0"},
      {"height 0", {10, 0, 0, VipsBandFormat::kComplex, false}, 0, "image height should not be 0"},
      {"bands 0", {10, 10, 0, VipsBandFormat::kComplex, false}, 0, "image bands should not be 0"},
      {"complex", {10, 10, 1, VipsBandFormat::kComplex, false}, 0, "unknown pixel format"},
      {"unknown format", {10, 10, 1, VipsBandFormat::kNotSet, false}, 0, "unknown pixel format"},
      {"overflowing product", {1LL << 40, 1LL << 40, 3, VipsBandFormat::kUchar, true}, 1LL << 62,
       "resolution too large (interlaced): 1099511627776 x 1099511627776"},
      {"negative size", {-5, 10, 3, VipsBandFormat::kUchar, false}, 0, "resolution too large: -5 x 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = CheckHeader(c.h, c.target);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_THAT(st, ErrorIs(kErrUnsupportedImageFormat));
      // The sentinel's text comes first and the reason after it, so the table lists only the
      // reason.
      EXPECT_EQ(st.error().message(), "unsupported image format: " + c.refusal);
    }
  }
}

TEST(GeneratorArgs, ImageToolCommandLines) {
  const std::string in = "/proc/self/fd/3";
  // The height is twice the requested 256, which gives the box its 1:2 shape; "down" is what keeps
  // small pictures from being enlarged.
  const std::vector<std::string> tail = {".jpg[Q=80,optimize-coding,strip,background=255 255 255]", "256", "--height",
                                         "512", "--size", "down", "--export-profile", "srgb"};
  auto file = VipsThumbnailArgs(&in, 256);
  // A null input path selects the form that reads the picture from descriptor 0; only the first
  // two arguments differ between the forms.
  auto stdin_args = VipsThumbnailArgs(nullptr, 256);
  std::vector<std::string> want_file = {"thumbnail", in}, want_stdin = {"thumbnail_source", "[descriptor=0]"};
  want_file.insert(want_file.end(), tail.begin(), tail.end());
  want_stdin.insert(want_stdin.end(), tail.begin(), tail.end());
  EXPECT_EQ(file, want_file);
  EXPECT_EQ(stdin_args, want_stdin);
}

TEST(GeneratorCleanup, RemovesOnlyItsOwnTempFolders) {
  TempDir tmp("cleanup");
  // The inner folder makes the removal recursive: deleting only empty folders would not be enough.
  fs::create_directories(tmp.path() / "tavix-drive-thumbnail-1" / "x");
  fs::create_directories(tmp.path() / "other");
  // A link planted under the folders' name (anyone may write the temporary folder) goes
  // as a link; what it points at stays.
  TempDir outside("cleanup-outside");
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the cleanup runs.
  std::ofstream(outside.path() / "keep.txt") << "keep";
  fs::create_directory_symlink(outside.path(), tmp.path() / "tavix-drive-thumbnail-2");
  const char* old = std::getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer from getenv; afterwards old is only
  // compared with null, which tells an unset variable from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  CleanupTempFiles(pellix::logger::Discard());
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(Entries(tmp.path()), (std::vector<std::string>{"other"}));
  // Had the cleanup followed the planted link, this file would have been deleted with the rest.
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
}

}  // namespace
}  // namespace tavix::pkg::thumbnail
