#include "internal/api/encryption/checks.h"

#include <gtest/gtest.h>

namespace tavix::api::encryption {
namespace {

TEST(TokenOfHeader, PrefixExactlyAsWritten) {
  struct Case {
    std::string header, want;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"abc", "abc"},                  // the bare token
      {"", ""},                        // no header
      {"Bearer ", ""},                 // the prefix alone
      {"Bearer", ""},                  // ... its blank trimmed away
      {"bearer abc", "bearer abc"},    // other letter case: no prefix
      {"Bearer  abc", " abc"},         // one blank belongs to the prefix
      {"Bearerabc", "Bearerabc"},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenOfHeader(c.header), c.want) << c.header;
}

}  // namespace
}  // namespace tavix::api::encryption
