/*
 * Checks the structured logger's lines, byte for byte, against what Boost.JSON writes for the same
 * data. ReferenceLine builds the expected line slowly and plainly, and the tests feed the same
 * fields to it and to a StructuredLogger. The first test goes through the factory to a real file;
 * the others collect lines in a MemoryWriter. A test that compares times installs a clock with
 * SetClockForTesting before logging and passes nullptr once its lines are logged.
 */
#include "internal/log/log.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "pellix/testing/timezone.h"

namespace tavix::log {
namespace {

namespace fs = std::filesystem;

// In nanoseconds the quarter second is 250000000, so expected times end in ".25Z" and show the
// trailing zeros being dropped.
std::chrono::system_clock::time_point Fixed() {
  return std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(8) + std::chrono::milliseconds(250);
}

TEST(StructuredLogger, JSONLinesWithRequestIDAndFieldMap) {
  pellix::testing::ZoneFor zone("America/New_York");  // line times are UTC whatever the zone
  char tmpl[] = "/tmp/slog.XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  pellix::logger::SetClockForTesting(Fixed);
  auto f = NewStructuredLogger({"info", dir.string(), 0, 0, 0});
  // With "msg" renamed to "path", the message and the "path" field logged below want the same key;
  // the field must move to "fields.path".
  auto log = f->Logger("shttp", {WithFieldMap({{"msg", "path"}})});
  EXPECT_EQ(f->Logger("shttp"), log);  // later options do not count
  pellix::Context ctx = pellix::WithValue(pellix::Context::Background(), kRequestIDKey, "0a1b2c3d");
  log->Info(&ctx, "/api/x?a=1", {{"status", 200}, {"method", "GET"}, {"path", "clash"}});
  log->Info(nullptr, "/api/y", {});
  log->Log(pellix::logger::Level::kDebug, nullptr, "hidden", {});
  pellix::logger::SetClockForTesting(nullptr);
  // Lines may reach the file up to kLinger after they are logged, so reading without this flush
  // could find the file short.
  log->Flush();

  std::ifstream in(dir / "shttp.log");
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_FALSE(std::getline(in, third));
  // Keys come out sorted, not in the order the call gave them.
  EXPECT_EQ(first,
            R"({"fields.path":"clash","level":"info","method":"GET","path":"/api/x?a=1","requestID":"0a1b2c3d","status":200,)"
            R"("time":"2026-03-01T08:00:00.25Z","topic":"shttp"})");
  auto v = boost::json::parse(second);
  EXPECT_FALSE(v.as_object().contains("requestID"));
  EXPECT_FALSE(v.as_object().contains("msg"));
  fs::remove_all(dir);
}

// The line as a sorted map of JSON values serialized as one object writes it: what
// the logger's own line builder must reproduce byte for byte.
std::string ReferenceLine(const Config& c, std::string_view topic, const pellix::Context* ctx, std::string_view message,
                          const boost::json::object& fields, std::chrono::system_clock::time_point now,
                          std::string_view level = "info") {
  auto key = [&](const std::string& k) {
    auto it = c.field_map.find(k);
    return it == c.field_map.end() ? k : it->second;
  };
  const std::string time_key = key("time"), msg_key = key("msg"), level_key = key("level");
  std::map<std::string, boost::json::value> line;
  for (const auto& [k, v] : fields) {
    std::string name(k);
    // A field may not take a standard key's place. With "time" renamed to "at", a field "at" of 1
    // becomes "fields.at"; a later field really named "fields.at" with 2 then replaces it, so the
    // line carries 2.
    if (name == time_key || name == msg_key || name == level_key) name = "fields." + name;
    line[name] = v;
  }
  // A "topic" or "requestID" field given by the caller wins over the logger's own value.
  if (!line.contains("topic")) line["topic"] = topic;
  if (ctx && !line.contains("requestID")) {
    if (const auto* id = ctx->Value(kRequestIDKey)) line["requestID"] = *id;
  }
  // Flooring keeps the remainder from 0 to 999999999 ns, even for times before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::string time = fmt::format("{:%Y-%m-%dT%H:%M:%S}", secs);
  // Padding to nine digits keeps the place value: 120 ns is "000000120", written ".00000012".
  // Without the guard a whole second would be stripped down to a lone dot.
  if (ns > 0) {
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.ends_with('0')) frac.pop_back();
    time += "." + frac;
  }
  // Set after the fields and the topic, so these win a shared key: with "level" mapped onto
  // "topic", the line says "topic":"info" and "shttp" is gone.
  line[time_key] = time + "Z";
  line[level_key] = level;
  if (!message.empty()) line[msg_key] = message;
  // A Boost.JSON object keeps insertion order, so filling it from the sorted map sorts the keys.
  boost::json::object o;
  for (auto& [k, v] : line) o[k] = std::move(v);
  return boost::json::serialize(o) + "\n";
}

// What Now returns; a test changes it between lines without installing the clock again.
std::chrono::system_clock::time_point g_now;
std::chrono::system_clock::time_point Now() { return g_now; }

TEST(StructuredLogger, LinesMatchAJSONObjectSerializedWhole) {
  std::string every_byte;
  // Includes NUL, control characters, quote, backslash and bytes that are not valid UTF-8.
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  boost::json::object nested{{"a", boost::json::array{1, "x\n", nullptr, true, 2.5}}, {"b", boost::json::object{{"c", -1}}}};
  struct Case {
    std::string name;
    Config config;
    boost::json::object fields;
    std::string message;
    bool with_id;
  };
  const std::vector<Case> cases = {
      {"request log", {.field_map = {{"msg", "path"}}},
       {{"requestTime", "2026-03-01T08:00:00Z"}, {"method", "GET"}, {"duration", "1.5ms"}, {"ip", ""},
        {"client", "web"}, {"status", 404}},
       "/api/x?token=[REDACTED]", true},
      {"every byte in values and keys", {}, {{every_byte, every_byte}, {"\xff\xfe", "caf\xc3\xa9 \xe2\x80\xa8"}}, every_byte, false},
      {"clashes and renamed clashes", {.field_map = {{"time", "at"}}},
       {{"at", 1}, {"fields.at", 2}, {"level", "x"}, {"msg", "m"}, {"topic", "mine"}, {"requestID", "r"}}, "", true},
      {"standard key mapped onto topic", {.field_map = {{"level", "topic"}}}, {{"z", -9223372036854775807LL - 1}}, "m", false},
      {"any JSON value", {}, {{"nested", nested}, {"u", std::uint64_t{18446744073709551615ULL}}, {"d", 0.1}}, "", false},
  };
  pellix::logger::SetClockForTesting(Now);
  // The quote in the id shows that the request id is escaped as well.
  pellix::Context ctx = pellix::WithValue(pellix::Context::Background(), kRequestIDKey, "0a1b\"2c3d");
  for (const auto& tc : cases) {
    // The fractions are ".25", ".250000001", ".25000012" and none at all. The last instant is also
    // earlier than the others, so time may go backwards between lines.
    for (auto now : {Fixed(), Fixed() + std::chrono::nanoseconds(1), Fixed() + std::chrono::seconds(1) + std::chrono::nanoseconds(120),
                     std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(1999) / 12 / 31))}) {
      g_now = now;
      auto out = std::make_shared<pellix::logger::MemoryWriter>();
      Config c = tc.config;
      c.level = "info";
      StructuredLogger l(c, out, "shttp");
      const pellix::Context* at = tc.with_id ? &ctx : nullptr;
      l.Info(at, tc.message, tc.fields);
      ASSERT_EQ(out->Lines().size(), 1u) << tc.name;
      EXPECT_EQ(out->Lines()[0], ReferenceLine(c, "shttp", at, tc.message, tc.fields, now)) << tc.name;
    }
  }
  pellix::logger::SetClockForTesting(nullptr);
}

