// ACL update and replace jobs over trees of 10,000 and 100,000 files (folders of 100) on
// a real SMB2 session to the suite's smbd, beside Samba's ACL tool propagating the same
// DACL on an identical tree (smbcacls --propagate-inheritance). Each job runs as the file
// ACL route starts it: admitted by the service, run on its workers, its progress and end
// stored in the job store. "Changing" runs give every file a new inherited entry each
// time; "Final" runs repeat the DACL the tree already holds (the second pass). Counters:
// items a second, "db_writes" (job-store writes per job) and "peak_rss_mb" (the
// process's peak resident memory during the run; the tool's is its own process's). Runs
// with the server of scripts/acl-smbd-suite, as root:
//
//   scripts/acl-smbd-suite build/release/bin/acl_job_bench
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "internal/acl/cred/cred.h"
#include "internal/acl/fake_test.h"
#include "internal/acl/nativesmb/nativesmb.h"
#include "internal/acl/smbcacls/smbcacls.h"
#include "internal/acl/subtree.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace acl = tavix::acl;
namespace ntacl = tavix::acl::ntacl;
namespace nativesmb = tavix::acl::nativesmb;

constexpr const char* kDriveID = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr const char* kCallerID = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
constexpr const char* kShare = "JobBench";
constexpr int kFilesPerFolder = 100;
constexpr std::uint8_t kOICI = ntacl::kObjectInherit | ntacl::kContainerInherit;

// The fake job store, counting the writes a job makes to it.
class CountingStore final : public acl::fake::Store {
 public:
  pellix::Status CreateJob(const pellix::Context& ctx, acl::Job& job) override {
    ++writes;
    return Store::CreateJob(ctx, job);
  }
  pellix::Status FinishJob(const pellix::Context& ctx, const acl::Uuid& id, std::string_view status, std::string_view code,
                           std::string_view path) override {
    ++writes;
    return Store::FinishJob(ctx, id, status, code, path);
  }
  pellix::Status SetJobProgress(const pellix::Context& ctx, const acl::Uuid& id, std::int64_t processed) override {
    ++writes;
    return Store::SetJobProgress(ctx, id, processed);
  }
  pellix::Status SetJobRunning(const pellix::Context& ctx, const acl::Uuid& id) override {
    ++writes;
    return Store::SetJobRunning(ctx, id);
  }
  pellix::Status SetJobTotal(const pellix::Context& ctx, const acl::Uuid& id, std::int64_t total) override {
    ++writes;
    return Store::SetJobTotal(ctx, id, total);
  }
  std::atomic<std::int64_t> writes{0};
};

struct Env {
  fs::path root;  // the drive's data root, the share's folder
  std::string creds_path;
  nativesmb::ntlm::Credentials creds;
  std::shared_ptr<CountingStore> store;
  std::shared_ptr<acl::CoreService> svc;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> ended;  // job ids
};
Env* env = nullptr;

pellix::Context Ctx() { return pellix::WithTimeout(pellix::Context::Background(), std::chrono::minutes(60)).first; }

std::string Tree(const char* kind, std::int64_t files) { return std::string(kind) + std::to_string(files); }

void MakeTree(const fs::path& top, std::int64_t files) {
  for (std::int64_t d = 0; d < files / kFilesPerFolder; ++d) {
    const fs::path dir = top / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << "x";
  }
}

// The entries a job writes on the top: the managed user's, its rights changing with
// `round`, and the built-in administrators'.
std::vector<ntacl::ACE> Entries(int round) {
  return {{.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = round % 2 ? 0x001200A9u : 0x001301BFu,
           .sid = *ntacl::ParseSID(acl::fake::UserSID(0))},
          {.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = 0x001F01FFu, .sid = *ntacl::ParseSID("S-1-5-32-544")}};
}

