#include "pkg/thumbnail/libvips.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "pellix/fileio/fd.h"
#include "pellix/logger/logger.h"
#include "pellix/process/process.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/thumbnail/generator.h"
#include "pkg/thumbnail/tools_testing.h"
#include "pkg/thumbnail/vipsmodule/abi.h"

namespace tavix::pkg::thumbnail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellix::Context;
using pellix::fileio::UniqueFd;
using pellix::testing::ErrorIs;
using pellix::testing::ReadFile;
using pellix::testing::TempDir;
using testing::Module;
using testing::RealTools;
using testing::Size;
using testing::Tool;
using testing::Write;

// Waits (without a fixed time) until no run of the library is left behind.
void WaitForNoneAbandoned() {
  for (int i = 0; i < 60000 && libvips::Abandoned() != 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(libvips::Abandoned(), 0);
}

class InProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    src = tmp.path() / "src";
    out = tmp.path() / "thumbs";
    fs::create_directories(src);
    fs::create_directories(out);
  }
  UniqueFd Open(const fs::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << p;
    return fd;
  }
  TempDir tmp{"libvips"};
  fs::path src, out;
};

// Damaged pictures get the answer the tools give them: a picture the image tool refuses is
// an unsupported image format and leaves nothing; one it reads anyway (the loaders make
// do with a cut body) gets its thumbnail in the box.
TEST_F(InProcess, DamagedPicturesGetTheToolsAnswer) {
  Tool({"/usr/bin/vips", "gaussnoise", (src / "noise.jpg").string(), "600", "400"});
  Tool({"/usr/bin/vips", "gaussnoise", (src / "noise.png").string(), "600", "400"});
  const std::string jpeg = ReadFile(src / "noise.jpg");
  const std::string png = ReadFile(src / "noise.png");
  const std::size_t sos = jpeg.find("\xFF\xDA");
  ASSERT_NE(sos, std::string::npos);
  Write(src / "garbage.jpg", "\xFF\xD8\xFF\xE0" + std::string(4000, '\x5A'));
  Write(src / "no-scan.jpg", jpeg.substr(0, sos));  // every header, no image data
  Write(src / "cut-body.jpg", jpeg.substr(0, sos + (jpeg.size() - sos) / 2));
  std::string bad_crc = png;
  bad_crc[29] = static_cast<char>(bad_crc[29] ^ 0x55);  // the header chunk's checksum
  Write(src / "bad-crc.png", bad_crc);
  Write(src / "cut.png", png.substr(0, 60));

  struct Case {
    std::string name;
    bool made;  // what the image tool does with it
  } cases[] = {
      {"garbage.jpg", false}, {"no-scan.jpg", false}, {"cut-body.jpg", true}, {"bad-crc.png", false}, {"cut.png", false},
  };
  for (const auto& c : cases) {
    for (bool in_process : {false, true}) {
      SCOPED_TRACE(c.name + (in_process ? " in process" : " by the tools"));
      const fs::path dest = out / (std::string(in_process ? "lib-" : "tool-") + c.name + ".thumb.jpg");
      auto st = NewGenerator(RealTools(in_process))->Gen(Context::Background(), (src / c.name).string(), dest.string(), 100);
      if (c.made) {
        ASSERT_TRUE(st) << st.error().message();
        auto [w, h] = Size(dest);
        EXPECT_EQ(w, 100);
        EXPECT_NEAR(h, 67, 1);
      } else {
        EXPECT_THAT(st, ErrorIs(kErrUnsupportedImageFormat));
        EXPECT_FALSE(fs::exists(dest));
      }
    }
  }
  // Nothing but the thumbnails: no staging file is left beside them.
  for (const auto& e : fs::directory_iterator(out)) EXPECT_THAT(e.path().string(), ::testing::EndsWith(".thumb.jpg"));
}

