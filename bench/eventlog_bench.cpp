// The event log against PostgreSQL (EVENTLOG_BENCH_DSN names a database the bench may
// fill; it creates and drops its own system_events there):
//   - reports per second end to end (Report, the queue, the batch writer) and the batch
//     insert of 100 rows alone, beside COPY of the same 100 rows into the same table;
//   - the first query page of 100 at one million rows, beside the plain indexed SELECT.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "activity_userAndDriveManagement.pb.h"
#include "internal/sysevent/query.h"
#include "internal/sysevent/service.h"

namespace {

using namespace tavix::sysevent;

std::shared_ptr<pellix::database::Service> Db() {
  static std::shared_ptr<pellix::database::Service> db = [] {
    const char* dsn = std::getenv("EVENTLOG_BENCH_DSN");
    if (dsn == nullptr) {
      std::fprintf(stderr, "EVENTLOG_BENCH_DSN is not set\n");
      std::exit(2);
    }
    auto svc = pellix::database::Open({.dsn = dsn, .max_open_conns = 4});
    if (!svc) {
      std::fprintf(stderr, "%s\n", svc.error().message().c_str());
      std::exit(2);
    }
    std::ifstream in(std::string(TAVIX_SOURCE_DIR) + "/migrations/000064_system_events.up.sql");
    std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto conn = (*svc)->Acquire(pellix::Context::Background());
    (void)conn->ExecScript("DROP TABLE IF EXISTS system_events");
    if (auto st = conn->ExecScript(sql); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      std::exit(2);
    }
    return *svc;
  }();
  return db;
}

void Truncate() { (void)Db()->Query(pellix::Context::Background(), "TRUNCATE system_events"); }

pb::UserAddedV1 Event(int i) {
  pb::UserAddedV1 m;
  m.mutable_data()->set_admin("Mona Manager");
  m.mutable_data()->set_user(fmt::format("user {}", i));
  m.mutable_panel_data()->mutable_performedby()->set_id("7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6");
  m.mutable_panel_data()->mutable_targetuser()->set_id("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
  return m;
}

std::vector<SystemEventRecord> Rows(int n) {
  std::vector<SystemEventRecord> rows;
  for (int i = 0; i < n; ++i) {
    auto m = Event(i);
    rows.push_back({.created_at = std::chrono::system_clock::now(), .event_type = 2, .event_name = "UserAddedV1",
                    .severity = 1, .data = m.data().SerializeAsString(), .panel_data = m.panel_data().SerializeAsString()});
  }
  return rows;
}

void BM_ReportEndToEnd(benchmark::State& state) {
  (void)GetAllEventDefinitions();
  Truncate();
  Service svc(Options{.db = Db()});
  svc.Init();
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  std::thread writer([&svc, ctx = ctx] { svc.Start(ctx); });
  const auto m = Event(1);
  std::uint64_t n = 0;
  for (auto _ : state) {
    svc.Report(&m);
    ++n;
  }
  while (svc.GetCounters().rows_written + svc.GetCounters().dropped_queue_full < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  writer.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["dropped"] = static_cast<double>(svc.GetCounters().dropped_queue_full);
}
BENCHMARK(BM_ReportEndToEnd)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BatchInsert100(benchmark::State& state) {
  Truncate();
  Service svc(Options{.db = Db()});
  for (auto _ : state) {
    auto rows = Rows(100);
    if (auto st = svc.InsertLogs(pellix::Context::Background(), rows); !st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_BatchInsert100)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::string Hex(const std::string& s) {
  std::string out = "\\\\x";
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

void BM_Copy100(benchmark::State& state) {
  Truncate();
  // The server reads the file: it must be readable by the server's user.
  const std::string path = fmt::format("/tmp/eventlog-bench-{}.tsv", ::getpid());
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(path);
      for (const auto& r : Rows(100)) {
        out << fmt::format("{:%Y-%m-%d %H:%M:%S}+00\t2\tUserAddedV1\t1\t{}\t{}\n",
                           std::chrono::floor<std::chrono::seconds>(r.created_at), Hex(*r.data), Hex(*r.panel_data));
      }
    }
    state.ResumeTiming();
    auto res = Db()->Query(pellix::Context::Background(),
                           "COPY system_events (created_at, event_type, event_name, severity, data, panel_data) FROM '" + path + "'");
    if (!res) state.SkipWithError(res.error().message().c_str());
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Copy100)->UseRealTime()->Unit(benchmark::kMicrosecond);

void SeedMillion() {
  static bool done = [] {
    Truncate();
    const std::string data = Event(1).data().SerializeAsString();
    const auto* bytes = reinterpret_cast<const std::byte*>(data.data());
    auto res = Db()->Query(pellix::Context::Background(),
                           "INSERT INTO system_events (created_at, event_type, event_name, severity, data, panel_data) "
                           "SELECT now() - g * interval '1 second', 2, 'UserAddedV1', 1, $1::bytea, $2::bytea "
                           "FROM generate_series(1, 1000000) g",
                           pellix::database::Bytes(bytes, bytes + data.size()), nullptr);
    (void)Db()->Query(pellix::Context::Background(), "ANALYZE system_events");
    return static_cast<bool>(res);
  }();
  (void)done;
}

void BM_FirstPageAtAMillion(benchmark::State& state) {
  SeedMillion();
  for (auto _ : state) {
    auto got = LogQuery(Db(), nullptr).WithLimit(100).Execute();
    if (!got || got->size() != 100) state.SkipWithError("query failed");
  }
}
BENCHMARK(BM_FirstPageAtAMillion)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlainSelect100AtAMillion(benchmark::State& state) {
  SeedMillion();
  for (auto _ : state) {
    auto got = Db()->Query(pellix::Context::Background(),
                           "SELECT id, created_at, event_name, severity, data, panel_data FROM system_events "
                           "WHERE created_at < now() ORDER BY created_at DESC, id DESC LIMIT 100");
    if (!got || got->size() != 100) state.SkipWithError("select failed");
  }
}
BENCHMARK(BM_PlainSelect100AtAMillion)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
