// The merged system log against PostgreSQL (SYSLOG_BENCH_DSN names a database the bench
// may fill; it drops and creates the event log's tables and the older log's there): the
// first page of 100 over 1,000,000 events and 100,000 older rows, side by side with each
// store's own query for the same page run alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "activity_userAndDriveManagement.pb.h"
#include "internal/api/systemapi/syslogs.h"
#include "internal/sysevent/query.h"
#include "internal/sysevent/registry.h"
#include "internal/sysevent/syslog.h"

namespace {

namespace sys = tavix::api::systemapi;
namespace ev = tavix::sysevent;

// TAVIX_SOURCE_DIR is set at compile time, so the bench reads the migrations from the source tree
// it was built from and can't run without that tree.
std::string Read(const std::string& rel) {
  std::ifstream in(std::string(TAVIX_SOURCE_DIR) + "/migrations/" + rel);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// std::byte takes no implicit conversion from char, hence the cast for each element. The length
// comes from size(), so zero bytes inside a serialized message are kept.
pellix::database::Bytes ToBytes(const std::string& s) {
  pellix::database::Bytes b(s.size());
  std::transform(s.begin(), s.end(), b.begin(), [](char c) { return static_cast<std::byte>(c); });
  return b;
}

// Used while the database is set up, where there is no benchmark::State to report an error on; it
// ends the whole program with status 2.
void Exit(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(2);
}

std::shared_ptr<pellix::database::Service> Db() {
  // A function-local static: the tables are dropped and filled on the first call only. The library
  // may call a benchmark function several times while it settles on an iteration count, and all
  // three benchmarks share this data. Each calls Db() before its timed loop, so the fill is never
  // measured.
  static std::shared_ptr<pellix::database::Service> db = [] {
    const char* dsn = std::getenv("SYSLOG_BENCH_DSN");
    if (dsn == nullptr) Exit("SYSLOG_BENCH_DSN is not set");
    auto svc = pellix::database::Open({.dsn = dsn, .max_open_conns = 4});
    if (!svc) Exit(svc.error().message());
    auto conn = (*svc)->Acquire(pellix::Context::Background());
    if (!conn) Exit(conn.error().message());
    (void)conn->ExecScript("DROP TABLE IF EXISTS system_events, sys_logs, sys_log_templates, sys_log_keywords, ongoing_alerts");
    // In the order of their numbers, since a later migration may build on tables an earlier one
    // made.
    for (const char* m : {"000021_sys_logs.up.sql", "000060_sys_log_trigram.up.sql", "000064_system_events.up.sql"}) {
      if (auto st = conn->ExecScript(Read(m)); !st) Exit(st.error().message());
    }
    // One event a second back from now, and an older row every ten seconds among them.
    ev::pb::UserAddedV1 m;
    m.mutable_data()->set_admin("Mona Manager");
    m.mutable_data()->set_user("user");
    m.mutable_panel_data()->mutable_performedby()->set_id("7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6");
    std::vector<pellix::database::Param> params;
    // Serialized once and bound as $1 and $2, so every event row carries the same two payloads.
    params.emplace_back(ToBytes(m.data().SerializeAsString()));
    params.emplace_back(ToBytes(m.panel_data().SerializeAsString()));
    if (auto st = conn->Exec("INSERT INTO system_events (created_at, event_type, event_name, severity, data, panel_data) "
                             "SELECT now() - i * interval '1 second', 2, 'UserAddedV1', 1, $1::bytea, $2::bytea "
                             "FROM generate_series(1, 1000000) AS i",
                             params);
        !st) {
      Exit(st.error().message());
    }
    // Older rows lie at 15 s, 25 s, ... up to 1,000,005 s back, over nearly the same span as the
    // events. With ten events to each older row, a newest-first page of 100 holds about nine older
    // rows, so the merge has to draw on both stores. ANALYZE comes last, so that the planner has
    // statistics for the filled tables.
    if (auto st = conn->ExecScript(
            "INSERT INTO sys_logs (id, category, event, template_revision, message, created_at) "
            "SELECT gen_random_uuid(), 'activity', jsonb_build_object('type', 'userAdded', 'data', "
            "jsonb_build_object('user', jsonb_build_object('text', 'user ' || i))), 1, 'added user ' || i, "
            "now() - (i * 10 + 5) * interval '1 second' FROM generate_series(1, 100000) AS i; "
            "ANALYZE system_events; ANALYZE sys_logs");
        !st) {
      Exit(st.error().message());
    }
    return *svc;
  }();
  return db;
}

void BM_MergedPage(benchmark::State& state) {
  (void)ev::GetAllEventDefinitions();
  // Both stores sit on the one database service, and the loggers discard their output.
  const sys::SystemLogStores stores{.db = Db(), .legacy = ev::NewLogCenter(Db(), pellix::logger::Discard()),
                                    .log = pellix::logger::Discard()};
  for (auto _ : state) {
    auto page = sys::QuerySystemLogs(pellix::Context::Background(), stores, {.limit = 100});
    // A short page is reported as an error, so that a failed query doesn't pass for a fast one.
    if (page.logs.size() != 100) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_MergedPage)->Unit(benchmark::kMillisecond);

void BM_EventLogAlone(benchmark::State& state) {
  (void)ev::GetAllEventDefinitions();
  auto db = Db();
  for (auto _ : state) {
    // Built anew in each iteration, so its construction is part of the measured time.
    ev::LogQuery q(db, pellix::logger::Discard());
    // 101 is one row past the page of 100, enough to tell whether another page follows.
    auto got = q.WithContext(pellix::Context::Background()).WithFetchLimit(101).Execute();
    if (!got || got->size() != 101) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_EventLogAlone)->Unit(benchmark::kMillisecond);

void BM_OlderLogAlone(benchmark::State& state) {
  auto legacy = ev::NewLogCenter(Db(), pellix::logger::Discard());
  for (auto _ : state) {
    // The same 101 rows as in BM_EventLogAlone, to keep the two figures comparable.
    auto got = legacy->QuerySysLogs(pellix::Context::Background(), {ev::WithPagination(0, 101)});
    if (!got || got->first.size() != 101) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_OlderLogAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