// Each thread reuses the layout of a line for the same logger, level, field names,
// request id and message presence: lines that differ in any of those still match the
// reference.
TEST(StructuredLogger, ReusedLayoutsFollowTheLoggerTheNamesTheIdAndTheMessage) {
  // The same field names need different keys in each logger: the first moves "path" to
  // "fields.path", the second moves "at" to "fields.at".
  const std::vector<Config> configs = {{.level = "info", .field_map = {{"msg", "path"}}},
                                       {.level = "info", .field_map = {{"time", "at"}}}};
  // The first two sets hold the same names in another order, so a layout reused without regard to
  // order could put values under the wrong names.
  const std::vector<boost::json::object> field_sets = {{{"path", "p"}, {"at", 1}, {"method", "GET"}},
                                                       {{"method", "GET"}, {"at", 1}, {"path", "p"}},
                                                       {{"at", 1}, {"method", "GET"}}};
  auto out = std::make_shared<pellix::logger::MemoryWriter>();
  std::vector<std::unique_ptr<StructuredLogger>> loggers;
  for (const auto& c : configs) loggers.push_back(std::make_unique<StructuredLogger>(c, out, "shttp"));
  pellix::logger::SetClockForTesting(Fixed);
  pellix::Context ctx = pellix::WithValue(pellix::Context::Background(), kRequestIDKey, "0a1b2c3d");
  std::vector<std::string> want;
  // The second round repeats every combination after the first has had the chance to store its
  // layout. Two rounds, two loggers, three field sets, two contexts, two messages and two levels
  // make 96 lines.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t l = 0; l < loggers.size(); ++l) {
      for (const auto& fields : field_sets) {
        for (const pellix::Context* at : std::vector<const pellix::Context*>{&ctx, nullptr}) {
          for (std::string_view message : {"", "/x"}) {
            loggers[l]->Info(at, message, fields);
            want.push_back(ReferenceLine(configs[l], "shttp", at, message, fields, Fixed()));
            loggers[l]->Log(pellix::logger::Level::kWarn, at, message, fields);
            want.push_back(ReferenceLine(configs[l], "shttp", at, message, fields, Fixed(), "warning"));
          }
        }
      }
    }
  }
  pellix::logger::SetClockForTesting(nullptr);
  EXPECT_EQ(out->Lines(), want);
}

