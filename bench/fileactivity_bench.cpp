// The file-activity log against PostgreSQL (FILEACTIVITY_BENCH_DSN names a database the
// bench may fill; it creates and drops its own file_activities there):
//   - the writer's insert rate (1000 queued records written in batches of 200) beside
//     COPY of the same 1000 rows into the same table;
//   - both listings (an item's history, the system log's first page) on a table at the
//     5,000,000-row cap, beside a primary-key range read of as many rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>

#include "internal/fileactivity/service.h"

namespace {

namespace fa = tavix::fileactivity;

constexpr const char* kDrive = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
constexpr const char* kUser = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a";

std::shared_ptr<pellix::database::Service> Db() {
  static std::shared_ptr<pellix::database::Service> db = [] {
    const char* dsn = std::getenv("FILEACTIVITY_BENCH_DSN");
    if (dsn == nullptr) {
      std::fprintf(stderr, "FILEACTIVITY_BENCH_DSN is not set\n");
      std::exit(2);
    }
    auto svc = pellix::database::Open({.dsn = dsn, .max_open_conns = 4});
    if (!svc) {
      std::fprintf(stderr, "%s\n", svc.error().message().c_str());
      std::exit(2);
    }
    std::ifstream in(std::string(TAVIX_SOURCE_DIR) + "/migrations/000066_file_activities.up.sql");
    std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto conn = (*svc)->Acquire(pellix::Context::Background());
    (void)conn->ExecScript("DROP TABLE IF EXISTS file_activities");
    if (auto st = conn->ExecScript(sql); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      std::exit(2);
    }
    return *svc;
  }();
  return db;
}

void Truncate() { (void)Db()->Query(pellix::Context::Background(), "TRUNCATE file_activities"); }

fa::FileActivity Record(int i) {
  fa::FileActivity a;
  a.CreatedAt = std::chrono::system_clock::now();
  a.UserID = kUser;
  a.action = fa::ACTION_CREATE;
  a.SubAction = fa::Create_Action_UPLOAD;
  a.IsSharedDrive = true;
  a.DriveID = kDrive;
  a.root_type = fa::ROOT_TYPE_DATA;
  a.Path = fmt::format("/docs/upload-{}.pdf", i);
  a.Ino = 1000 + static_cast<std::uint64_t>(i);
  a.DirIno = 7;
  a.source = fa::SOURCE_WEB;
  return a;
}

void BM_Writer1000(benchmark::State& state) {
  Truncate();
  for (auto _ : state) {
    auto svc = fa::Service::New({.db = Db()});
    for (int i = 0; i < 1000; ++i) svc->Enqueue(Record(i));
    svc->Stop();  // drains the queue in batches of 200
    if (svc->GetCounters().inserted_rows != 1000) state.SkipWithError("rows lost");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Writer1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Copy1000(benchmark::State& state) {
  Truncate();
  const std::string path = fmt::format("/tmp/fileactivity-bench-{}.tsv", ::getpid());
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::ofstream out(path);
      for (int i = 0; i < 1000; ++i) {
        const auto a = Record(i);
        out << fmt::format("now\t{}\t1\t1\tt\t{}\t1\t{}\tf\t{}\t7\t\\\\x\t1\n", kUser, kDrive, a.Path, a.Ino);
      }
    }
    state.ResumeTiming();
    auto res = Db()->Query(pellix::Context::Background(),
                           "COPY file_activities (created_at, user_id, action, sub_action, is_shared_drive, drive_id, "
                           "root_type, path, is_dir, ino, dir_ino, data, source) FROM '" + path + "'");
    if (!res) state.SkipWithError(res.error().message().c_str());
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Copy1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Five million rows over 50 drives, each row its own item, one folder per 100 rows.
void SeedCap() {
  static bool done = [] {
    Truncate();
    auto res = Db()->Query(pellix::Context::Background(),
                           "INSERT INTO file_activities (created_at, user_id, action, is_shared_drive, drive_id, path, "
                           "ino, dir_ino, source) SELECT now() - g * interval '1 second', $1::uuid, 1, true, "
                           "md5((g % 50)::text)::uuid, '/f' || g, g, g / 100, 1 FROM generate_series(1, 5000000) g",
                           std::string(kUser));
    (void)Db()->Query(pellix::Context::Background(), "ANALYZE file_activities");
    return static_cast<bool>(res);
  }();
  (void)done;
}

std::shared_ptr<fa::Service> Reader() {
  static auto svc = fa::Service::New({.db = Db()});
  return svc;
}

void BM_ItemHistoryAtTheCap(benchmark::State& state) {
  SeedCap();
  const std::string drive = std::string(Db()->QueryRow(pellix::Context::Background(), "SELECT md5('17')::uuid::text")
                                            .value()
                                            .value()[0]
                                            .Text());
  for (auto _ : state) {
    // The folder of inode 4000 on drive md5('17'): its own row and its children's.
    auto got = Reader()->ListActivitiesForFile({.DriveID = drive, .IsDir = true, .Ino = 4000});
    if (!got) state.SkipWithError(got.error().message().c_str());
  }
}
BENCHMARK(BM_ItemHistoryAtTheCap)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SysLogFirstPageAtTheCap(benchmark::State& state) {
  SeedCap();
  for (auto _ : state) {
    auto got = Reader()->ListActivitiesForSysLog(pellix::Context::Background(), {});
    if (!got || got->size() != 100) state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_SysLogFirstPageAtTheCap)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PrimaryKeyRange100AtTheCap(benchmark::State& state) {
  SeedCap();
  for (auto _ : state) {
    auto got = Db()->Query(pellix::Context::Background(),
                           "SELECT id, created_at, user_id::text, action, sub_action, is_shared_drive, drive_id::text, "
                           "root_type, path, is_dir, ino, dir_ino, data, source, previous_root_type, previous_path, "
                           "previous_dir_ino FROM file_activities WHERE id > 2500000 ORDER BY id LIMIT 100");
    if (!got || got->size() != 100) state.SkipWithError("select failed");
  }
}
BENCHMARK(BM_PrimaryKeyRange100AtTheCap)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
