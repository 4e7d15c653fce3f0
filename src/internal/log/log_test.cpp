#include "internal/log/log.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tavix::log {
namespace {

namespace fs = std::filesystem;

std::chrono::system_clock::time_point Fixed() {
  return std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(8) + std::chrono::milliseconds(250);
}

TEST(StructuredLogger, JSONLinesWithRequestIDAndFieldMap) {
  char tmpl[] = "/tmp/slog.XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  pellix::logger::SetClockForTesting(Fixed);
  auto f = NewStructuredLogger({"info", dir.string(), 0, 0, 0});
  auto log = f->Logger("shttp", {WithFieldMap({{"msg", "path"}})});
  EXPECT_EQ(f->Logger("shttp"), log);  // later options do not count
  pellix::Context ctx = pellix::WithValue(pellix::Context::Background(), kRequestIDKey, "0a1b2c3d");
  log->Info(&ctx, "/api/x?a=1", {{"status", 200}, {"method", "GET"}, {"path", "clash"}});
  log->Info(nullptr, "/api/y", {});
  log->Log(pellix::logger::Level::kDebug, nullptr, "hidden", {});
  pellix::logger::SetClockForTesting(nullptr);

  std::ifstream in(dir / "shttp.log");
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_FALSE(std::getline(in, third));
  EXPECT_EQ(first,
            R"({"fields.path":"clash","level":"info","method":"GET","path":"/api/x?a=1","requestID":"0a1b2c3d","status":200,)"
            R"("time":"2026-03-01T08:00:00.25Z","topic":"shttp"})");
  auto v = boost::json::parse(second);
  EXPECT_FALSE(v.as_object().contains("requestID"));
  EXPECT_FALSE(v.as_object().contains("msg"));
  fs::remove_all(dir);
}

TEST(StructuredLogger, UnknownLevelWritesOnlyPanic) {
  auto out = std::make_shared<pellix::logger::MemoryWriter>();
  StructuredLogger l({.level = "warning"}, out, "shttp");
  l.Info(nullptr, "x", {});
  l.Log(pellix::logger::Level::kError, nullptr, "y", {});
  EXPECT_TRUE(out->Lines().empty());
}

}  // namespace
}  // namespace tavix::log
