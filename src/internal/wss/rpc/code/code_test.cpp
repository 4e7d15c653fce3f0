#include "internal/wss/rpc/code/code.h"

#include <gtest/gtest.h>

namespace tavix::wss::rpc::code {
namespace {

TEST(CodeString, NamesAndOutOfRange) {
  const std::vector<std::pair<Code, std::string>> cases{
      {kOK, "OK"}, {kCanceled, "Canceled"}, {kUnimplemented, "Unimplemented"},
      {kUnauthenticated, "Unauthenticated"}, {17, "Code(17)"}, {-1, "Code(-1)"}};
  for (const auto& [c, want] : cases) EXPECT_EQ(String(c), want);
}

}  // namespace
}  // namespace tavix::wss::rpc::code
