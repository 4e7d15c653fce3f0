#include "internal/wss/rpc/metadata/metadata.h"

#include <gtest/gtest.h>

namespace tavix::wss::rpc::metadata {
namespace {

TEST(Metadata, ValuesAndContext) {
  std::map<std::string, std::string> source{{"userID", "u-1"}};
  MD md = New(source);
  source["userID"] = "changed";
  EXPECT_EQ(md.Get("userID"), "u-1");
  EXPECT_EQ(md.Get("missing"), "");
  md.Set("lang", "en");
  md.Delete("userID");
  EXPECT_EQ(md.Get("userID"), "");

  EXPECT_FALSE(FromIncomingContext(pellix::Context::Background()));
  auto ctx = NewIncomingContext(pellix::Context::Background(), md);
  auto got = FromIncomingContext(ctx);
  ASSERT_TRUE(got);
  got->Set("lang", "de");  // a copy: the context's metadata stays
  EXPECT_EQ(FromIncomingContext(ctx)->Get("lang"), "en");
}

}  // namespace
}  // namespace tavix::wss::rpc::metadata
