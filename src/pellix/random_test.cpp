/*
 * Checks the spread of the characters, that repeated draws differ, and the limits on the
 * alphabet's size.
 */
#include "pellix/random.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace pellix {
namespace {

TEST(RandomText, DrawsOnlyFromTheAlphabetEachCharacterAlike) {
  const std::string_view alphabet = "abc";
  auto text = RandomText(alphabet, 30000);
  ASSERT_TRUE(text);
  ASSERT_EQ(text->size(), 30000u);
  std::map<char, int> seen;
  for (char c : *text) ++seen[c];
  // Each count has a standard deviation of about 82, so the bounds of 1,000 either way practically
  // never fail by chance.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& [c, count] : seen) {
    EXPECT_GT(count, 9000) << c;  // 10,000 expected; a bias of a tenth would show
    EXPECT_LT(count, 11000) << c;
  }
}

TEST(RandomText, EachDrawIsFresh) {
  std::set<std::string> drawn;
  for (int i = 0; i < 100; ++i) {
    auto text = RandomText("0123456789abcdefghijklmnopqrstuvwxyz", 16);
    ASSERT_TRUE(text);
    drawn.insert(*text);
  }
  EXPECT_EQ(drawn.size(), 100u);
}

TEST(RandomText, AnEmptyOrOversizedAlphabetIsRefused) {
  EXPECT_FALSE(RandomText("", 4));
  EXPECT_FALSE(RandomText(std::string(257, 'a'), 4));
  // A length of zero is valid: the drawing loop does not run and the text is empty.
  auto none = RandomText("ab", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

}  // namespace
}  // namespace pellix
