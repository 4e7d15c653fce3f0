// Audit records a second through the SMB audit listener's pipeline (decoding, the
// session's handler, the event buffer and its drain into the file-activity reporter)
// against decoding the same lines alone. One SMB server process writes edits of 1,000
// files in turn; the reporter only counts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/smbaudit/record.h"
#include "internal/smbaudit/service.h"

namespace {

using namespace tavix::smbaudit;

// Each kind of report adds one to the same total. The counter is atomic because reports can arrive
// on a thread other than the one that feeds the lines.
class Counting final : public FileActivityClient {
 public:
  std::atomic<std::int64_t> n{0};
  void ReportUpload(const std::string&, const std::string&) override { ++n; }
  void ReportCreate(const std::string&, const std::string&) override { ++n; }
  void ReportEdit(const std::string&, const std::string&) override { ++n; }
  void ReportMove(const std::string&, const std::string&, const std::string&) override { ++n; }
  void ReportPermanentDelete(const std::string&, const std::string&, bool) override { ++n; }
  void ReportOwnershipChanged(const std::string&, const std::string&, const std::string&) override { ++n; }
  void ReportPermissionUpdated(const std::string&, const std::string&) override { ++n; }
  void ReportPermissionUpdateFailed(const std::string&, const std::string&) override { ++n; }
};

// Both lookups succeed with the same fixed user whatever they are asked, so no real directory
// lookup enters the measurement.
class OneUser final : public UserDirectory {
 public:
  pellix::Result<SambaUser> FetchSambaUser(const std::string&) override {
    return SambaUser{"6f1c1a52-7c1e-4c59-9d0c-2d0f5b1e0a11", "Alice Liddell"};
  }
  pellix::Result<SambaUser> LookupUserByUID(const std::string&) override { return FetchSambaUser(""); }
};

// Doubled braces are fmt's escape for literal ones; only the file number varies, so i = 42 yields
// a line for file-42.txt. Time, process id, user and client stay the same, which keeps all lines
// in one session.
std::vector<std::string> Lines() {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    out.push_back(fmt::format(
        R"({{"ts":1700000000,"kind":"full_audit","pid":4711,"msg":"alice|10.0.0.5|laptop|create_file|ok|0x1|file|overwrite|/volume/p1/.srv/.tavix-drive/team/.data/docs/file-{}.txt"}})",
        i));
  }
  return out;
}

void BM_DecodeOnly(benchmark::State& state) {
  const auto lines = Lines();
  std::size_t i = 0;
  for (auto _ : state) {
    // The index wraps, so iteration 1,000 decodes the line of file-0 again.
    const auto& line = lines[i++ % lines.size()];
    auto env = DecodeEnvelope(line);
    auto event = ParseSmbdAuditMsg(env->ts, env->pid, env->msg);
    benchmark::DoNotOptimize(event);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly);

void BM_Pipeline(benchmark::State& state) {
  const auto lines = Lines();
  // The process id in the folder name keeps two runs at the same time from sharing a socket path.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("smbaudit-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto counting = std::make_shared<Counting>();
  Service svc({.socket = (dir / "audit.sock").string(), .users = std::make_shared<OneUser>(), .activities = counting});
  svc.Start();
  std::size_t i = 0;
  // Lines go straight into ProcessLine, so the cost of socket transport stays out of the time.
  for (auto _ : state) svc.ProcessLine(lines[i++ % lines.size()]);
  // Stopping lies outside the timed loop, and the total is read only after it.
  svc.Stop();
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
  state.counters["reported"] = static_cast<double>(counting->n.load());
}
BENCHMARK(BM_Pipeline);

}  // namespace

BENCHMARK_MAIN();