// Values are scanned 8 bytes at a time: a byte to escape at any offset of a value of any
// length, next to bytes that need none, is written as the serializer writes it.
TEST(StructuredLogger, EscapesAtEveryOffsetMatchTheSerializer) {
  auto out = std::make_shared<pellix::logger::MemoryWriter>();
  const Config c{.level = "info"};
  StructuredLogger l(c, out, "shttp");
  pellix::logger::SetClockForTesting(Fixed);
  std::vector<std::string> want;
  // 0x1f and the space lie on either side of the limit below which JSON requires an escape; 0xc3
  // and 0xff are negative where char is signed.
  for (char special : {'"', '\\', '\n', '\x01', '\x1f', ' ', '\x7f', '\xc3', '\xff'}) {
    // Nineteen bytes are two steps of 8 and a tail of 3, so the lengths cover values shorter than
    // one step and every tail from 1 to 7 bytes.
    for (std::size_t len = 1; len <= 19; ++len) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string value(len, 'a');
        value[at] = special;
        l.InfoFields(nullptr, "", {{"v", value}});
        want.push_back(ReferenceLine(c, "shttp", nullptr, "", {{"v", value}}, Fixed()));
      }
    }
  }
  pellix::logger::SetClockForTesting(nullptr);
  EXPECT_EQ(out->Lines(), want);
}

TEST(StructuredLogger, FieldsWithoutATreeWriteTheSameLine) {
  auto out = std::make_shared<pellix::logger::MemoryWriter>();
  StructuredLogger l({.level = "info", .field_map = {{"msg", "path"}}}, out, "shttp");
  pellix::logger::SetClockForTesting(Fixed);
  pellix::Context ctx = pellix::WithValue(pellix::Context::Background(), kRequestIDKey, "0a1b2c3d");
  std::string agent = "tab\there \"quoted\" \x01";
  l.Info(&ctx, "/api/x", {{"method", "GET"}, {"path", "clash"}, {"client", agent}, {"status", 200}, {"ip", ""}});
  l.InfoFields(&ctx, "/api/x", {{"method", "GET"}, {"path", "clash"}, {"client", agent}, {"status", std::int64_t{200}}, {"ip", ""}});
  // A time field is written as RFC3339Nano writes it.
  const auto at = Fixed() + std::chrono::nanoseconds(123400);
  // 250 ms plus 123400 ns is .250123400, written ".2501234". Here the time is passed as ready
  // text, in the next call as a time point.
  l.Info(&ctx, "/api/x", {{"requestTime", RFC3339Nano(at)}, {"status", 200}});
  l.InfoFields(&ctx, "/api/x", {{"requestTime", at}, {"status", std::int64_t{200}}});
  // LogFields must apply the level too: a fifth line would fail the count below.
  l.LogFields(pellix::logger::Level::kDebug, &ctx, "hidden", {{"method", "GET"}});
  pellix::logger::SetClockForTesting(nullptr);
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(lines[2], lines[3]);
  EXPECT_NE(lines[2].find(R"("requestTime":"2026-03-01T08:00:00.2501234Z")"), std::string::npos) << lines[2];
  EXPECT_EQ(RFC3339Nano(Fixed() + std::chrono::nanoseconds(10)), "2026-03-01T08:00:00.25000001Z");
  EXPECT_EQ(RFC3339Nano(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)), "2026-03-01T00:00:00Z");
}

TEST(StructuredLogger, UnknownLevelWritesOnlyPanic) {
  auto out = std::make_shared<pellix::logger::MemoryWriter>();
  // "warning" is the text a kWarn line carries, yet as a configured level it counts as unknown, so
  // even the error line is dropped.
  StructuredLogger l({.level = "warning"}, out, "shttp");
  l.Info(nullptr, "x", {});
  l.Log(pellix::logger::Level::kError, nullptr, "y", {});
  EXPECT_TRUE(out->Lines().empty());
}

}  // namespace
}  // namespace tavix::log
