/*
 * Tests the topic registry through real loggers. It covers a refused duplicate and an unknown
 * topic, the copy of error lines into a shared error.log, and lookups that run while another
 * thread registers. Results are checked on the returned entries and on the bytes in the files.
 */
#include "pellix/logger/container/container.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pellix/logger/hook/hook.h"
#include "pellix/testing/temp_dir.h"

namespace pellix::logger::container {
namespace {

namespace fs = std::filesystem;

using pellix::testing::ReadFile;

class ContainerTest : public ::testing::Test {
 protected:
  pellix::testing::TempDir dir_{"pellix-container"};
};

TEST_F(ContainerTest, DuplicateAndNotFound) {
  auto loggers = New();
  auto first = Discard();
  ASSERT_TRUE(loggers->Add("app", first, true));
  auto again = loggers->Add("app", Discard(), false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "logger duplicated topic");
  EXPECT_TRUE(Is(again.error(), kDuplicatedTopic));

  auto missing = loggers->Logger("http.public");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Logger [http.public] not found");
  EXPECT_TRUE(Is(missing.error(), kLoggerNotFound));

  auto found = loggers->Logger("app");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->topic(), "app");
  first->SetLevel(Level::kError);  // the entry shares the first logger
  EXPECT_EQ((*found)->level(), Level::kError);
}

TEST_F(ContainerTest, ErrorLogGetsTheSameLineOnlyFromLoggersAddedWithHooks) {
  auto loggers = New();
  loggers->SetErrorHook({hook::New(GenWriter(Config{(dir_ / "error.log").string(), 1, 0, 0}))});
  ASSERT_TRUE(loggers->Add("hooked", logger::New("info", (dir_ / "hooked.log").string(), 1, 0, 0), true));
  ASSERT_TRUE(loggers->Add("plain", logger::New("info", (dir_ / "plain.log").string(), 1, 0, 0), false));
  for (const char* topic : {"hooked", "plain"}) {
    auto log = loggers->Logger(topic);
    ASSERT_TRUE(log);
    (*log)->Info("started");
    (*log)->Error("disk {} missing", 2);
  }
  const std::string hooked = ReadFile(dir_ / "hooked.log");
  // hooked.log starts with the info entry, so the position after its first line feed is where the
  // error entry begins; error.log must hold exactly those remaining bytes.
  const auto error_at = hooked.find('\n') + 1;
  EXPECT_NE(hooked.find("[info] hooked - started\n"), std::string::npos);
  EXPECT_NE(hooked.find("[error] hooked - disk 2 missing\n", error_at), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "error.log"), hooked.substr(error_at));
  EXPECT_NE(ReadFile(dir_ / "plain.log").find("[error] plain - disk 2 missing\n"), std::string::npos);
}

TEST_F(ContainerTest, LookupsWhileAdding) {
  auto loggers = New();
  ASSERT_TRUE(loggers->Add("base", Discard(), true));
  // "base" is in place before the thread starts, so each lookup below must find it while the map
  // grows. The thread is declared after loggers and joins in its destructor, so it ends first even
  // when an assertion returns early.
  std::jthread adder([&] {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(loggers->Add(fmt::format("t{}", i), Discard(), true));
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(loggers->Logger("base"));
  // "t199" is the last topic added, so it is certain to be there only after the join.
  adder.join();
  EXPECT_TRUE(loggers->Logger("t199"));
}

}  // namespace
}  // namespace pellix::logger::container
