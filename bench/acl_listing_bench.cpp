// Listing a folder of 1,000 and of 10,000 files as a non-manager editor of an ACL-managed
// drive, against the same listing of the same folder on a drive that keeps its roles. The
// ACL listing does what the drive files route does for a page: the caller resolved once,
// the children filtered by their read right, the attribute rights of the page and the
// page's ACL views, each read in one batch through the service over a real SMB2 session
// to the suite's smbd. "Cold" lists with the service's descriptor caches empty (a new
// service per iteration, made outside the timing), "warm" with them kept between
// requests. The caches are bounded by memory (`acl.descriptorCacheMiB`, 32 MiB), room for
// a folder of 10,000 files with the folders above it; "WarmRoomy" adds a count of 32,768
// entries (`acl.descriptorCacheEntries`). The page's attribute flags and views take the
// descriptors the listing filter read, as the drive files route does. The counter
// "sessions" is the SMB logins per listing. Runs with the server of
// scripts/acl-smbd-suite, as root:
//
//   scripts/acl-smbd-suite build/release/bin/acl_listing_bench
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "internal/acl/cred/cred.h"
#include "internal/acl/fake_test.h"
#include "internal/acl/gate.h"
#include "internal/acl/nativesmb/nativesmb.h"
#include "internal/acl/subtree.h"
#include "internal/api/listing/listing.h"
#include "pellix/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace acl = tavix::acl;
namespace ntacl = tavix::acl::ntacl;
namespace nativesmb = tavix::acl::nativesmb;
using tavix::drives::Drive;

constexpr const char* kACLDriveID = "4a1b2c3d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kEditorID = "1e2d3c4b-5a69-4788-9766-554433221100";
constexpr std::uint8_t kOICI = ntacl::kObjectInherit | ntacl::kContainerInherit;

// Counts the sessions opened through it.
class Counting final : public acl::Cmdable {
 public:
  explicit Counting(std::shared_ptr<acl::Cmdable> inner) : inner_(std::move(inner)) {}
  pellix::Status DisableInheritance(const pellix::Context& ctx, const acl::Target& t) override {
    return inner_->DisableInheritance(ctx, t);
  }
  pellix::Status EnableInheritance(const pellix::Context& ctx, const acl::Target& t) override {
    return inner_->EnableInheritance(ctx, t);
  }
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context& ctx, const acl::Target& t) override {
    ++one_offs;
    return inner_->Get(ctx, t);
  }
  pellix::Status Set(const pellix::Context& ctx, const acl::Target& t, const ntacl::SecurityDescriptor& sd,
                     const std::vector<acl::SetOption>& opts) override {
    return inner_->Set(ctx, t, sd, opts);
  }
  pellix::Result<std::unique_ptr<acl::Session>> WithSession(const pellix::Context& ctx) override {
    ++sessions;
    return inner_->WithSession(ctx);
  }
  std::atomic<int> sessions{0}, one_offs{0};

 private:
  std::shared_ptr<acl::Cmdable> inner_;
};

struct Env {
  Drive acl_drive, role_drive;
  fs::path acl_root;
  nativesmb::ntlm::Credentials creds;
  std::shared_ptr<Counting> smb;
};
Env* env = nullptr;

pellix::Context Ctx() { return pellix::WithTimeout(pellix::Context::Background(), std::chrono::minutes(30)).first; }

