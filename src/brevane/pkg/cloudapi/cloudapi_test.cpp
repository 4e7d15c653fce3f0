#include "brevane/pkg/cloudapi/cloudapi.h"

#include <gtest/gtest.h>

namespace brevane::cloudapi {
namespace {

TEST(CloudErrorBody, MessagePrecedence) {
  EXPECT_EQ(ErrorMessage(R"({"Message":"m","Errors":["first","second"],"error":"e"})"), "first");
  EXPECT_EQ(ErrorMessage(R"({"message":"m","errors":[],"error":"e"})"), "e");
  EXPECT_EQ(ErrorMessage(R"({"message":"m","errors":[],"error":""})"), "m");
  EXPECT_EQ(ErrorMessage("upstream down"), std::nullopt);
  EXPECT_EQ((CloudError{503, "first"}.Text()), "503: first");
}

}  // namespace
}  // namespace brevane::cloudapi