// Only the sniffed type's loader reads a picture in the process: content of another format
// is refused, whatever the library could otherwise make of it; through the generator such
// a type still goes to the tools.
TEST_F(InProcess, OnlyTheSniffedTypesLoaderReadsThePicture) {
  Tool({"/usr/bin/vips", "black", (src / "p.tif").string(), "40", "30"});
  Tool({"/usr/bin/vips", "black", (src / "p.gif").string(), "40", "30"});
  Tool({"/usr/bin/vips", "black", (src / "p.png").string(), "40", "30"});
  Tool({"/usr/bin/vips", "black", (src / "p.jpg").string(), "40", "30"});
  Write(src / "p.svg", "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='30'><image href='" + (src / "p.png").string() +
                           "' width='40' height='30'/></svg>");
  struct Case {
    std::string file, claimed;
  } cases[] = {
      {"p.tif", "image/png"},  {"p.gif", "image/jpeg"}, {"p.svg", "image/png"},
      {"p.png", "image/jpeg"}, {"p.jpg", "image/png"},  {"p.png", "image/gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " as " + c.claimed);
    UniqueFd in = Open(src / c.file);
    UniqueFd thumb(::open((out / "t.jpg").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(thumb);
    EXPECT_THAT(Module()->Thumbnail(Context::Background(), in.get(), c.claimed, thumb.get(), 64),
                ErrorIs(kErrUnsupportedImageFormat));
    struct stat st {};
    ASSERT_EQ(::fstat(thumb.get(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
  }
  for (const auto& [file, claimed] : {std::pair{"p.tif", "image/png"}, std::pair{"p.png", "image/jpeg"}}) {
    SCOPED_TRACE(std::string(file) + " header as " + claimed);
    UniqueFd in = Open(src / file);
    EXPECT_FALSE(Module()->ReadHeader(Context::Background(), in.get(), claimed));
  }
  // The right loader reads the header the header tool prints.
  UniqueFd in = Open(src / "p.png");
  auto h = Module()->ReadHeader(Context::Background(), in.get(), "image/png");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->width, 40);
  EXPECT_EQ(h->height, 30);
  EXPECT_EQ(h->bands, 1);
  EXPECT_EQ(h->format, VipsBandFormat::kUchar);
  EXPECT_FALSE(h->interlaced);
  // A GIF through the generator: made by the tools.
  auto st =
      NewGenerator(RealTools(true))->Gen(Context::Background(), (src / "p.gif").string(), (out / "p.gif.thumb.jpg").string(), 64);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Size(out / "p.gif.thumb.jpg"), (std::pair<std::int64_t, std::int64_t>{40, 30}));
}

TEST_F(InProcess, InterlacedPicturesAreSeenAsSuch) {
  Tool({"/usr/bin/vips", "black", (src / "i.png").string() + "[interlace]", "50", "20", "--bands", "3"});
  Tool({"/usr/bin/vips", "black", (src / "i.jpg").string() + "[interlace]", "50", "20", "--bands", "3"});
  for (const auto& [file, mime] : {std::pair{"i.png", "image/png"}, std::pair{"i.jpg", "image/jpeg"}}) {
    SCOPED_TRACE(file);
    UniqueFd in = Open(src / file);
    auto h = Module()->ReadHeader(Context::Background(), in.get(), mime);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->width, 50);
    EXPECT_EQ(h->bands, 3);
    EXPECT_TRUE(h->interlaced);
  }
  // 50 x 20 x 3 bands x 1 byte x 2 = 6000 bytes of working memory: refused under that.
  Options o = RealTools(true);
  o.consumed_memory_target = 6000;
  auto st = NewGenerator(o)->Gen(Context::Background(), (src / "i.png").string(), (out / "i.thumb.jpg").string(), 64);
  ASSERT_THAT(st, ErrorIs(kErrUnsupportedImageFormat));
  EXPECT_EQ(st.error().message(), "unsupported image format: resolution too large (interlaced): 50 x 20");
  o.consumed_memory_target = 6001;
  EXPECT_TRUE(NewGenerator(o)->Gen(Context::Background(), (src / "i.png").string(), (out / "i.thumb.jpg").string(), 64));
}

TEST_F(InProcess, AnEndedContextMakesNothing) {
  Tool({"/usr/bin/vips", "black", (src / "p.png").string(), "300", "200"});
  auto [ctx, cancel] = pellix::WithCancel(Context::Background());
  cancel();
  auto st = NewGenerator(RealTools(true))->Gen(ctx, (src / "p.png").string(), (out / "p.thumb.jpg").string(), 64);
  EXPECT_THAT(st, ErrorIs(pellix::kCanceled));
  EXPECT_TRUE(fs::is_empty(out));
}

// A job that blocks in one call.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool open = false;
  void Block() {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void WaitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A decoder that does not return does not hold its caller: the caller gets the context's
// error at once, the run is counted as left behind until it ends, and while
// kMaxAbandoned runs are left behind the pictures go to the tools (which can be killed).
TEST_F(InProcess, ARunThatDoesNotEndIsLeftBehind) {
  {
    // A run that ends when it is stopped is joined, not left behind.
    auto ends = std::make_shared<Latch>();
    auto [ctx, cancel] = pellix::WithCancel(Context::Background());
    std::thread canceller([&, cancel = cancel] {
      ends->WaitStarted(1);
      cancel();
    });
    auto st = libvips::internal::RunBounded(
        ctx,
        [ends] {
          ends->Block();
          return pellix::Ok();
        },
        [ends] { ends->Open(); });
    canceller.join();
    EXPECT_THAT(st, ErrorIs(pellix::kCanceled));
    EXPECT_EQ(libvips::Abandoned(), 0);
  }
  auto latch = std::make_shared<Latch>();
  std::vector<std::thread> callers;
  std::atomic<int> stopped{0}, canceled{0};
  std::vector<pellix::CancelFunc> cancels;
  std::vector<Context> ctxs;
  for (int i = 0; i < libvips::kMaxAbandoned; ++i) {
    auto [ctx, cancel] = pellix::WithCancel(Context::Background());
    ctxs.push_back(ctx);
    cancels.push_back(cancel);
  }
  for (int i = 0; i < libvips::kMaxAbandoned; ++i) {
    callers.emplace_back([&, i] {
      auto st = libvips::internal::RunBounded(
          ctxs[i],
          [latch] {
            latch->Block();
            return pellix::Ok();
          },
          [&] { ++stopped; });
      if (!st && pellix::Is(st.error(), pellix::kCanceled)) ++canceled;
    });
  }
  latch->WaitStarted(libvips::kMaxAbandoned);
  for (auto& c : cancels) c();
  for (auto& t : callers) t.join();  // the callers came back while the jobs still block
  EXPECT_EQ(stopped.load(), libvips::kMaxAbandoned);
  EXPECT_EQ(canceled.load(), libvips::kMaxAbandoned);
  EXPECT_EQ(libvips::Abandoned(), libvips::kMaxAbandoned);
  EXPECT_FALSE(Module()->IsUsable());

  // Meanwhile a PNG goes to the image tool: a spy that says so.
  Tool({"/usr/bin/vips", "black", (src / "p.png").string(), "30", "30"});
  const fs::path seen = tmp.path() / "seen";
  const fs::path spy = tmp.path() / "spy";
  std::ofstream(spy) << "#!/bin/sh\necho ran > " << seen.string() << "\nexit 1\n";
  fs::permissions(spy, fs::perms::owner_all);
  Options o = RealTools(true);
  o.vips = spy.string();
  EXPECT_THAT(NewGenerator(o)->Gen(Context::Background(), (src / "p.png").string(), (out / "p.thumb.jpg").string(), 30),
              ErrorIs(kErrUnsupportedImageFormat));
  EXPECT_EQ(ReadFile(seen), "ran\n");

  latch->Open();
  WaitForNoneAbandoned();
  EXPECT_TRUE(Module()->IsUsable());
  fs::remove(seen);
  // Usable again: the library makes it, the spy is not run.
  o.vips = spy.string();
  auto st = NewGenerator(o)->Gen(Context::Background(), (src / "p.png").string(), (out / "p.thumb.jpg").string(), 30);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(fs::exists(seen));
}

// Writes a tool that notes its run in `seen` and hands over to the real tool.
fs::path Spy(const fs::path& dir, const std::string& tool, const fs::path& seen) {
  const fs::path spy = dir / ("spy-" + tool);
  std::ofstream(spy) << "#!/bin/sh\necho " << tool << " >> '" << seen.string() << "'\nexec /usr/bin/" << tool << " \"$@\"\n";
  fs::permissions(spy, fs::perms::owner_all);
  return spy;
}

// The warning lines of a log that name the module's refusal.
std::vector<std::string> RefusalLines(const pellix::logger::MemoryWriter& log) {
  std::vector<std::string> found;
  for (const auto& line : log.Lines()) {
    if (line.find("cannot be used in the process") != std::string::npos) found.push_back(line);
  }
  return found;
}

// A module that cannot be loaded leaves the pictures to the tools, which make them as they
// do with the in-process path off; the reason is logged once, not per picture.
TEST_F(InProcess, AModuleThatCannotBeLoadedLeavesThePicturesToTheTools) {
  Tool({"/usr/bin/vips", "black", (src / "p.png").string(), "300", "200", "--bands", "3"});
  Tool({"/usr/bin/vips", "black", (src / "p.jpg").string(), "200", "300", "--bands", "3"});
  Write(src / "not-a-library.so", "this is no shared object\n");
  struct Case {
    std::string name, module, reason;
  } cases[] = {
      {"absent", (tmp.path() / "absent" / std::string(libvips::kModuleName)).string(), "No such file"},
      {"not a library", (src / "not-a-library.so").string(), "not-a-library.so"},
      {"a library without the entry", "/usr/lib/x86_64-linux-gnu/libz.so.1", "no entry tavix_vips_module"},
      // A module left from another build: refused before any of its entries runs.
      {"another entry table version", TAVIX_TEST_STALE_VIPS_MODULE,
       fmt::format("entry table version {} of", TAVIX_VIPS_ABI + 1)},
      // A bare name would be looked up by the loader's search path: refused.
      {"a relative name", std::string(libvips::kModuleName), "not an absolute path"},
      {"no name", "", "not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lib = libvips::Library::Load(c.module);
    ASSERT_FALSE(lib);
    EXPECT_THAT(lib.error().message(), ::testing::HasSubstr(c.reason));

    const fs::path seen = tmp.path() / ("seen-" + c.name);
    auto log = std::make_shared<pellix::logger::MemoryWriter>();
    Options o = RealTools(true);
    o.logger = pellix::logger::NewWithWriter(pellix::logger::Level::kWarn, log);
    o.vips = Spy(tmp.path(), "vips", seen).string();
    o.vipsheader = Spy(tmp.path(), "vipsheader", seen).string();
    // The empty name is the daemon's own default, which is never empty: a stand-in for a
    // build that lost its executable's link.
    o.vips_module = c.module.empty() ? "relative" : c.module;
    auto gen = NewGenerator(o);
    for (const char* file : {"p.png", "p.jpg"}) {
      const fs::path dest = out / (c.name + "-" + file + ".thumb.jpg");
      auto st = gen->Gen(Context::Background(), (src / file).string(), dest.string(), 100);
      ASSERT_TRUE(st) << file << ": " << st.error().message();
      EXPECT_EQ(Size(dest), (std::string(file) == "p.png" ? std::pair<std::int64_t, std::int64_t>{100, 67}
                                                          : std::pair<std::int64_t, std::int64_t>{100, 150}));
    }
    EXPECT_EQ(ReadFile(seen), "vipsheader\nvips\nvipsheader\nvips\n");
    const auto lines = RefusalLines(*log);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log->Lines());
    EXPECT_THAT(lines[0], ::testing::HasSubstr(c.module.empty() ? "not an absolute path" : c.reason));
  }
}

// The daemon's module is the one beside its executable, never one in the working folder.
TEST_F(InProcess, TheDefaultModuleIsTheOneBesideTheExecutable) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(libvips::ModuleBesideExecutable(), (exe.parent_path() / "tavix-drive-vips.so").string());
  // The test program has no module beside it; the working folder holds one, which is not
  // used.
  ASSERT_FALSE(fs::exists(exe.parent_path() / libvips::kModuleName));
  const fs::path cwd = fs::current_path();
  const fs::path module_dir = fs::path(testing::kModule).parent_path();
  ASSERT_TRUE(fs::exists(module_dir / libvips::kModuleName));
  fs::current_path(module_dir);
  Tool({"/usr/bin/vips", "black", (src / "p.png").string(), "30", "30"});
  const fs::path seen = tmp.path() / "seen";
  auto log = std::make_shared<pellix::logger::MemoryWriter>();
  Options o = RealTools(true);
  o.logger = pellix::logger::NewWithWriter(pellix::logger::Level::kWarn, log);
  o.vips = Spy(tmp.path(), "vips", seen).string();
  o.vipsheader = Spy(tmp.path(), "vipsheader", seen).string();
  o.vips_module.clear();
  auto st = NewGenerator(o)->Gen(Context::Background(), (src / "p.png").string(), (out / "p.thumb.jpg").string(), 30);
  fs::current_path(cwd);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadFile(seen), "vipsheader\nvips\n");
  const auto lines = RefusalLines(*log);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log->Lines());
  EXPECT_THAT(lines[0], ::testing::HasSubstr((exe.parent_path() / libvips::kModuleName).string()));
}

}  // namespace
}  // namespace tavix::pkg::thumbnail
