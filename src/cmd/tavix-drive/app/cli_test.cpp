/*
 * Checks Execute in-process, without starting a daemon: Parse passes it an argument list and two
 * callbacks that merely record what reached them, and returns that record with the captured
 * output.
 */
#include "cmd/tavix-drive/app/cli.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tavix::cmd {
namespace {

struct Outcome {
  // Starts at a value the tests never expect, so a status that was not assigned cannot pass for
  // success.
  int status = -1;
  std::optional<std::string> config;  // set when the initialiser ran
  bool acted = false;
  std::string out, err;
};

Outcome Parse(std::vector<const char*> args) {
  // The parser takes the first element as the program's name, so without it the first real
  // argument would be skipped.
  args.insert(args.begin(), "tavix-drive");
  Outcome o;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  o.status = Execute(static_cast<int>(args.size()), args.data(), [&](const std::string& p) { o.config = p; },
                     [&] { o.acted = true; });
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

TEST(CommandLineTest, ConfigPathForms) {
  struct Case {
    std::vector<const char*> args;
    const char* want;
  } cases[] = {
      {{}, "./configs/config.json"},
      {{"-c", "a.json"}, "a.json"},
      {{"--config", "b.json"}, "b.json"},
      {{"--config=c.json"}, "c.json"},
      {{"-c", ""}, "./configs/config.json"},
      {{"extra", "-c", "d.json", "more"}, "d.json"},
  };
  for (const auto& c : cases) {
    Outcome o = Parse(c.args);
    EXPECT_EQ(o.status, 0);
    // Fatal, because the next check dereferences the optional.
    ASSERT_TRUE(o.config) << o.err;
    EXPECT_EQ(*o.config, c.want);
    EXPECT_TRUE(o.acted);
  }
}

TEST(CommandLineTest, HelpAndErrorsStartNothingAndExitZero) {
  Outcome help = Parse({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_FALSE(help.config);
  EXPECT_FALSE(help.acted);
  EXPECT_NE(help.out.find("--config"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("Config file"), std::string::npos) << help.out;

  // An unknown option and an option lacking its value are both parse errors, and take the same
  // path.
  for (std::vector<const char*> bad : {std::vector<const char*>{"--bogus"}, std::vector<const char*>{"-c"}}) {
    Outcome o = Parse(bad);
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(o.config);
    EXPECT_FALSE(o.acted);
    EXPECT_NE(o.err.find("--config"), std::string::npos) << o.err;  // the usage follows the error
  }
}

}  // namespace
}  // namespace tavix::cmd
