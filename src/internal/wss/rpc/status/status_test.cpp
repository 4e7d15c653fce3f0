#include "internal/wss/rpc/status/status.h"

#include <gtest/gtest.h>

namespace tavix::wss::rpc::status {
namespace {

TEST(Status, TextErrAndConversion) {
  const Status s = NewErrStatus(code::kNotFound, "no such drive", "E_DRIVE_NOT_FOUND");
  EXPECT_EQ(s.String(), "rpc: code = NotFound message = no such drive");
  EXPECT_EQ(s.ErrCode(), "E_DRIVE_NOT_FOUND");
  ASSERT_FALSE(s.Err());
  EXPECT_EQ(s.Err().error().message(), "rpc: code = NotFound message = no such drive");
  EXPECT_TRUE(New(code::kOK, "").Err());
  EXPECT_EQ(Status().Code(), code::kUnknown);

  const Status other = FromError(pellix::Wrap(pellix::Error("disk gone"), "walk"));
  EXPECT_EQ(other.Code(), code::kUnknown);
  EXPECT_EQ(other.Message(), "walk: disk gone");
  EXPECT_TRUE(other.ErrCode().empty());
}

}  // namespace
}  // namespace tavix::wss::rpc::status
