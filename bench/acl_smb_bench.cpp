// Descriptors over SMB: one read per item on one kept SMB2 session against the stack's SMB
// client library reading the descriptor attribute ("system.nt_sec_desc.*") per item on one
// library context, and against one run of Samba's ACL tool per item (smbcacls --numeric);
// and a DACL propagated over 10,000 files
// (100 folders of 100) on one session against the tool's --propagate-inheritance on an
// identical tree. Runs with the server of scripts/acl-smbd-suite, as root:
//
//   scripts/acl-smbd-suite build/release/bin/acl_smb_bench
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <libsmbclient.h>

#include "internal/acl/cred/cred.h"
#include "internal/acl/nativesmb/nativesmb.h"
#include "internal/acl/smbcacls/smbcacls.h"
#include "internal/acl/subtree.h"
#include "pellix/process/process.h"

namespace {

namespace fs = std::filesystem;
namespace acl = tavix::acl;
namespace ntacl = tavix::acl::ntacl;
namespace nativesmb = tavix::acl::nativesmb;

constexpr int kReadItems = 200;
constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr std::uint8_t kOICI = ntacl::kObjectInherit | ntacl::kContainerInherit;

struct Env {
  fs::path share;  // the local folder of the share "bench"
  std::string creds_path;
  nativesmb::ntlm::Credentials creds;
};
Env* env = nullptr;

pellix::Context Ctx() { return pellix::WithTimeout(pellix::Context::Background(), std::chrono::minutes(30)).first; }

nativesmb::Client Smb() {
  const fs::path root = env->share;
  return nativesmb::Client({.addr = "127.0.0.1:445",
                            .creds = [] { return pellix::Result<nativesmb::ntlm::Credentials>(env->creds); },
                            .data_root = [root](std::string_view) -> pellix::Result<std::string> { return root.string(); },
                            .walk = [root](const acl::Target& t) { return acl::WalkSubtreeAt(root.string(), t.rel_path); }});
}
acl::smbcacls::Client Tool() { return acl::smbcacls::Client({.creds_path = env->creds_path, .binary = "smbcacls"}); }
acl::Target T(const std::string& rel) { return {"127.0.0.1", "bench", rel}; }

// A session of the client, or null after the state was told why.
std::unique_ptr<acl::Session> Open(benchmark::State& state, nativesmb::Client& smb, const pellix::Context& ctx) {
  auto session = smb.WithSession(ctx);
  if (!session) {
    state.SkipWithError(session.error().message().c_str());
    return nullptr;
  }
  return std::move(*session);
}

void BM_ReadOneSession(benchmark::State& state) {
  auto smb = Smb();
  auto ctx = Ctx();
  auto session = Open(state, smb, ctx);
  if (!session) return;
  int i = 0;
  for (auto _ : state) {
    auto sd = session->Get(ctx, T("/r/f" + std::to_string(i++ % kReadItems)));
    if (!sd) state.SkipWithError(sd.error().message().c_str());
    benchmark::DoNotOptimize(sd);
  }
  (void)session->Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadOneSession)->Unit(benchmark::kMicrosecond);

// The library's credentials callback: the bench's login, copied into its buffers.
void LibraryAuth(SMBCCTX*, const char*, const char*, char* wg, int wglen, char* user, int userlen, char* pw,
                 int pwlen) {
  auto put = [](char* dst, int len, const std::string& v) {
    if (len <= 0) return;
    const auto n = std::min(v.size(), static_cast<std::size_t>(len - 1));
    v.copy(dst, n);
    dst[n] = '\0';
  };
  put(wg, wglen, env->creds.domain);
  put(user, userlen, env->creds.user);
  put(pw, pwlen, env->creds.password);
}

// One library context kept for the whole run: it keeps its connection to the server, so
// each item costs one attribute read, as our kept session does.
void BM_ReadLibraryPerItem(benchmark::State& state) {
  SMBCCTX* lib = smbc_new_context();
  if (lib == nullptr) {
    state.SkipWithError("smbc_new_context failed");
    return;
  }
  smbc_setDebug(lib, 0);
  smbc_setFunctionAuthDataWithContext(lib, LibraryAuth);
  smbc_setOptionNoAutoAnonymousLogin(lib, true);
  if (smbc_init_context(lib) == nullptr) {
    smbc_free_context(lib, 1);
    state.SkipWithError("smbc_init_context failed");
    return;
  }
  smbc_getxattr_fn getxattr = smbc_getFunctionGetxattr(lib);
  std::string text(64 << 10, '\0');
  int i = 0;
  for (auto _ : state) {
    const std::string url = "smb://127.0.0.1/bench/r/f" + std::to_string(i++ % kReadItems);
    if (getxattr(lib, url.c_str(), "system.nt_sec_desc.*", text.data(), text.size()) < 0) {
      state.SkipWithError(("getxattr " + url + ": " + std::strerror(errno)).c_str());
      break;
    }
    benchmark::DoNotOptimize(text.data());
  }
  // The attribute's text opens with the descriptor's revision; anything else was no read.
  if (!text.starts_with("REVISION:")) state.SkipWithError("getxattr gave no descriptor text");
  smbc_free_context(lib, 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadLibraryPerItem)->Unit(benchmark::kMicrosecond);

void BM_ReadToolPerItem(benchmark::State& state) {
  auto tool = Tool();
  auto ctx = Ctx();
  int i = 0;
  for (auto _ : state) {
    auto sd = tool.Get(ctx, T("/r/f" + std::to_string(i++ % kReadItems)));
    if (!sd) state.SkipWithError(sd.error().message().c_str());
    benchmark::DoNotOptimize(sd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadToolPerItem)->Unit(benchmark::kMillisecond)->Iterations(100);

// The DACL written on the top of a propagation; `round` makes each run change every file.
ntacl::SecurityDescriptor TopSD(const ntacl::SecurityDescriptor& current, int round) {
  ntacl::SecurityDescriptor sd = current;
  sd.control = 0x8504;
  sd.dacl.aces = {{.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = ntacl::kMaskFull, .sid = current.owner},
                  {.type = ntacl::kAccessAllowed, .flags = kOICI, .mask = round % 2 ? ntacl::kMaskRead : 0x1301bf,
                   .sid = *ntacl::ParseSID("S-1-5-32-545")}};
  return sd;
}

void BM_PropagateOneSession(benchmark::State& state) {
  auto smb = Smb();
  auto ctx = Ctx();
  auto session = Open(state, smb, ctx);
  if (!session) return;
  int round = 0;
  for (auto _ : state) {
    auto cur = session->Get(ctx, T("/p-ours"));
    if (!cur) {
      state.SkipWithError(cur.error().message().c_str());
      break;
    }
    auto st = session->Set(ctx, T("/p-ours"), TopSD(*cur, round++), {[](acl::SetOptions& o) { o.propagate = true; }});
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  (void)session->Close();
  state.counters["files"] = kFolders * kFilesPerFolder;
}
BENCHMARK(BM_PropagateOneSession)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PropagateTool(benchmark::State& state) {
  auto tool = Tool();
  auto smb = Smb();
  auto ctx = Ctx();
  int round = 0;
  for (auto _ : state) {
    auto cur = smb.Get(ctx, T("/p-tool"));
    if (!cur) {
      state.SkipWithError(cur.error().message().c_str());
      break;
    }
    auto st = tool.Set(ctx, T("/p-tool"), TopSD(*cur, round++), {[](acl::SetOptions& o) { o.propagate = true; }});
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.counters["files"] = kFolders * kFilesPerFolder;
}
BENCHMARK(BM_PropagateTool)->Unit(benchmark::kMillisecond)->Iterations(3);

void MakeTree(const fs::path& top) {
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = top / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << "x";
  }
}

bool Setup() {
  const char* suite = std::getenv("TAVIX_ACL_SUITE");
  const char* conf = std::getenv("TAVIX_ACL_SMB_CONF");
  const char* root_pw = std::getenv("TAVIX_ACL_SMB_ROOT");
  if (suite == nullptr || conf == nullptr || root_pw == nullptr) {
    std::cerr << "acl_smb_bench: run it through scripts/acl-smbd-suite\n";
    return false;
  }
  env = new Env{.share = fs::path(suite) / "bench-share"};
  fs::create_directories(env->share / "r");
  for (int i = 0; i < kReadItems; ++i) std::ofstream(env->share / "r" / ("f" + std::to_string(i))) << i;
  MakeTree(env->share / "p-ours");
  MakeTree(env->share / "p-tool");
  std::ofstream(fs::path(suite) / "shares.conf", std::ios::app)
      << "[bench]\npath = " << env->share.string() << "\nread only = no\nvfs objects = acl_xattr\nmap acl inherit = yes\n";
  auto ctx = Ctx();
  if (auto r = pellix::process::RunCombined(ctx, {.name = "smbcontrol", .args = {"-s", conf, "smbd", "reload-config"}}); !r) {
    std::cerr << "smbcontrol: " << r.error().message() << "\n";
    return false;
  }
  env->creds = {.user = "root", .password = root_pw, .domain = "TAVSUITE"};
  env->creds_path = (fs::path(suite) / "bench.creds").string();
  std::ofstream(env->creds_path) << tavix::acl::cred::CredsFileText({"root", root_pw, "TAVSUITE"});
  ::chmod(env->creds_path.c_str(), 0600);
  // The share is there once the server has reloaded its configuration.
  auto smb = Smb();
  for (int i = 0; i < 100; ++i) {
    if (smb.Get(ctx, T("/r/f0"))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cerr << "acl_smb_bench: the share did not appear\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (!Setup()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
