// Route lookup in the framework's router over the full legacy table, registered as the
// internal server registers it (one "/api" sub-router per row), with the daemon's router
// mounted behind it under "/api": the first row, the last row, a 3 KiB in-drive path
// that reaches a catch-all row, and a path that only the mounted router takes.
#include <benchmark/benchmark.h>

#include "internal/api/routes/routes.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"

namespace {

namespace router = pellix::http::router;
using pellix::http::Request;

std::shared_ptr<router::H> FullTable() {
  auto r = router::New("");
  for (const auto& row : tavix::api::routes::LegacyRows()) {
    auto sub = r->SubRouter(row.is_public ? "/public/api" : "/api");
    auto h = [](router::Context& c) { c.Ok(); };
    std::string path = tavix::api::routes::LegacyPath(row);
    if (row.method == "GET") sub->GET(path, h);
    if (row.method == "POST") sub->POST(path, h);
    if (row.method == "PUT") sub->PUT(path, h);
    if (row.method == "PATCH") sub->PATCH(path, h);
    if (row.method == "DELETE") sub->DELETE(path, h);
    if (row.method == "HEAD") sub->HEAD(path, h);
  }
  r->PrefixAny("/api", [](pellix::http::ResponseWriter& w, Request&) { w.WriteHeader(404); });
  return r;
}

void Lookup(benchmark::State& state, std::string method, std::string target) {
  auto r = FullTable();
  auto mux = r->Router();
  Request req = pellix::http::httptest::NewRequest(method, target);
  for (auto _ : state) {
    bool mismatch = false;
    auto h = mux->Match(req, &mismatch);
    benchmark::DoNotOptimize(h);
    if (!h) state.SkipWithError("no route");
  }
}

std::string LongPath() {
  std::string p = "/api/v1/files/";
  while (p.size() < 3 * 1024) p += "folder/";
  return p + "file.txt";
}

BENCHMARK_CAPTURE(Lookup, FirstRow, "GET", "/public/api/v1/health");
BENCHMARK_CAPTURE(Lookup, LastRow, "POST", "/api/v1/storage/drives/restore");
BENCHMARK_CAPTURE(Lookup, UUIDRow, "POST",
                  "/api/v1/encryption/migration/snapshots/mydrive/0b5d1c7e-2f4a-4c1b-9d3e-5f6a7b8c9d0e/time-estimation");
BENCHMARK_CAPTURE(Lookup, CatchAll3KiB, "GET", LongPath());
BENCHMARK_CAPTURE(Lookup, MountedRouter, "GET", "/api/v2/drives/7/files/x/children");

}  // namespace

BENCHMARK_MAIN();