// The process's peak resident memory since the last reset, in MiB; the reset makes the
// next reading start from what is resident now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double PeakMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One job to its end; false after the state was told why.
bool RunJob(benchmark::State& state, bool replace, const std::string& tree, int round) {
  auto ctx = Ctx();
  const acl::Ref ref{*tavix::tvorm::ParseUuid(kDriveID), tree, false};
  const auto by = *tavix::tvorm::ParseUuid(kCallerID);
  auto id = replace ? env->svc->ReplaceChildren(ctx, ref, Entries(round), by) : env->svc->UpdateChildren(ctx, ref, Entries(round), by);
  if (!id) {
    state.SkipWithError(id.error().message().c_str());
    return false;
  }
  const std::string key = tavix::tvorm::ToString(*id);
  std::unique_lock lock(env->mu);
  env->cv.wait(lock, [&] { return env->ended.contains(key); });
  auto job = env->store->GetJob(ctx, *id);
  if (!job || job->status != acl::kStatusSucceeded) {
    state.SkipWithError(("job " + key + " ended " + (job ? std::string(job->status) : job.error().message())).c_str());
    return false;
  }
  return true;
}

void Job(benchmark::State& state, bool replace, bool final_pass) {
  const std::int64_t files = state.range(0);
  const std::string tree = Tree(replace ? "replace" : "update", files);
  static int round = 0;
  std::int64_t writes = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The second pass writes what the tree holds already.
    if (final_pass && !RunJob(state, replace, tree, round)) break;
    const std::int64_t before = env->store->writes;
    ResetPeak();
    state.ResumeTiming();
    if (!RunJob(state, replace, tree, round)) break;
    state.PauseTiming();
    writes += env->store->writes - before;
    peak = std::max(peak, PeakMiB());
    if (!final_pass) ++round;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * files);
  state.counters["db_writes"] = benchmark::Counter(static_cast<double>(writes), benchmark::Counter::kAvgIterations);
  state.counters["peak_rss_mb"] = peak;
}

void BM_UpdateJob(benchmark::State& state) { Job(state, false, false); }
void BM_UpdateJobFinal(benchmark::State& state) { Job(state, false, true); }
void BM_ReplaceJob(benchmark::State& state) { Job(state, true, false); }
void BM_ReplaceJobFinal(benchmark::State& state) { Job(state, true, true); }
BENCHMARK(BM_UpdateJob)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_UpdateJobFinal)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReplaceJob)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ReplaceJobFinal)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The tool's run on its own tree: the same top DACL, propagated by the tool.
bool RunTool(benchmark::State& state, const std::string& tree, int round) {
  auto ctx = Ctx();
  acl::smbcacls::Client tool({.creds_path = env->creds_path, .binary = "smbcacls"});
  ntacl::SecurityDescriptor sd = acl::DACLOnly(Entries(round));
  sd.control = 0x8504;
  auto st = tool.Set(ctx, {"127.0.0.1", kShare, "/" + tree}, sd, {[](acl::SetOptions& o) { o.propagate = true; }});
  if (!st) {
    state.SkipWithError(st.error().message().c_str());
    return false;
  }
  return true;
}

double ChildrenPeakMiB() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void Tool(benchmark::State& state, bool final_pass) {
  const std::int64_t files = state.range(0);
  const std::string tree = Tree("tool", files);
  static int round = 0;
  for (auto _ : state) {
    if (final_pass) {
      state.PauseTiming();
      if (!RunTool(state, tree, round)) break;
      state.ResumeTiming();
    }
    if (!RunTool(state, tree, round)) break;
    if (!final_pass) ++round;
  }
  state.SetItemsProcessed(state.iterations() * files);
  // The largest child so far: the tool's own process (runs of smaller trees come first).
  state.counters["peak_rss_mb"] = ChildrenPeakMiB();
}

void BM_SmbcaclsPropagate(benchmark::State& state) { Tool(state, false); }
void BM_SmbcaclsPropagateFinal(benchmark::State& state) { Tool(state, true); }
BENCHMARK(BM_SmbcaclsPropagate)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_SmbcaclsPropagateFinal)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

