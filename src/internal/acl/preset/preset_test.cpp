/*
 * Pins the role names to their exact mask bits and checks that the three entry points agree on
 * which names are accepted and which fail with kUnknownRole.
 */
#include "internal/acl/preset/preset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace tavix::acl::preset {
namespace {

using pellix::testing::ErrorIs;

TEST(ACLRoles, MasksAndNames) {
  const std::vector<std::pair<std::string, std::uint32_t>> valid{
      {"owner", 0x1F01FF}, {"editor", 0x1301BF}, {"viewer", 0x1200A9}, {"removed", 0}};
  for (const auto& [name, mask] : valid) {
    auto got = Mask(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->bits, mask) << name;
    EXPECT_TRUE(Valid(name));
    EXPECT_THAT(ParseRole(name), pellix::testing::IsOkAndHolds(name));
  }
  // Ties each mask to the short name that AccessMask prints for it.
  EXPECT_EQ(Mask("owner")->String(), "FULL");
  EXPECT_EQ(Mask("editor")->String(), "CHANGE");
  EXPECT_EQ(Mask("viewer")->String(), "READ");
  // Wrong case, empty text, an unlisted name and a trailing space: matching neither folds case nor
  // trims.
  for (std::string bad : {"Owner", "", "admin", "viewer "}) {
    EXPECT_FALSE(Valid(bad)) << bad;
    EXPECT_THAT(Mask(bad), ErrorIs(kUnknownRole)) << bad;
    EXPECT_THAT(ParseRole(bad), ErrorIs(kUnknownRole)) << bad;
  }
  EXPECT_EQ(ParseRole("Owner").error().message(), "preset: unknown role: \"Owner\"");
}

}  // namespace
}  // namespace tavix::acl::preset
