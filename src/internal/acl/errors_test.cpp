/*
 * Checks how codes, texts, kinds and details behave once errors are wrapped, joined or looked up
 * by text, and pins the exact messages shown to users.
 */
#include "internal/acl/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/http/http.h"

namespace tavix::acl {
namespace {

TEST(ACLErrors, TextCodeAndCause) {
  // A sentinel from outside the service's list, so it can be found by Is() but never supplies a
  // code. It is static so that it outlives the errors built on it.
  static const pellix::Sentinel kLow{"disk gone", pellix::Kind::kUnavailable};
  const auto plain = NewError(kNotFound, "job not found");
  EXPECT_EQ(plain.message(), "job not found");
  const auto wrapped = NewError(kInternal, "create job error", pellix::Error(kLow));
  EXPECT_EQ(wrapped.message(), "create job error: disk gone");
  EXPECT_TRUE(pellix::Is(wrapped, kLow));  // the cause is reachable
  EXPECT_EQ(CodeOf(wrapped), "ACL_INTERNAL");
  EXPECT_EQ(pellix::KindOf(wrapped), pellix::Kind::kInternal);  // the code's kind, not the cause's

  // The outer layer adds text but no code, so the search has to go on to the cause.
  const auto worm = pellix::Wrap(NewError(kWormRetention, "file locked"), "acl: set DACL");
  EXPECT_TRUE(IsErrCode(worm, "ACL_WORM_RETENTION"));
  EXPECT_TRUE(IsErrCode(worm, kWormRetention));
  // A code must match in full and in case; a prefix is not enough.
  EXPECT_FALSE(IsErrCode(worm, "ACL_WORM"));
  EXPECT_FALSE(IsErrCode(worm, "acl_worm_retention"));
  // The two functions differ on purpose for an error without a code: IsErrCode says no, while
  // CodeOf falls back to "ACL_INTERNAL".
  EXPECT_FALSE(IsErrCode(pellix::Error("plain"), "ACL_INTERNAL"));
  EXPECT_EQ(CodeOf(pellix::Error("plain")), "ACL_INTERNAL");
  EXPECT_EQ(FindCode(pellix::Error("plain")), std::nullopt);
  // The first error of the service in the chain gives the code.
  const auto nested = NewError(kBusy, "drive busy", NewError(kNotFound, "inner"));
  EXPECT_EQ(CodeOf(nested), "ACL_BUSY");
  // The first joined error has no code, so the search moves on to the second.
  EXPECT_EQ(CodeOf(pellix::Join({pellix::Error("x"), NewError(kNoSpace, "full")})), "ACL_NO_SPACE");
  EXPECT_EQ(CodeOf(NewErrorCode("DRIVE_UNAVAILABLE", "locked")), "DRIVE_UNAVAILABLE");
  EXPECT_EQ(CodeOf(NewErrorCode("NO_SUCH_CODE", "x")), "ACL_INTERNAL");
}

TEST(ACLErrors, KindsClassifyForTheGenericLayers) {
  // The status comes from the sentinel's kind alone, so codes of one kind share it: kBusy and
  // kNoSpace are both conflicts and give 409.
  const std::vector<std::pair<const pellix::Sentinel*, int>> cases{
      {&kInternal, 500},
      {&kNotFound, 404},
      {&kBadRequest, 400},
      {&kNotEnabled, 409},
      {&kBusy, 409},
      {&kNoSpace, 409},
      {&kNameCollision, 409},
      {&kBackendUnavailable, 503},
      {&kWormRetention, 403},
      {&kNothingToMigrate, 409},
      {&kInterrupted, 500},
      {&kDriveStateConflict, 409},
      {&kDriveDeactivated, 409},
      {&kDriveUnavailable, 503},
      {&kNotSupported, 400},
      {&kDriveMigrating, 409},
  };
  for (const auto& [code, status] : cases) {
    EXPECT_EQ(pellix::http::StatusForError(NewError(*code, "x")), status) << code->text();
    // Compares pointers: the lookup must return the very constant, as the search for codes goes by
    // address.
    EXPECT_EQ(CodeSentinel(code->text()), code);
  }
}

TEST(ACLErrors, UserMessages) {
  const std::string collision = std::string(UserMessage("ACL_NAME_COLLISION"));
  EXPECT_EQ(collision,
            "Name conflicts with another file in this folder. Remove the characters (\"*:<>?|\\) from the name to "
            "continue.");
  // Guards the escapes in the literal: each escaped quote or backslash counts as one character.
  EXPECT_EQ(collision.size(), 108u);
  EXPECT_EQ(UserMessage("ACL_NO_SPACE"), "Not enough storage space. Free up space, then try again.");
  EXPECT_EQ(UserMessage("ACL_BACKEND_UNAVAILABLE"),
            "Drive could not access this file or folder. Try again, or contact support if it persists.");
  EXPECT_EQ(UserMessage("ACL_WORM_RETENTION"), "This file is under WORM retention. Permissions couldn't be modified.");
  EXPECT_EQ(UserMessage("ACL_INTERNAL"), "Unexpected error occurred. Try again, or contact support if it persists.");
  // A code without a reason of its own gets the general one.
  EXPECT_EQ(UserMessage("ACL_BUSY"), UserMessage("ACL_INTERNAL"));
}

TEST(ACLErrors, PartialWrite) {
  // The detail sits on the cause, and DetailOf must find it through the outer error. The pointer
  // it returns is used while `err` is still alive.
  const auto err = NewError(kInternal, "acl: /a: 2 of 5 descendants not updated", NewPartialWriteError(2, 5));
  const auto* pw = pellix::DetailOf<PartialWriteError>(err);
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->failed, 2);
  EXPECT_EQ(pw->processed, 5);
  EXPECT_EQ(NewPartialWriteError(2, 5).message(), "2 of 5 nodes not updated");
}

}  // namespace
}  // namespace tavix::acl