// A service over the fake store, with the drive under ACLs and the editor known.
std::shared_ptr<acl::CoreService> NewService(std::size_t cache_entries = 0) {
  auto store = std::make_shared<acl::fake::Store>();
  const auto id = *tavix::tvorm::ParseUuid(kACLDriveID);
  acl::fake::ManageDrive(*store, id, env->acl_drive.name);
  store->users["eda"] = *tavix::tvorm::ParseUuid(kEditorID);
  auto accounts = std::make_shared<acl::fake::Accounts>();
  accounts->users["eda"] = 2001;
  auto mapper = std::make_shared<acl::fake::Mapper>();
  mapper->uid_to_sid[2001] = *ntacl::ParseSID(acl::fake::UserSID(0));
  auto made = acl::CoreService::New(acl::fake::Wire(store, env->smb, mapper, accounts,
                                                    std::make_shared<acl::fake::Shares>(),
                                                    std::make_shared<acl::fake::Groups>()),
                                    acl::Options{.sd_cache_entries = cache_entries});
  if (!made) {
    std::cerr << "acl_listing_bench: " << made.error().message() << "\n";
    std::exit(1);
  }
  return std::shared_ptr<acl::CoreService>(std::move(*made));
}

std::string Folder(std::int64_t files) { return "/n" + std::to_string(files); }

// One listing of the folder as the drive files route makes it on an ACL-managed drive.
bool ACLListing(benchmark::State& state, acl::CoreService& svc, const std::string& folder) {
  const auto ctx = pellix::Context::Background();
  const auto drive = *tavix::tvorm::ParseUuid(kACLDriveID);
  acl::Gate gate(svc);
  acl::GateRequest r;
  if (auto st = gate.Require(ctx, r, drive, kEditorID, folder, acl::kGateTraverse); !st) {
    state.SkipWithError(st.error().message().c_str());
    return false;
  }
  auto visible = gate.ReadableChildren(ctx, r, drive, kEditorID, folder);
  tavix::listing::SelectOptions opts{.order_by = "name", .limit = 0};
  if (visible) opts.filter = [&](const tavix::listing::Child& ch) { return visible(ch.info.name); };
  auto page = tavix::listing::SelectChildren(ctx, env->acl_drive, {}, folder, opts);
  if (!page) {
    state.SkipWithError(page.error().message().c_str());
    return false;
  }
  std::vector<std::string> paths;
  paths.reserve(page->children.size());
  for (const auto& ch : page->children) paths.push_back(folder.substr(1) + "/" + ch.info.name);
  auto hidden = gate.AttributesHidden(ctx, r, drive, kEditorID, paths);
  auto views = svc.GetFilesACL(ctx, drive, paths, kEditorID, false, acl::Gate::Known(r, drive));
  if (!hidden || !views || page->children.size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("the listing lost items or failed");
    return false;
  }
  benchmark::DoNotOptimize(views);
  return true;
}

void Finish(benchmark::State& state, int sessions_before) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["sessions"] = benchmark::Counter(static_cast<double>(env->smb->sessions.load() - sessions_before) /
                                                  static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations())));
}

void BM_RoleListing(benchmark::State& state) {
  const std::string folder = Folder(state.range(0));
  for (auto _ : state) {
    auto page = tavix::listing::SelectChildren(pellix::Context::Background(), env->role_drive, {}, folder,
                                               {.order_by = "name", .limit = 0});
    if (!page) state.SkipWithError(page.error().message().c_str());
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RoleListing)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void WarmListing(benchmark::State& state, std::size_t cache_entries) {
  auto svc = NewService(cache_entries);
  const std::string folder = Folder(state.range(0));
  ACLListing(state, *svc, folder);  // fills the caches
  const int before = env->smb->sessions.load();
  for (auto _ : state) {
    if (!ACLListing(state, *svc, folder)) break;
  }
  Finish(state, before);
  svc->Stop();
}

void BM_ACLListingWarm(benchmark::State& state) { WarmListing(state, 0); }
BENCHMARK(BM_ACLListingWarm)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ACLListingWarmRoomy(benchmark::State& state) { WarmListing(state, 32768); }
BENCHMARK(BM_ACLListingWarmRoomy)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ACLListingCold(benchmark::State& state) {
  const std::string folder = Folder(state.range(0));
  const int before = env->smb->sessions.load();
  for (auto _ : state) {
    state.PauseTiming();
    auto svc = NewService();
    state.ResumeTiming();
    if (!ACLListing(state, *svc, folder)) break;
    state.PauseTiming();
    svc->Stop();
    svc.reset();
    state.ResumeTiming();
  }
  Finish(state, before);
}
BENCHMARK(BM_ACLListingCold)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

void MakeFolders(const Drive& d) {
  for (int files : {1000, 10000}) {
    const fs::path dir = d.OSPath({}, Folder(files));
    fs::create_directories(dir);
    for (int i = 0; i < files; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".txt")) << std::string(i % 97, 'x');
  }
}

