/*
 * Checks each way a capture date is found, from the choice by extension through the decoding of
 * tool output to whole runs of MediaCreationTime. The decoders are fed literal strings and the box
 * walk byte strings built by Box and its helpers, so those tests need no media files. The
 * MediaTimeTools fixture puts small shell scripts in place of the external programs; a script
 * leaves its arguments in a file beside it, which tells whether it ran and how it was called. Log
 * lines and error reports are gathered in the fixture's members.
 */
#include "internal/photobackup/mediafiles/mediatime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/photobackup/mediafiles/scanstats.h"
#include "pellix/process/process.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::photobackup {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

CreateTime At(std::int64_t unix) { return CreateTime(seconds(unix)); }

bool Has(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST(MediaKind, ByExtension) {
  // The names expected to match need only the built-in table, so they do not hinge on the machine.
  // "/d.e/x.gif" here and "/a.jpg/noext" below show that a dot in a directory is not taken for the
  // extension.
  for (auto p : {"/a/b.jpg", "/a/B.JPEG", "x.png", "x.webp", "x.tiff", "/d.e/x.gif"}) EXPECT_TRUE(IsImageMIME(p)) << p;
  for (auto p : {"/a/v.mp4", "v.OGV"}) EXPECT_TRUE(IsVideoMIME(p)) << p;
  for (auto p : {"/a/notes.txt", "/a/noext", "/a.jpg/noext", "x.mp3"}) {
    EXPECT_FALSE(IsImageMIME(p)) << p;
    EXPECT_FALSE(IsVideoMIME(p)) << p;
  }
  EXPECT_TRUE(IsMP4OrMOV("a.MOV"));
  EXPECT_TRUE(IsMP4OrMOV("a.m4v"));
  EXPECT_FALSE(IsMP4OrMOV("a.ogv"));
  EXPECT_EQ(ExtensionKey("/x/IMG_1.HEIC"), ".heic");
  EXPECT_EQ(ExtensionKey("/x.d/README"), "(no-ext)");
}

TEST(MediaKind, SystemDatabaseAddsHEICAndQuickTime) {
  // None of the three types asked for below is built in, so without a system database the test
  // would fail for the machine and not for the code.
  if (!fs::exists("/usr/share/mime/globs2") && !fs::exists("/etc/mime.types")) GTEST_SKIP() << "no MIME database";
  EXPECT_TRUE(IsImageMIME("IMG_1.HEIC"));
  EXPECT_TRUE(IsVideoMIME("clip.mov"));
  EXPECT_TRUE(IsVideoMIME("clip.m4v"));
}

TEST(DecodeHelperDatetime, Table) {
  struct Case {
    std::string out;
    bool ok;
    std::optional<CreateTime> want;
  };
  // 10:20:30 at +02:00 is 08:20:30 UTC: 1714521600 for the start of 2024-05-01 plus 30030 gives
  // 1714551630. ok with nullopt is a tool that found no date, and an unreadable date falls there
  // as well; ok false is output of the wrong form.
  const std::vector<Case> cases{
      {"{\"datetime\":\"2024-05-01T10:20:30+02:00\"}\n", true, At(1714551630)},
      {"  \n", true, std::nullopt},
      {"{\"datetime\":\"\"}", true, std::nullopt},
      {"{\"datetime\":\"yesterday\"}", true, std::nullopt},
      {"{}", true, std::nullopt},
      {"not json", false, std::nullopt},
      {"[1]", false, std::nullopt},
      {"{\"datetime\":5}", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DecodeHelperDatetime(c.out);
    ASSERT_EQ(got.has_value(), c.ok) << c.out;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.out;
    }
  }
}

TEST(DecodeExiftool, Table) {
  struct Case {
    std::string out;
    std::optional<CreateTime> want;
  };
  // 1714551630 and 1714558830 differ by the 7200 seconds of the offset, which shows whether it was
  // applied. The case with colons in its date has the right length but the wrong separators.
  const std::vector<Case> cases{
      // The wall time with its recorded offset of plus two hours.
      {R"([{"SourceFile":"a.jpg","DateTimeOriginal":"2024-05-01T10:20:30","OffsetTimeOriginal":"+02:00"}])",
       At(1714551630)},
      // Without an offset the same wall time is UTC.
      {R"([{"DateTimeOriginal":"2024-05-01T10:20:30","OffsetTimeOriginal":""}])", At(1714558830)},
      {R"([{"DateTimeOriginal":"2024-05-01T10:20:30"}])", At(1714558830)},
      // A bad offset falls back to UTC.
      {R"([{"DateTimeOriginal":"2024-05-01T10:20:30","OffsetTimeOriginal":"+2"}])", At(1714558830)},
      {R"([{"DateTimeOriginal":""}])", std::nullopt},
      {"[]", std::nullopt},
      {R"([{"DateTimeOriginal":"2024:05:01 10:20:30"}])", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeExiftool(c.out), c.want) << c.out;
}

TEST(DecodeFfprobe, QuickTimeDateWinsThenCreationTime) {
  EXPECT_EQ(DecodeFfprobe(R"({"format":{"tags":{"com.apple.quicktime.creationdate":"2024-05-01T10:20:30+02:00",
                                                 "creation_time":"2020-01-01T00:00:00.000000Z"}}})"),
            At(1714551630));
  EXPECT_EQ(DecodeFfprobe(R"({"format":{"tags":{"creation_time":"2020-01-01T00:00:00.000000Z"}}})"), At(1577836800));
  // An Apple date that is no RFC 3339 text gives way to the other tag.
  EXPECT_EQ(DecodeFfprobe(R"({"format":{"tags":{"com.apple.quicktime.creationdate":"2024-05-01T10:20:30+0200",
                                                 "creation_time":"2020-01-01T00:00:00Z"}}})"),
            At(1577836800));
  // No tags, a tag that is a number and blank output: each gives the epoch, not an error.
  EXPECT_EQ(DecodeFfprobe(R"({"format":{}})"), CreateTime{});
  EXPECT_EQ(DecodeFfprobe(R"({"format":{"tags":{"creation_time":7}}})"), CreateTime{});
  EXPECT_EQ(DecodeFfprobe(""), CreateTime{});
}

