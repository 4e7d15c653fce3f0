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

// Another package's failure gets the code of its kind without the handler naming it.
TEST(Status, KindsMapToCodesBothWays) {
  const pellix::Sentinel gone{"gone", pellix::Kind::kNotFound};
  struct Case {
    pellix::Error err;
    code::Code want;
  } cases[] = {
      {pellix::Wrap(gone, "open drive"), code::kNotFound},
      {pellix::Error(pellix::Kind::kConflict, "name taken"), code::kAlreadyExists},
      {pellix::Error(pellix::Kind::kInvalid, "bad path"), code::kInvalidArgument},
      {pellix::Error(pellix::Kind::kPermission, "not a member"), code::kPermissionDenied},
      {pellix::Error(pellix::Kind::kUnauthenticated, "no user"), code::kUnauthenticated},
      {pellix::Error(pellix::Kind::kTooMany, "slow down"), code::kResourceExhausted},
      {pellix::Error(pellix::Kind::kUnavailable, "pool away"), code::kUnavailable},
      {pellix::Error(pellix::kCanceled), code::kCanceled},
      {pellix::Error(pellix::kDeadlineExceeded), code::kDeadlineExceeded},
      {pellix::Error(pellix::Kind::kInternal, "bug"), code::kInternal},
      {pellix::Error("no kind"), code::kUnknown},
  };
  for (const auto& c : cases) {
    Status s = FromError(c.err);
    EXPECT_EQ(s.Code(), c.want) << c.err.message();
    EXPECT_EQ(s.Message(), c.err.message());
    // The status read back as an error keeps the kind.
    EXPECT_EQ(pellix::KindOf(s.Err().error()), pellix::KindOf(c.err)) << c.err.message();
  }
}

}  // namespace
}  // namespace tavix::wss::rpc::status
