#include "brevane/application/config.h"

#include <gtest/gtest.h>

#include <fstream>

namespace brevane::application {
namespace {

using namespace std::chrono_literals;

const char* kDoc = R"({
  "Log": {"Level": "debug", "maxSize": "12", "ratio": 0.5, "on": "TRUE", "count": 3.0, "frac": 2.5},
  "http": {"public": {"port": 443, "enabled": true}, "internal": {"port": 16080}},
  "manifest": {"ui": {"dir": "ui"}, "features": ["a", "b", 7]},
  "list": "single",
  "durations": {"a": "30s", "b": "1h30m", "c": "250ms", "d": "1.5h", "e": 1000, "f": "10", "g": "-2m", "h": "2us"}
})";

Config Doc() {
  auto cfg = Config::Parse(kDoc);
  EXPECT_TRUE(cfg) << cfg.error().message();
  return cfg.value_or(Config());
}

TEST(ConfigTest, DottedKeysMatchWithoutRegardToCase) {
  Config c = Doc();
  EXPECT_EQ(c.GetString("log.level"), "debug");
  EXPECT_EQ(c.GetString("LOG.LEVEL"), "debug");
  EXPECT_EQ(c.GetInt("http.public.port"), 443);
  EXPECT_EQ(c.GetString("manifest.UI.Dir"), "ui");
  EXPECT_TRUE(c.Has("http.internal"));
  EXPECT_FALSE(c.Has("http.internal.missing"));
  EXPECT_FALSE(c.Has("log.level.deeper"));
}

TEST(ConfigTest, SectionsAreCopiesAndMissingOnesAreNone) {
  Config c = Doc();
  auto pub = c.Section("http.public");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->GetInt("port"), 443);
  pub->Set("port", std::int64_t{80});
  EXPECT_EQ(c.GetInt("http.public.port"), 443);  // the document is untouched

  EXPECT_FALSE(c.Section("nosuch"));
  EXPECT_FALSE(c.Section("http.nosuch"));
  EXPECT_FALSE(c.Section("log.level"));  // a value, not a section
}

TEST(ConfigTest, GettersConvertOrFallBack) {
  Config c = Doc();
  struct IntCase {
    const char* key;
    std::int64_t want;
  } ints[] = {{"log.maxSize", 12}, {"log.count", 3}, {"log.frac", -1}, {"log.level", -1}, {"missing", -1}, {"http.public.enabled", 1}};
  for (const auto& k : ints) EXPECT_EQ(c.GetInt(k.key, -1), k.want) << k.key;
  EXPECT_TRUE(c.GetBool("log.on"));
  EXPECT_TRUE(c.GetBool("http.public.enabled"));
  EXPECT_TRUE(c.GetBool("missing", true));
  EXPECT_FALSE(c.GetBool("log.level", false));
  EXPECT_DOUBLE_EQ(c.GetFloat("log.ratio"), 0.5);
  EXPECT_EQ(c.GetString("http.public.port"), "443");
  EXPECT_EQ(c.GetString("http", "fb"), "fb");  // a section is no text
  EXPECT_EQ(c.GetStringList("manifest.features"), (std::vector<std::string>{"a", "b", "7"}));
  EXPECT_EQ(c.GetStringList("list"), (std::vector<std::string>{"single"}));
  EXPECT_TRUE(c.GetStringList("missing").empty());
}

TEST(ConfigTest, Durations) {
  Config c = Doc();
  struct Case {
    const char* key;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"durations.a", 30s}, {"durations.b", 90min}, {"durations.c", 250ms}, {"durations.d", 90min},
      {"durations.e", 1000ns}, {"durations.f", 7s},  // "10" has no unit: fallback
      {"durations.g", -2min},  {"durations.h", 2us},  {"durations.missing", 7s},
  };
  for (const auto& k : cases) EXPECT_EQ(c.GetDuration(k.key, 7s), k.want) << k.key;
  EXPECT_FALSE(ParseDuration(""));
  EXPECT_FALSE(ParseDuration("5x"));
  EXPECT_FALSE(ParseDuration("h"));
  EXPECT_EQ(*ParseDuration("0"), 0ns);
}

