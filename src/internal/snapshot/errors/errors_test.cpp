/*
 * Pins how an error becomes a client code and how a pause detail is found again under wrapping.
 * Cases pass through ToErrCode both bare and wrapped, then joined, and AsPausedError is tried on
 * an error with a pause and on one without.
 */
#include "internal/snapshot/errors/errors.h"

#include <gtest/gtest.h>

namespace tavix::snapshot::errors {
namespace {

TEST(SnapshotErrCode, SentinelsThroughWrapping) {
  struct Case {
    pellix::Error err;
    std::string code;
  };
  const Case cases[] = {
      {kErrTimeout, "E_SNAPSHOT_TIMEOUT"},
      {pellix::Wrap(kErrConcurrent, "take"), "E_CONCURRENT_SNAPSHOT"},
      {pellix::Wrap(pellix::Wrap(kErrRetention, "a"), "b"), "E_FAILED_RETENTION_COND"},
      {kErrStoragePoolFull, "E_STORAGE_POOL_FULL"},
      {pellix::Wrap(kErrNotFound, "snapshot with cond"), "E_NOT_FOUND"},
      {kErrLockUnsupported, "E_SNAPSHOT_LOCK_UNSUPPORTED"},
      {kErrWormRetentionConflict, "E_WORM_RETENTION_CONFLICT"},
      {kErrWormExpiryOutOfRange, "E_WORM_EXPIRY_OUT_OF_RANGE"},
      {kErrLimitExceeded, "E_UNKNOWN"},
      {NewPausedError("storage pool is low"), "E_UNKNOWN"},
      // The text alone is no identity: another package's "not found" is unknown here.
      {pellix::Error("not found"), "E_UNKNOWN"},
      {pellix::kNotFound, "E_UNKNOWN"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToErrCode(&c.err), c.code) << c.err.message();
  EXPECT_EQ(ToErrCode(nullptr), "");
  // The Status overload must agree with the null pointer above: success has an empty code, not
  // E_UNKNOWN.
  EXPECT_EQ(ToErrCode(pellix::Ok()), "");
}

// The join lists not found first, yet the timeout code is expected, so the order of the joined
// causes must not decide.
TEST(SnapshotErrCode, FirstMatchInTableOrderDecides) {
  auto both = pellix::Join({pellix::Error(kErrNotFound), pellix::Error(kErrTimeout)});
  EXPECT_EQ(ToErrCode(&both), "E_SNAPSHOT_TIMEOUT");
}

TEST(SnapshotPausedError, RecognisedByTypeThroughWrapping) {
  auto err = pellix::Wrap(NewPausedError("deletion lags behind"), "take");
  auto paused = AsPausedError(err);
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->reason, "deletion lags behind");
  // A plain sentinel carries no pause detail, so the lookup must come back empty.
  EXPECT_FALSE(AsPausedError(pellix::Error(kErrTimeout)).has_value());
}

}  // namespace
}  // namespace tavix::snapshot::errors