bool Setup() {
  const char* suite = std::getenv("TAVIX_ACL_SUITE");
  const char* conf = std::getenv("TAVIX_ACL_SMB_CONF");
  const char* root_pw = std::getenv("TAVIX_ACL_SMB_ROOT");
  if (suite == nullptr || conf == nullptr || root_pw == nullptr) {
    std::cerr << "acl_listing_bench: run it through scripts/acl-smbd-suite\n";
    return false;
  }
  tavix::tvpath::SetHostRoot((fs::path(suite) / "host").string());
  env = new Env;
  env->acl_drive = Drive{.id = kACLDriveID, .type = std::string(tavix::drives::kDriveTypeShared), .name = "Bench",
                         .volume_uuid = "pool"};
  env->role_drive = Drive{.id = "6b2c3d4e-5f60-4b7c-8d9e-0f1a2b3c4d5e", .type = std::string(tavix::drives::kDriveTypeShared),
                          .name = "Roles", .volume_uuid = "pool"};
  MakeFolders(env->acl_drive);
  MakeFolders(env->role_drive);
  env->acl_root = env->acl_drive.OSPath({}, "/");
  std::ofstream(fs::path(suite) / "shares.conf", std::ios::app)
      << "[Bench]\npath = " << env->acl_root.string() << "\nread only = no\nvfs objects = acl_xattr\nmap acl inherit = yes\n";
  auto ctx = Ctx();
  if (auto r = pellix::process::RunCombined(ctx, {.name = "smbcontrol", .args = {"-s", conf, "smbd", "reload-config"}}); !r) {
    std::cerr << "smbcontrol: " << r.error().message() << "\n";
    return false;
  }
  env->creds = {.user = "root", .password = root_pw, .domain = "TAVSUITE"};
  const fs::path root = env->acl_root;
  env->smb = std::make_shared<Counting>(std::make_shared<nativesmb::Client>(nativesmb::ClientOptions{
      .addr = "127.0.0.1:445",
      .creds = [] { return pellix::Result<nativesmb::ntlm::Credentials>(env->creds); },
      .data_root = [root](std::string_view) -> pellix::Result<std::string> { return root.string(); },
      .walk = [root](const acl::Target& t) { return acl::WalkSubtreeAt(root.string(), t.rel_path); }}));
  // The editor's entry on the drive's root, propagated to every file below.
  const acl::Target top{"127.0.0.1", "Bench", "/"};
  for (int i = 0;; ++i) {
    auto session = env->smb->WithSession(ctx);
    auto cur = session ? (*session)->Get(ctx, top) : pellix::Result<ntacl::SecurityDescriptor>(pellix::Fail(session.error()));
    if (!cur) {
      if (i < 100) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::cerr << "acl_listing_bench: the share did not appear: " << cur.error().message() << "\n";
      return false;
    }
    ntacl::SecurityDescriptor sd = *cur;
    sd.control = 0x8504;
    sd.dacl.aces = {{.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = 0x001301BF,
                     .sid = *ntacl::ParseSID(acl::fake::UserSID(0))},
                    {.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = 0x001301BF, .sid = *ntacl::ParseSID("S-1-5-32-544")}};
    auto st = (*session)->Set(ctx, top, sd, {[](acl::SetOptions& o) { o.propagate = true; }});
    (void)(*session)->Close();
    if (!st) {
      std::cerr << "acl_listing_bench: propagate: " << st.error().message() << "\n";
      return false;
    }
    break;
  }
  env->smb->sessions = 0;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!Setup()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