TEST(ConfigTest, DurationSignsOnlyLeadTheText) {
  // Inner signs once summed parts to a negative total below the range, whose negation overflowed.
  for (const char* text : {"--2m", "-1h-30m", "1h+2m", "+-1s", "-18446744073709551615s2m", "infh", "-nans", "1h inf"}) {
    EXPECT_FALSE(ParseDuration(text)) << text;
  }
  EXPECT_EQ(*ParseDuration("-1h30m"), -90min);
  EXPECT_EQ(*ParseDuration("+.5s"), 500ms);
  EXPECT_FALSE(ParseDuration("-9999999999h"));
}

TEST(ConfigTest, DurationsBeyondRangeFallBack) {
  auto c = Config::Parse(R"({"big":1e30,"small":-1e30,"huge":18446744073709551615,"ok":2.5e9})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetDuration("big", 7s), 7s);
  EXPECT_EQ(c->GetDuration("small", 7s), 7s);
  EXPECT_EQ(c->GetDuration("huge", 7s), 7s);
  EXPECT_EQ(c->GetDuration("ok", 7s), 2500ms);
}

TEST(ConfigTest, SetCreatesSectionsAndReplacesAnyCase) {
  Config c = Doc();
  c.Set("ApplicationID", "x");
  c.Set("applicationId", "y");
  EXPECT_EQ(c.GetString("APPLICATIONID"), "y");
  c.Set("new.deep.key", true);
  EXPECT_TRUE(c.GetBool("new.deep.key"));
  Config copy = c;  // a handle: both see later changes
  copy.Set("shared", std::int64_t{5});
  EXPECT_EQ(c.GetInt("shared"), 5);
}

TEST(ConfigTest, LoadReportsUnreadableAndMalformedFiles) {
  auto missing = Config::Load("/nonexistent/config.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/nonexistent/config.json"), std::string::npos);

  auto path = std::filesystem::temp_directory_path() / ("cfg-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << "[1, 2]";
  EXPECT_FALSE(Config::Load(path));
  std::ofstream(path) << "{\"a\": ";
  EXPECT_FALSE(Config::Load(path));
  std::ofstream(path) << "{\"a\": {\"b\": 1}}";
  auto ok = Config::Load(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->GetInt("a.b"), 1);
}

// Values that would be truncated when read into a port or an int are refused with the
// key's name instead.
TEST(ConfigTest, OutOfRangeSettingsAreRefusedWithTheKey) {
  static constexpr std::string_view kInts[] = {"log.maxSize"};
  struct Case {
    const char* doc;
    const char* key;  // "" when the document passes
  } cases[] = {
      {R"({"http": {"internal": {"port": 16080}, "public": {"port": 0}}})", ""},
      {R"({"http": {"internal": {"port": 65535}}})", ""},
      {R"({"http": {"internal": {"port": 65536}}})", "http.internal.port"},
      {R"({"http": {"internal": {"port": 70000}}})", "http.internal.port"},
      {R"({"grpc": {"internal": {"Port": -1}}})", "grpc.internal.Port"},
      {R"({"database": {"port": "99999"}})", "database.port"},
      {R"({"database": {"port": 54.5}})", "database.port"},
      {R"({"database": {"port": "five"}})", "database.port"},
      {R"({"tavcore": {"alarmPort": 4294967297}})", "tavcore.alarmPort"},
      {R"({"tavcore": {"report": 4294967297}})", ""},
      {R"({"log": {"maxSize": 2147483647}})", ""},
      {R"({"log": {"maxSize": 2147483648}})", "log.maxSize"},
      {R"({"log": {"maxSize": -5}})", "log.maxSize"},
  };
  for (const auto& c : cases) {
    auto cfg = Config::Parse(c.doc);
    ASSERT_TRUE(cfg) << c.doc;
    auto st = cfg->CheckRanges(kInts);
    if (std::string_view(c.key).empty()) {
      EXPECT_TRUE(st) << c.doc << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.doc;
    EXPECT_NE(st.error().message().find(std::string("setting \"") + c.key + "\""), std::string::npos)
        << st.error().message();
    EXPECT_EQ(pellix::KindOf(st.error()), pellix::Kind::kInvalid);
  }
}

}  // namespace
}  // namespace brevane::application