// ---- Boxes ----

std::string Box(std::string_view type, std::string_view body) {
  // The size field counts its own 8 header bytes: the 100-byte body made by Mvhd0 gives 108,
  // stored as 00 00 00 6C.
  std::string out(4, '\0');
  const std::uint32_t size = static_cast<std::uint32_t>(8 + body.size());
  out[0] = static_cast<char>(size >> 24);
  out[1] = static_cast<char>(size >> 16);
  out[2] = static_cast<char>(size >> 8);
  out[3] = static_cast<char>(size);
  out += type;
  out += body;
  return out;
}
std::string U32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string U64(std::uint64_t v) { return U32(std::uint32_t(v >> 32)) + U32(std::uint32_t(v)); }
const std::string kDay("\xA9" "day", 4);
// Nests the date as udta, meta, ilst, day item, data. The U32(0) at the start of meta is the
// version and flags of the ISO form, and the hdlr box is there to be stepped over. In data, type 1
// marks text and the second word is left 0.
std::string DateItem(std::string_view text, std::uint32_t type = 1) {
  return Box("udta", Box("meta", U32(0) + Box("hdlr", std::string(25, '\0')) +
                                     Box("ilst", Box(kDay, Box("data", U32(type) + U32(0) + std::string(text))))));
}
std::string Mvhd0(std::uint32_t created) { return Box("mvhd", U32(0) + U32(created) + U32(created) + std::string(88, '\0')); }
// The top byte of 0x01000000 is version 1, so both times take 8 bytes. The trailing zeros fill up
// fields the walk does not read.
std::string Mvhd1(std::uint64_t created) { return Box("mvhd", U32(0x01000000) + U64(created) + U64(created) + std::string(92, '\0')); }

class MemSource final : public BoxSource {
 public:
  explicit MemSource(std::string d) : d_(std::move(d)) {}
  std::uint64_t Size() const override { return d_.size(); }
  std::size_t Read(std::uint64_t off, void* out, std::size_t n) override {
    // Without this check the subtraction below would wrap for an offset past the end and memcpy
    // would read outside the string. A short count at the end is what BoxSource promises.
    if (off >= d_.size()) return 0;
    n = std::min<std::size_t>(n, d_.size() - off);
    std::memcpy(out, d_.data() + off, n);
    return n;
  }

