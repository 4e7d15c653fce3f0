// Error codes of failed runs: the two fixed sets, the restore reasons and the
// classification of Graph, storage and cloud-access failures through wrapping.
#include "pkg/protect/m365backup/errcode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "pkg/xqs/xqs.h"

namespace tavix::m365backup {
namespace {

// A stand-in for what the Graph client attaches to its failures.
struct FakeGraphError {
  // The default 0 equals none of the statuses the classifier asks about (401, 403, 429).
  int status = 0;
  std::vector<std::string> codes;  // its own code, its details' codes and nested inner errors' codes
  std::string sign_in_error;       // identity-platform error name
};

// Message and detail are set separately because the classifier reads both: the mysite rule
// searches the message, while the registered tests look only at the detail.
pellix::Error Graph(std::string message, FakeGraphError detail) {
  return pellix::WithDetail(pellix::Error(std::move(message)), std::move(detail));
}

// Cases that need Graph recognition use this fixture; the plain TESTs below touch only codes and
// tables, so they run without it.
class BackupErrorCodeTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The registration is process-wide and nothing
  // here undoes it, so it stays in place for tests that run later in the same process.
  static void SetUpTestSuite() {
    SetGraphErrorTests(GraphErrorTests{
        .has_code =
            [](const pellix::Error& err, std::string_view code) {
              // Null for an error without a fake Graph detail, which makes the test answer false
              // and lets plain errors such as "boom" reach the later rules. The lookup also has to
              // see through Wrap, as the "wrapped 429" case requires.
              const auto* g = pellix::DetailOf<FakeGraphError>(err);
              return g != nullptr && std::find(g->codes.begin(), g->codes.end(), code) != g->codes.end();
            },
        .has_status =
            [](const pellix::Error& err, std::span<const int> statuses) {
              const auto* g = pellix::DetailOf<FakeGraphError>(err);
              // The classifier passes one status at a time, so for a 403 error this answers false
              // to 401 and true to the next question.
              return g != nullptr && std::find(statuses.begin(), statuses.end(), g->status) != statuses.end();
            },
        .is_sign_in_error =
            [](const pellix::Error& err, std::string_view name) {
              const auto* g = pellix::DetailOf<FakeGraphError>(err);
              return g != nullptr && g->sign_in_error == name;
            },
    });
  }
};

TEST_F(BackupErrorCodeTest, GetBackupErrorCode) {
  struct Case {
    std::string name;
    pellix::Error err;
    std::string want;
  };
  // The braces after each message are status, codes and sign-in name. Several rows satisfy two
  // rules at once to pin their order: "unauthorized_client wins over 401" has status 401 and the
  // sign-in name, and the name is tested first. Others are near misses, such as ResourceNotFound
  // without the mysite text, which passes every rule and ends as internal. The last row shows that
  // this function does not know cloud-access causes.
  const std::vector<Case> cases{
      {"malware wins over 403", Graph("blocked", {403, {"malwareDetected"}, ""}), "malwareDetected"},
      {"mysite not found", Graph("ResourceNotFound: User's mysite not found.", {404, {"ResourceNotFound"}, ""}),
       "unlicensed"},
      {"resource not found without the mysite text", Graph("item gone", {404, {"ResourceNotFound"}, ""}), "internal"},
      {"mailbox not enabled", Graph("no mailbox", {404, {"MailboxNotEnabledForRESTAPI"}, ""}), "unlicensed"},
      {"code in a nested inner error", Graph("outer", {400, {"generalException", "malwareDetected"}, ""}),
       "malwareDetected"},
      {"unauthorized_client wins over 401", Graph("sign-in", {401, {}, "unauthorized_client"}), "unauthorizedClient"},
      {"401", Graph("denied", {401, {}, ""}), "unauthorized"},
      {"403", Graph("denied", {403, {"accessDenied"}, ""}), "forbidden"},
      {"429", Graph("slow down", {429, {}, ""}), "throttled"},
      {"wrapped 429", pellix::Wrap(pellix::Wrap(Graph("slow down", {429, {}, ""}), "list items"), "backup user"),
       "throttled"},
      {"no space as an error code", pellix::WithDetail(pellix::Error("write chunk"), std::make_error_code(std::errc::no_space_on_device)),
       "storageFull"},
      {"no space wrapped twice",
       pellix::Wrap(pellix::Wrap(pellix::WithDetail(pellix::Error("write chunk"),
                                                    std::error_code(ENOSPC, std::system_category())),
                                 "pack"),
                    "backup"),
       "storageFull"},
      {"no space in the text", pellix::Wrap(pellix::Error("write /x: no space left on device"), "flush"), "storageFull"},
      {"another errno", pellix::WithDetail(pellix::Error("write"), std::make_error_code(std::errc::io_error)), "internal"},
      {"anything else", pellix::Error("boom"), "internal"},
      {"a cloud failure is internal here", pellix::Error(xqs::kErrQuotaExceeded), "internal"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(GetBackupErrorCode(c.err).String(), c.want) << c.name;
}

TEST_F(BackupErrorCodeTest, CloudAccessCodes) {
  // Both functions get the same error, so a row shows whether the cloud result came from the
  // access code or from the fallback.
  struct Case {
    std::string name;
    pellix::Error err;
    std::string access;  // XQSAccessCode
    std::string cloud;   // CloudBackupErrorCode
  };
  // The columns agree wherever a cloud-access cause is found. In the last two rows access is empty
  // and the general classifier supplies the result: a 429 gives "" and then "throttled". The
  // joined quota row lists no-subscription first, so it passes only if the order of the tests in
  // XQSAccessCode decides, not the order of the joined errors.
  const std::vector<Case> cases{
      {"quota", pellix::Wrap(pellix::Error(xqs::kErrQuotaExceeded), "upload"), "xqsQuotaExceeded", "xqsQuotaExceeded"},
      {"no subscription", pellix::Error(xqs::kErrNoSubscription), "xqsNoSubscription", "xqsNoSubscription"},
      {"expired", pellix::Error(xqs::kErrSubscriptionExpired), "xqsSubscriptionExpired", "xqsSubscriptionExpired"},
      {"suspended", pellix::Error(xqs::kErrDeviceSuspended), "xqsSuspended", "xqsSuspended"},
      {"unauthorized", pellix::Error(xqs::kErrUnauthorized), "xqsUnauthorized", "xqsUnauthorized"},
      {"server error", pellix::Error(xqs::kErrServerError), "cloudUnreachable", "cloudUnreachable"},
      {"server error and timeout",
       pellix::Join({pellix::Error(xqs::kErrServerError), xqs::MakeNetError(xqs::NetFaultKind::kTimeout, "timeout")}),
       "cloudUnreachable", "cloudUnreachable"},
      {"unreachable", pellix::Wrap(pellix::Error(xqs::kErrCloudUnreachable), "put"), "cloudUnreachable",
       "cloudUnreachable"},
      {"quota is tested before no subscription",
       pellix::Join({pellix::Error(xqs::kErrNoSubscription), pellix::Error(xqs::kErrQuotaExceeded)}),
       "xqsQuotaExceeded", "xqsQuotaExceeded"},
      {"a Graph failure", Graph("slow", {429, {}, ""}), "", "throttled"},
      {"an unknown failure", pellix::Error("boom"), "", "internal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XQSAccessCode(c.err).String(), c.access) << c.name;
    EXPECT_EQ(CloudBackupErrorCode(c.err).String(), c.cloud) << c.name;
  }
}

TEST(BackupErrorCodeSets, KnownAndAuth) {
  // The set is spelled out again instead of being read from the implementation, so dropping or
  // renaming an entry there fails here.
  for (std::string_view code : {"internal", "unlicensed", "throttled", "unauthorized", "forbidden",
                                "unauthorizedClient", "storageFull", "storageLocked", "malwareDetected", "xqsSync",
                                "xqsStorageFull", "xqsSubscriptionExpired"}) {
    EXPECT_TRUE(BackupErrorCode(std::string(code)).IsKnown()) << code;
  }
  // The first six are codes the header defines but the known set leaves out. The rest check that
  // matching is exact: the empty code, a different case and a trailing space are all refused.
  for (std::string_view code : {"xqsNoSubscription", "xqsQuotaExceeded", "xqsSuspended", "xqsUnauthorized",
                                "cloudUnreachable", "cancelled", "", "Internal", "internal "}) {
    EXPECT_FALSE(BackupErrorCode(std::string(code)).IsKnown()) << code;
  }
  for (std::string_view code : {"unauthorized", "forbidden", "unauthorizedClient"}) {
    EXPECT_TRUE(BackupErrorCode(std::string(code)).IsAuthError()) << code;
  }
  // Here xqsUnauthorized is the telling entry: it concerns cloud access and must not count as an
  // auth error, although its name contains the word.
  for (std::string_view code : {"throttled", "xqsUnauthorized", "Unauthorized", ""}) {
    EXPECT_FALSE(BackupErrorCode(std::string(code)).IsAuthError()) << code;
  }
}

TEST(BackupErrorCodeSets, RestoreFailureReasons) {
  // The reason differs from its code only in the case of the leading letters, so a mix-up is easy
  // to miss; both spellings are written out in full.
  const std::vector<std::pair<std::string, std::string>> table{
      {"xqsNoSubscription", "XQSNoSubscription"},   {"xqsSubscriptionExpired", "XQSSubscriptionExpired"},
      {"xqsQuotaExceeded", "XQSQuotaExceeded"},     {"xqsSuspended", "XQSSuspended"},
      {"xqsUnauthorized", "XQSUnauthorized"},       {"cloudUnreachable", "CloudUnreachable"},
  };
  for (const auto& [code, reason] : table) {
    auto got = RestoreFailureReason(BackupErrorCode(code));
    // ASSERT ends the test here, because the next check dereferences the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(got) << code;
    EXPECT_EQ(*got, reason);
  }
  // A general failure code and the empty code have no row in the table, so both must give nullopt
  // rather than an empty reason.
  EXPECT_FALSE(RestoreFailureReason(kErrCodeInternal));
  EXPECT_FALSE(RestoreFailureReason(BackupErrorCode{}));
}

}  // namespace
}  // namespace tavix::m365backup
