#include "brevane/application/core.h"

#include "brevane/application/test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brevane::application {
namespace {

using testing::ReadFile;

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("core-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Core Make(const std::string& level) {
    auto cfg = Config::Parse(fmt::format(R"({{"log": {{"level": "{}", "folder": "{}", "errorLog": "{}"}}}})", level,
                                         (dir_ / "logs").string(), (dir_ / "errors.log").string()));
    EXPECT_TRUE(cfg);
    return Core(*cfg);
  }

  std::filesystem::path dir_;
};

TEST_F(CoreTest, TopicsWriteTheirOwnFilesInTheLineFormat) {
  Core core = Make("info");
  auto app = core.Logger("app");
  EXPECT_EQ(app, core.Logger("app", false));  // same logger, later options ignored
  app->Info("hello {}", 1);
  app->Warn("careful");
  app->Debug("not at info");
  core.Logger("http.public")->Info("dotted");

  std::string text = ReadFile(dir_ / "logs" / "app.log");
  std::istringstream lines(text);
  std::vector<testing::LogLine> got;
  for (std::string l; std::getline(lines, l);) {
    auto parsed = testing::ParseLogLine(l);
    ASSERT_TRUE(parsed) << l;
    got.push_back(*parsed);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, "info");
  EXPECT_EQ(got[0].topic, "app");
  EXPECT_EQ(got[0].message, "hello 1");
  EXPECT_EQ(got[1].level, "warning");
  EXPECT_EQ(got[1].message, "careful");
  EXPECT_NE(ReadFile(dir_ / "logs" / "http.public.log").find("[info] http.public - dotted"), std::string::npos);
}

TEST_F(CoreTest, ErrorsAreCopiedToTheErrorLogUnlessTheTopicOptsOut) {
  Core core = Make("info");
  core.Logger("hooked")->Error("first");
  core.Logger("plain", false)->Error("second");
  std::string errors = ReadFile(dir_ / "errors.log");
  EXPECT_NE(errors.find("[error] hooked - first"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("second"), std::string::npos) << errors;
  EXPECT_NE(ReadFile(dir_ / "logs" / "plain.log").find("[error] plain - second"), std::string::npos);
}

TEST_F(CoreTest, DebugLevelAlsoWritesStandardOutput) {
  Core core = Make("debug");
  ::testing::internal::CaptureStdout();
  core.Logger("db")->Debug("to both");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[debug] db - to both"), std::string::npos) << out;
  EXPECT_NE(ReadFile(dir_ / "logs" / "db.log").find("[debug] db - to both"), std::string::npos);
}

TEST(LogLineTest, HelperRejectsOtherForms) {
  EXPECT_TRUE(testing::ParseLogLine("2024-05-01T10:20:30.5Z [info] app - x"));
  EXPECT_FALSE(testing::ParseLogLine("2024-05-01T10:20:30.50Z [info] app - x"));  // trailing zero
  EXPECT_FALSE(testing::ParseLogLine("2024-05-01T10:20:30+02:00 [info] app - x"));  // not UTC
  EXPECT_FALSE(testing::ParseLogLine("2024/05/01 10:20:30 [info] app - x"));
}

TEST(LogSettingsTest, MissingKeysTakeTheirFallbacks) {
  auto none = LogSettings::From(Config());
  EXPECT_EQ(none.level, "info");
  EXPECT_EQ(none.folder, "logs");
  EXPECT_EQ(none.max_size_mb, 100);
  EXPECT_EQ(none.error_log, "logs/error.log");
  auto zero = LogSettings::From(*Config::Parse(R"({"log": {"folder": "/var/x", "maxSize": 0, "maxBackups": 3}})"));
  EXPECT_EQ(zero.max_size_mb, 100);
  EXPECT_EQ(zero.max_backups, 3);
  EXPECT_EQ(zero.error_log, "/var/x/error.log");
}

}  // namespace
}  // namespace brevane::application