 private:
  std::string d_;
};

// Seconds from 1904 to 1970, written out again here so that a wrong constant in the code under
// test would show.
constexpr std::uint64_t k1904 = 2082844800;

TEST(WalkBoxes, Table) {
  // The length 16 is given because the text holds zero bytes; without it the string would stop
  // after "isom".
  const std::string ftyp = Box("ftyp", std::string("isom\0\0\0\0isommp41", 16));
  struct Case {
    std::string name;
    std::string bytes;
    CreateTime want;
  };
  // In the first case the header time of 100 falls in 1904, so the expected value can only come
  // from the text. 2024 still fits the 32-bit field, 2082844800 + 1714521600 = 3797366400, while
  // 2100 needs the 64-bit one. The unknown version carries bytes of 1, which would give a date
  // other than the epoch if they were read.
  const std::vector<Case> cases{
      {"date text with offset", ftyp + Box("moov", Mvhd0(100) + DateItem("2024-05-01T10:20:30+02:00")), At(1714551630)},
      {"plain date is midnight UTC", ftyp + Box("moov", DateItem("2024-05-01")), At(1714521600)},
      {"movie header, 32 bits", ftyp + Box("moov", Mvhd0(std::uint32_t(k1904 + 1714521600))), At(1714521600)},
      {"movie header, 64 bits", ftyp + Box("moov", Mvhd1(k1904 + 4102444800ull)), At(4102444800)},
      {"movie header of 0 gives nothing", ftyp + Box("moov", Mvhd0(0)), CreateTime{}},
      {"unknown header version", ftyp + Box("moov", Box("mvhd", U32(0x02000000) + std::string(100, '\1'))), CreateTime{}},
      {"data that is no text", ftyp + Box("moov", DateItem("2024-05-01", 21)), CreateTime{}},
      {"unreadable date text falls back to the header",
       ftyp + Box("moov", Mvhd0(std::uint32_t(k1904 + 1714521600)) + DateItem("May 2024")), At(1714521600)},
      {"QuickTime meta without version", ftyp + Box("moov", Box("udta", Box("meta", Box("ilst", Box(kDay,
                                                  Box("data", U32(1) + U32(0) + "2021-02-03")))))), At(1612310400)},
      // The movie header before a broken box is still used.
      {"broken box after the header", ftyp + Box("moov", Mvhd0(std::uint32_t(k1904 + 1714521600)) + U32(0xFFFFFF) + "free"),
       At(1714521600)},
      {"empty file", "", CreateTime{}},
      // Dates the clock cannot hold are no dates.
      {"plain date before 1678", ftyp + Box("moov", DateItem("1024-05-01")), CreateTime{}},
      {"movie header past 2262", ftyp + Box("moov", Mvhd1(k1904 + 10'000'000'000ull)), CreateTime{}},
      {"size smaller than a header", U32(3) + "moov", CreateTime{}},
  };
  for (const auto& c : cases) {
    MemSource src(c.bytes);
    EXPECT_EQ(BoxCreationTime(WalkBoxes(src)), c.want) << c.name;
  }
}

TEST(WalkBoxes, DeepNestingAndLargeSizesEndQuietly) {
  std::string nested = "x";
  // 50 levels lie well past the limit of 8, so the walk gives up instead of recursing to the
  // innermost box.
  for (int i = 0; i < 50; ++i) nested = Box("moov", nested);
  MemSource deep(nested);
  EXPECT_EQ(BoxCreationTime(WalkBoxes(deep)), CreateTime{});
  // A 64-bit size past the end of the file.
  MemSource large(U32(1) + "moov" + U64(~0ull));
  // The 32-bit size of 1 points to the 64-bit one, 2^64 - 1, which exceeds the 16 bytes present;
  // the box is refused before its body is touched.
  EXPECT_EQ(BoxCreationTime(WalkBoxes(large)), CreateTime{});
}

// ---- The programs ----

class MediaTimeTools : public ::testing::Test {
 protected:
  void SetUp() override { lines_ = std::make_shared<pellix::logger::MemoryWriter>(); }
  // A program that prints `out` and ends with `tail` (an exit or a kill), noting its
  // arguments beside it.
  std::string Tool(const std::string& name, const std::string& out, const std::string& tail) {
    fs::path p = dir_.path() / name;
    std::ofstream f(p);
    // printf repeats its format for each argument, which puts one argument on a line. out goes
    // between single quotes in the script and must not contain one itself.
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_.path() / (name + ".args")).string() << "'\n";
    f << "printf '%s' '" << out << "'\n" << tail << "\n";
    // Closed before anything runs it: the text must be flushed, and Linux refuses to execute a
    // file that is still open for writing.
    f.close();
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  std::string Args(const std::string& name) {
    std::ifstream f(dir_.path() / (name + ".args"));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The file stays until it is removed, so a test that runs a tool twice has to delete it in
  // between for this to speak of the second run.
  bool Ran(const std::string& name) { return fs::exists(dir_.path() / (name + ".args")); }
  std::string File(const std::string& name, const std::string& bytes = "x") {
    fs::path p = dir_.path() / name;
    std::ofstream(p) << bytes;
    return p.string();
  }
  // An empty name switches that source off. The report callback keeps this, so the tools must not
  // outlive the fixture.
  MediaTools Tools(std::string metaprobe, std::string exiftool, std::string ffprobe = "") {
    return {.metaprobe = std::move(metaprobe),
            .exiftool = std::move(exiftool),
            .ffprobe = std::move(ffprobe),
            .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
            .report_general_error = [this](const std::string& m) { reports_.push_back(m); }};
  }

  pellix::testing::TempDir dir_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::vector<std::string> reports_;
  // 08:00 on 2023-11-05 taken as UTC is 1699171200, a date none of the other scripts print, so it
  // marks an answer as exiftool's.
  const std::string kExifOut = R"([{"DateTimeOriginal":"2023-11-05T08:00:00","OffsetTimeOriginal":""}])";
};

TEST_F(MediaTimeTools, ImageToolAnswerIsTakenWithoutExiftool) {
  auto tools = Tools(Tool("meta", R"({"datetime":"2024-05-01T10:20:30+02:00"})", "exit 0"), Tool("exif", kExifOut, "exit 0"));
  const std::string img = File("IMG_1.jpg");
  EXPECT_EQ(MediaCreationTime(pellix::Context::Background(), img, tools, nullptr), At(1714551630));
  EXPECT_EQ(Args("meta"), img + "\n");
  EXPECT_FALSE(Ran("exif"));
}

TEST_F(MediaTimeTools, ExiftoolIsAskedWhateverTheImageToolDid) {
  struct Case {
    std::string name, out, tail;
  };
  // The cases lead to kNothing, kRefused and twice kCrashed; from each of them MediaCreationTime
  // goes on to exiftool. A timeout does not, as tested further down.
  const std::vector<Case> cases{{"empty", "", "exit 0"},
                                {"refused", R"({"error":"unsupported format"})", "exit 1"},
                                {"killed", "", "kill -9 $$"},
                                {"status 3", "", "exit 3"}};
  for (const auto& c : cases) {
    auto tools = Tools(Tool("meta-" + c.name, c.out, c.tail), Tool("exif", kExifOut, "exit 0"));
    fs::remove(dir_.path() / "exif.args");
    const std::string img = File("a.png");
    EXPECT_EQ(MediaCreationTime(pellix::Context::Background(), img, tools, nullptr), At(1699171200)) << c.name;
    // The exact list is checked because DecodeExiftool relies on the -d format, and "--" must
    // stand right before the path.
    EXPECT_EQ(Args("exif"), "-q\n-q\n-json\n-fast2\n-d\n%Y-%m-%dT%H:%M:%S\n-DateTimeOriginal\n-OffsetTimeOriginal\n--\n" +
                                img + "\n")
        << c.name;
  }
  // A missing image tool as well, and a missing exiftool gives the zero time.
  auto tools = Tools((dir_.path() / "nosuch").string(), Tool("exif", kExifOut, "exit 0"));
  EXPECT_EQ(MediaCreationTime(pellix::Context::Background(), File("b.jpg"), tools, nullptr), At(1699171200));
  EXPECT_TRUE(Has(lines_->Lines(), "photo backup: imagemeta helper exec"));
  // Here the image tool is switched off, not missing, so the answer rests on an exiftool that
  // cannot be started.
  tools = Tools("", (dir_.path() / "nosuch").string());
  EXPECT_EQ(MediaCreationTime(pellix::Context::Background(), File("c.jpg"), tools, nullptr), CreateTime{});
  EXPECT_TRUE(Has(lines_->Lines(), "photo backup: exiftool exec"));
}

TEST_F(MediaTimeTools, CrashesCountInTheScanOrGoToTheErrorReport) {
  auto tools = Tools(Tool("meta", "", "kill -9 $$"), "");
  ScanStats stats;
  // ".HEIC" here and ".heic" in the next call must meet under one lower-cased key, giving the
  // count of 2; the shared reason is listed once.
  auto a = ImageDateTimeViaHelper(pellix::Context::Background(), tools, File("IMG_1.HEIC"), &stats);
  EXPECT_EQ(a.outcome, HelperOutcome::kCrashed);
  (void)ImageDateTimeViaHelper(pellix::Context::Background(), tools, File("IMG_2.heic"), &stats);
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(stats.Report(), R"({"total":0,"db_entries":0,"added":0,"removed":0,"crashes":{".heic":2},"crash_causes":["signal killed"]})");
  EXPECT_TRUE(Has(lines_->Lines(), "photo backup: imagemeta helper crashed on"));
  EXPECT_TRUE(Has(lines_->Lines(), "(signal killed)"));
  // Outside a scan the general error goes out instead.
  auto b = ImageDateTimeViaHelper(pellix::Context::Background(), Tools(Tool("meta3", "", "exit 7"), ""), File("x.jpg"), nullptr);
  EXPECT_EQ(b.outcome, HelperOutcome::kCrashed);
  EXPECT_EQ(reports_, std::vector<std::string>{"[photoBackup] metaprobe killed by exit 7 on .jpg"});
}

TEST_F(MediaTimeTools, RefusalsLogByTheirText) {
  ScanStats stats;
  // Exit status 1 is fixed here, so the cases differ only in their output and in whether a scan
  // collects the faults.
  auto run = [&](const std::string& name, const std::string& out, ScanStats* s) {
    return ImageDateTimeViaHelper(pellix::Context::Background(), Tools(Tool(name, out, "exit 1"), ""), File("p.jpg"), s)
        .outcome;
  };
  // The prefix "runtime error" puts the text into the scan's record; the same kind of text without
  // stats goes to the error report instead.
  EXPECT_EQ(run("rt", R"({"error":"runtime error: index out of range"})", &stats), HelperOutcome::kRefused);
  EXPECT_EQ(stats.Report(), R"({"total":0,"db_entries":0,"added":0,"removed":0,"runtime_errors":{".jpg":1},)"
                            R"("runtime_error_messages":["runtime error: index out of range"]})");
  EXPECT_TRUE(Has(lines_->Lines(), "photo backup: imagemeta runtime error on"));
  EXPECT_EQ(run("rt2", R"({"error":"runtime error: nil map"})", nullptr), HelperOutcome::kRefused);
  EXPECT_EQ(reports_, std::vector<std::string>{"[photoBackup] metaprobe runtime error: nil map on .jpg"});
  // The counts bracket two calls that do log, a plain refusal and a body that is no JSON; a silent
  // one after them must leave the number as it was.
  const auto before = lines_->Lines().size();
  EXPECT_EQ(run("plain", R"({"error":"no exif"})", nullptr), HelperOutcome::kRefused);
  EXPECT_TRUE(Has(lines_->Lines(), "photo backup: imagemeta decode"));
  EXPECT_EQ(run("junk", "junk", nullptr), HelperOutcome::kRefused);
  EXPECT_TRUE(Has(lines_->Lines(), "photo backup: imagemeta helper rc=1 body unparseable for"));
  const auto after = lines_->Lines().size();
  EXPECT_EQ(run("silent", "", nullptr), HelperOutcome::kRefused);
  // Only the call's debug line: an empty refusal logs nothing.
  EXPECT_EQ(lines_->Lines().size(), after);
  EXPECT_GT(after, before);
  EXPECT_EQ(reports_.size(), 1u);
}

TEST_F(MediaTimeTools, VideosReadTheirBoxesBeforeFfprobe) {
  const std::string ftyp = Box("ftyp", std::string("isom\0\0\0\0isommp41", 16));
  // The probe's answer is 2020 while the date text in the boxes says 2024, so the result names its
  // source.
  auto tools = Tools("", "", Tool("probe", R"({"format":{"tags":{"creation_time":"2020-01-01T00:00:00.000000Z"}}})", "exit 0"));
  EXPECT_EQ(MediaCreationTime(pellix::Context::Background(), File("v.mp4", ftyp + Box("moov", DateItem("2024-05-01"))),
                              tools, nullptr),
            At(1714521600));
  EXPECT_FALSE(Ran("probe"));
  // An mvhd time of 0 and no date: ffprobe decides.
  EXPECT_EQ(MediaCreationTime(pellix::Context::Background(), File("w.mp4", ftyp + Box("moov", Mvhd0(0))), tools, nullptr),
            At(1577836800));
  // The whitelists must come before "-i" to apply to that input; an exact comparison catches a
  // change in order.
  EXPECT_EQ(Args("probe"), "-v\nquiet\n-print_format\njson\n-show_entries\n"
                           "format_tags=creation_time,com.apple.quicktime.creationdate\n"
                           "-protocol_whitelist\nfile,pipe\n"
                           "-format_whitelist\nmov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts\n-i\n" +
                               (dir_.path() / "w.mp4").string() + "\n");
  // An .ogv skips the box walk.
  fs::remove(dir_.path() / "probe.args");
  // The file holds a valid 2024 date in its boxes, and 2020 shows that they were not read.
  EXPECT_EQ(MediaCreationTime(pellix::Context::Background(), File("x.ogv", ftyp + Box("moov", DateItem("2024-05-01"))),
                              tools, nullptr),
            At(1577836800));
  EXPECT_TRUE(Ran("probe"));
  // No programs: only the boxes.
  EXPECT_EQ(MediaCreationTime(pellix::Context::Background(), File("y.mp4", ftyp + Box("moov", Mvhd0(0))), Tools("", ""),
                              nullptr),
            CreateTime{});
}

TEST_F(MediaTimeTools, OtherFilesRunNothing) {
  auto tools = Tools(Tool("meta", "", "exit 0"), Tool("exif", "", "exit 0"), Tool("probe", "", "exit 0"));
  EXPECT_EQ(MediaCreationTime(pellix::Context::Background(), File("notes.txt"), tools, nullptr), CreateTime{});
  EXPECT_EQ(MediaCreationTime(pellix::Context::Background(), File("README"), tools, nullptr), CreateTime{});
  EXPECT_FALSE(Ran("meta") || Ran("exif") || Ran("probe"));
}

// The real programs on real files.
TEST_F(MediaTimeTools, RealToolsReadRealFiles) {
  if (!fs::exists("/usr/bin/ffmpeg") || !fs::exists("/usr/bin/exiftool")) GTEST_SKIP() << "no ffmpeg or exiftool";
  const std::string jpg = (dir_.path() / "real.jpg").string();
  const std::string mp4 = (dir_.path() / "real.mp4").string();
  auto run = [](std::string name, std::vector<std::string> args) {
    auto r = pellix::process::RunCombined(pellix::Context::Background(),
                                          pellix::process::Command{.name = std::move(name), .args = std::move(args)});
    // ASSERT_TRUE leaves only this lambda, not the test; a failed preparation is recorded and the
    // checks below still run.
    ASSERT_TRUE(r) << r.error().message();
  };
  run("/usr/bin/ffmpeg", {"-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", jpg});
  run("/usr/bin/exiftool", {"-q", "-overwrite_original", "-DateTimeOriginal=2022:01:15 09:30:00",
                            "-OffsetTimeOriginal=+02:00", jpg});
  run("/usr/bin/ffmpeg", {"-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=1:duration=1",
                          "-metadata", "creation_time=2021-03-04T05:06:07Z", mp4});
  const CreateTime want_jpg = At(1642231800);  // 09:30 at +02:00
  std::string metaprobe;
#ifdef METAPROBE_PATH
  metaprobe = METAPROBE_PATH;
#endif
  if (!metaprobe.empty()) {
    auto a = ImageDateTimeViaHelper(pellix::Context::Background(), Tools(metaprobe, ""), jpg, nullptr);
    EXPECT_EQ(a.outcome, HelperOutcome::kFound);
    EXPECT_EQ(a.time, want_jpg);
  }
  EXPECT_EQ(ImageDateTimeFromExiftool(pellix::Context::Background(), Tools("", "/usr/bin/exiftool"), jpg), want_jpg);
  EXPECT_EQ(VideoDateTimeFromLibrary(mp4), At(1614834367));
  EXPECT_EQ(VideoDateTimeFromFfprobe(pellix::Context::Background(), Tools("", "", "/usr/bin/ffprobe"), mp4),
            At(1614834367));
  // A ".mp4" that is a playlist naming that video is not followed: no date.
  const std::string playlist = File("list.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1,\n" + mp4 + "\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(VideoDateTimeFromFfprobe(pellix::Context::Background(), Tools("", "", "/usr/bin/ffprobe"), playlist),
            CreateTime{});
}

// A tool that hangs is killed with its whole group at the deadline, and the file has no
// date (nothing later is asked in its place).
TEST_F(MediaTimeTools, HungToolsAreKilledAtTheDeadline) {
  // Prints a date nobody sees, leaves a grandchild in its group, and hangs.
  auto hung = [&](const std::string& name) {
    // $! is the process id of the sleep, noted so that the test can follow it after the script is
    // gone; wait keeps the script itself alive.
    return Tool(name, "", "sleep 600 & echo $! > '" + (dir_.path() / (name + ".child")).string() + "'\nwait");
  };
  auto gone = [](pid_t pid) {
    // The state letter follows the program's name, which is in parentheses and may hold one
    // itself, hence the search from the right. In "123 (sleep) Z 1" the bracket is at 10 and the
    // letter at 12. Z is a dead process not yet collected by its parent and counts as gone, as
    // does a missing file.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
  };
  struct Case {
    std::string name, file;
    std::function<MediaTools()> tools;
    std::string hung_tool, not_run;
  };
  // A bare ftyp box holds no date, so the walk comes back empty and the hung ffprobe has to be
  // asked.
  const std::string ftyp = Box("ftyp", std::string("isom\0\0\0\0isommp41", 16));
  const std::vector<Case> cases{
      {"image tool", "a.jpg", [&] { return Tools(hung("m"), Tool("e1", kExifOut, "exit 0")); }, "m", "e1"},
      {"exiftool", "b.jpg", [&] { return Tools("", hung("e2")); }, "e2", ""},
      {"probe", "c.mp4", [&] { return Tools("", "", hung("p")); }, "p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tools = c.tools();
    // Shorter than the default 30 seconds, yet meant to leave the script time to note the child's
    // id before it is killed.
    tools.deadline = std::chrono::milliseconds(3000);
    const std::string file = File(c.file, c.file.ends_with(".mp4") ? ftyp : "x");
    EXPECT_EQ(MediaCreationTime(pellix::Context::Background(), file, tools, nullptr), CreateTime{});
    if (!c.not_run.empty()) {
      EXPECT_FALSE(Ran(c.not_run));
    }
    std::ifstream child(dir_.path() / (c.hung_tool + ".child"));
    pid_t pid = 0;
    ASSERT_TRUE(child >> pid);
    // The grandchild may take a moment to vanish after the kill, so the test polls, for 60 seconds
    // at most; that is well short of the sleep's 600, which therefore cannot end by itself and
    // pass.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!gone(pid) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(gone(pid)) << "the tool's grandchild outlived the deadline";
    EXPECT_TRUE(Has(lines_->Lines(), "took longer than 3000 ms, killed"));
  }
}

}  // namespace
}  // namespace tavix::photobackup