bool Setup() {
  const char* suite = std::getenv("TAVIX_ACL_SUITE");
  const char* conf = std::getenv("TAVIX_ACL_SMB_CONF");
  const char* root_pw = std::getenv("TAVIX_ACL_SMB_ROOT");
  if (suite == nullptr || conf == nullptr || root_pw == nullptr) {
    std::cerr << "acl_job_bench: run it through scripts/acl-smbd-suite\n";
    return false;
  }
  tavix::tvpath::SetHostRoot((fs::path(suite) / "host").string());
  env = new Env;
  env->creds = {.user = "root", .password = root_pw, .domain = "TAVSUITE"};
  env->creds_path = (fs::path(suite) / "bench.creds").string();
  std::ofstream(env->creds_path) << acl::cred::CredsFileText({"root", root_pw, "TAVSUITE"});
  ::chmod(env->creds_path.c_str(), 0600);

  const auto drive = *tavix::tvorm::ParseUuid(kDriveID);
  env->store = std::make_shared<CountingStore>();
  acl::fake::ManageDrive(*env->store, drive, kShare);
  env->store->drives[drive].storage_pool_id = "pool";
  env->store->drives[drive].type = tavix::model::kDriveTypeShared;
  env->store->users["eda"] = *tavix::tvorm::ParseUuid(kCallerID);
  auto accounts = std::make_shared<acl::fake::Accounts>();
  accounts->users["eda"] = 2001;
  auto mapper = std::make_shared<acl::fake::Mapper>();
  mapper->uid_to_sid[2001] = *ntacl::ParseSID(acl::fake::UserSID(0));
  mapper->sid_to_uid[acl::fake::UserSID(0)] = 2001;

  // The drive's data root as the service resolves it is the share's folder.
  {
    auto probe = acl::CoreService::New(acl::fake::Wire(env->store, std::make_shared<acl::fake::SMB>(), mapper, accounts,
                                                       std::make_shared<acl::fake::Shares>(),
                                                       std::make_shared<acl::fake::Groups>()));
    if (!probe) {
      std::cerr << "acl_job_bench: " << probe.error().message() << "\n";
      return false;
    }
    auto root = (*probe)->Drives().Resolve(pellix::Context::Background(), acl::Ref{drive, "", false});
    (*probe)->Stop();
    if (!root) {
      std::cerr << "acl_job_bench: resolve the drive: " << root.error().message() << "\n";
      return false;
    }
    env->root = root->fs_path;
  }
  for (std::int64_t files : {10000, 100000}) {
    MakeTree(env->root / Tree("update", files), files);
    MakeTree(env->root / Tree("replace", files), files);
    MakeTree(env->root / Tree("tool", files), files);
  }
  std::ofstream(fs::path(suite) / "shares.conf", std::ios::app)
      << "[" << kShare << "]\npath = " << env->root.string()
      << "\nread only = no\nvfs objects = acl_xattr\nmap acl inherit = yes\n";
  auto ctx = Ctx();
  if (auto r = pellix::process::RunCombined(ctx, {.name = "smbcontrol", .args = {"-s", conf, "smbd", "reload-config"}}); !r) {
    std::cerr << "smbcontrol: " << r.error().message() << "\n";
    return false;
  }
  const fs::path root = env->root;
  auto smb = std::make_shared<nativesmb::Client>(nativesmb::ClientOptions{
      .addr = "127.0.0.1:445",
      .creds = [] { return pellix::Result<nativesmb::ntlm::Credentials>(env->creds); },
      .data_root = [root](std::string_view) -> pellix::Result<std::string> { return root.string(); },
      .walk = [root](const acl::Target& t) { return acl::WalkSubtreeAt(root.string(), t.rel_path); }});
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    ready = smb->Get(ctx, {"127.0.0.1", kShare, "/"}).has_value();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) {
    std::cerr << "acl_job_bench: the share did not appear\n";
    return false;
  }
  auto made = acl::CoreService::New(acl::fake::Wire(env->store, smb, mapper, accounts, std::make_shared<acl::fake::Shares>(),
                                                    std::make_shared<acl::fake::Groups>()));
  if (!made) {
    std::cerr << "acl_job_bench: " << made.error().message() << "\n";
    return false;
  }
  env->svc = std::shared_ptr<acl::CoreService>(std::move(*made));
  env->svc->OnJobEvent([](const acl::JobEvent& e) {
    if (e.kind != acl::JobEvent::Kind::kTerminal) return;
    {
      std::lock_guard lock(env->mu);
      env->ended.insert(tavix::tvorm::ToString(e.job.id));
    }
    env->cv.notify_all();
  });
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!Setup()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  env->svc->Stop();
  return 0;
}
