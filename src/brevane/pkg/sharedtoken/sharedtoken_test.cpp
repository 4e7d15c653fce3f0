#include "brevane/pkg/sharedtoken/sharedtoken.h"

#include <gtest/gtest.h>

namespace brevane::sharedtoken {
namespace {

TEST(SharedTokenConfigTest, BothKeysAlwaysWritten) {
  EXPECT_EQ(Config{}.String(), R"({"ttl":null,"maxConnections":null})");
  EXPECT_EQ(Config{.TTL = 3600}.String(), R"({"ttl":3600,"maxConnections":null})");
  EXPECT_EQ((Config{.TTL = 60, .MaxConnections = 2}.String()), R"({"ttl":60,"maxConnections":2})");
}

}  // namespace
}  // namespace brevane::sharedtoken
