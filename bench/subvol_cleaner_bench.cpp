// The deferred-deletion cleaner against the floor beneath it, on a Btrfs image of its own
// (loop-mounted: run as root):
//   cleaner: 1,000 snapshot subvolumes left in a pool's `.deleted` folder, found by one
//            scan and committed one by one by the cleaner's worker, each commit the
//            subvolume deletion the configuration service runs for it
//            (`btrfs subvolume delete` of that one entry);
//   bulk:    one `btrfs subvolume delete` of an equal set of subvolumes.
// Both end when the subvolumes are gone from the folder (neither waits for the file
// system's background clean-up). The image is detached when the program ends.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "internal/subvol/cleaner.h"
#include "internal/tvdc/snapshot/snapshot.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/process/process.h"
#include "pkg/tvorm/codec.h"

namespace {
namespace stdfs = std::filesystem;
using namespace tavix;

constexpr int kEntries = 1000;
const pellix::Context kCtx = pellix::Context::Background();

pellix::Status Run(std::string name, std::vector<std::string> args) {
  PX_ASSIGN_OR_RETURN(auto done, pellix::process::Run(kCtx, {.name = std::move(name), .args = std::move(args)}));
  if (!done.status.Success()) return pellix::Failf("{}: {}", done.status.String(), done.err);
  return pellix::Ok();
}

// A Btrfs image mounted under a folder of its own, unmounted and removed at exit.
struct Image {
  std::string dir, image, mount, deleted;
  std::string error;
  bool mounted = false;

  Image() {
    if (::geteuid() != 0) {
      error = "needs root (loop mount)";
      return;
    }
    char tmpl[] = "/tmp/subvolbench.XXXXXX";
    if (!::mkdtemp(tmpl)) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    image = dir + "/pool.img";
    mount = dir + "/volume/p1";
    deleted = mount + "/.srv/.tavix-drive/.deleted";
    stdfs::create_directories(mount);
    for (auto st : {Run("truncate", {"-s", "1G", "--", image}), Run("mkfs.btrfs", {"-q", "--", image})}) {
      if (!st) {
        error = st.error().message();
        return;
      }
    }
    if (auto st = Run("mount", {"-o", "loop", "--", image, mount}); !st) {
      error = st.error().message();
      return;
    }
    mounted = true;
    stdfs::create_directories(deleted);
  }
  ~Image() {
    if (mounted) (void)Run("umount", {"--", mount});  // the loop device goes with it
    std::error_code ec;
    if (!dir.empty()) stdfs::remove_all(dir, ec);
  }

  // kEntries fresh subvolumes in `.deleted`, under deferred-deletion names.
  std::vector<std::string> Fill() const {
    std::vector<std::string> paths;
    for (int i = 0; i < kEntries; ++i) {
      const std::string name = tvdc::snapshot::DeferredDeletionName(false, false, tvorm::NewUuid());
      paths.push_back(deleted + "/" + name);
    }
    // Made with the file system's own call: the set-up is not what is measured, and a
    // thousand tool runs would take longer than the deletions.
    const int dir = ::open(deleted.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& p : paths) {
      struct btrfs_ioctl_vol_args args {};
      const std::string name = p.substr(p.rfind('/') + 1);
      std::snprintf(args.name, sizeof(args.name), "%s", name.c_str());
      if (::ioctl(dir, BTRFS_IOC_SUBVOL_CREATE, &args) != 0) std::perror("create subvolume");
    }
    ::close(dir);
    return paths;
  }
  bool Empty() const { return stdfs::is_empty(deleted); }
};

Image& TheImage() {
  static Image image;
  return image;
}

void BM_CleanerCommits(benchmark::State& state) {
  auto& img = TheImage();
  if (!img.error.empty()) return state.SkipWithError(img.error.c_str());
  auto helper = std::make_shared<tvpath::ServicePathHelper>(
      tvpath::NewDummyServicePathDB(), tvpath::NewMultiPoolVolumePaths(img.dir + "/volume"),
      []() -> pellix::Result<std::string> { return std::string("p1"); });
  subvol::Deps deps;
  deps.commit = [](const pellix::Context& ctx, const std::string& id, const std::string& root) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(auto done, pellix::process::Run(ctx, {.name = "btrfs",
                                                              .args = {"subvolume", "delete", "--", root + "/.deleted/" + id}}));
    if (!done.status.Success()) return pellix::Failf("btrfs subvolume delete: {}", done.err);
    return pellix::Ok();
  };
  deps.pool_states = [] { return std::map<std::string, multipool::ProvisionState>{{"p1", multipool::ProvisionState::kProvisioned}}; };
  deps.paths = [helper] { return helper; };
  auto cleaner = subvol::NewCleaner(pellix::logger::Discard(),
                                    {.queue_size = 2 * kEntries, .worker_concurrency = 1,
                                     .check_interval = std::chrono::seconds(1), .window_size = std::chrono::seconds(60),
                                     .busy_threshold = 0.5},
                                    std::move(deps));
  if (!cleaner) return state.SkipWithError(cleaner.error().message().c_str());
  (*cleaner)->Start();
  for (auto _ : state) {
    state.PauseTiming();
    img.Fill();
    state.ResumeTiming();
    (*cleaner)->Routine();
    while (!img.Empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  (*cleaner)->Stop();
  state.counters["entries"] = kEntries;
}

void BM_BulkSubvolumeDelete(benchmark::State& state) {
  auto& img = TheImage();
  if (!img.error.empty()) return state.SkipWithError(img.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    auto paths = img.Fill();
    std::vector<std::string> args{"subvolume", "delete", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    state.ResumeTiming();
    if (auto st = Run("btrfs", args); !st) return state.SkipWithError(st.error().message().c_str());
  }
  state.counters["entries"] = kEntries;
}

BENCHMARK(BM_CleanerCommits)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BulkSubvolumeDelete)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
