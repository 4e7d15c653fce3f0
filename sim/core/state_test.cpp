/*
 * Checks loading and updating of the state against real files in a temporary folder. Changes are
 * verified twice, in the live object and through a second Load of the same path, which shows what
 * reached the disk.
 */
#include "sim/core/state.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavsim::core {
namespace {

class StateTest : public ::testing::Test {
 protected:
  pellix::testing::TempDir tmp_{"state"};
  std::string dir_ = tmp_.path().string();
};

TEST_F(StateTest, MissingFileStartsTheDefaultAndChangesSurviveAReload) {
  auto state = State::Load(dir_ + "/state.json");
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_TRUE((*state)->Section(kUsers).is_array());
  // The default document has users as an array, so as_array is valid without a check.
  ASSERT_TRUE((*state)->Update([](boost::json::object& doc) {
    doc[kUsers].as_array().push_back(boost::json::object{{"id", "u1"}});
    return pellix::Ok();
  }));
  auto again = State::Load(dir_ + "/state.json");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Section(kUsers).as_array().size(), 1u);
}

TEST_F(StateTest, FailedUpdateChangesNothing) {
  auto state = State::Load(dir_ + "/state.json");
  ASSERT_TRUE(state);
  auto st = (*state)->Update([](boost::json::object& doc) -> pellix::Status {
    // The entry is added before the refusal on purpose: the test would show it if the mutator
    // worked on the live document.
    doc[kUsers].as_array().push_back(1);
    return pellix::Failf("refused");
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE((*state)->Section(kUsers).as_array().empty());
  auto again = State::Load(dir_ + "/state.json");
  EXPECT_TRUE((*again)->Section(kUsers).as_array().empty());
}

TEST_F(StateTest, BadFilesAreRefusedAndMissingSectionsFilled) {
  // One file is broken JSON and the next is valid JSON with an array at the top; Load must refuse
  // both.
  std::ofstream(dir_ + "/bad.json") << "[1,2";
  EXPECT_FALSE(State::Load(dir_ + "/bad.json"));
  std::ofstream(dir_ + "/array.json") << "[]";
  EXPECT_FALSE(State::Load(dir_ + "/array.json"));
  std::ofstream(dir_ + "/partial.json") << R"({"console":{"name":"x"},"extra":{"k":1}})";
  auto state = State::Load(dir_ + "/partial.json");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->Section(kConsole).as_object().at("name"), "x");
  EXPECT_TRUE((*state)->Section(kPools).is_array());
  // A section unknown to the defaults must survive loading, since modules keep their own.
  EXPECT_EQ((*state)->Section("extra").as_object().at("k"), 1);
}

}  // namespace
}  // namespace tavsim::core
