// The answers of remote backup failures: the order of the rules, combined failures of
// several tasks, the cloud-storage access states, and the error-list download name.
#include "internal/api/remotebackup/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <boost/json.hpp>

#include "internal/api/failures.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/outcome_events.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/remotebackup/validation.h"
#include "internal/remotebackup/account/account.h"
#include "pellix/http/httptest/httptest.h"
#include "pkg/xqs/xqs.h"

namespace tavix::api::remotebackup {
namespace {

namespace json = boost::json;
namespace rb = tavix::remotebackup;
using pellix::Error;

// The body is held as parsed JSON, so a comparison looks at keys and values and does not depend on
// the key order or spacing of the text that was sent.
struct Answer {
  int status;
  json::value body;
};

// Runs one failure through SendRemoteBackupError against an in-memory recorder, so no server is
// needed. json::parse throws on text that is not JSON, which makes an empty or malformed body fail
// the test too.
Answer Send(const Error& err) {
  auto req = pellix::http::httptest::NewRequest("GET", "/", "");
  pellix::http::httptest::ResponseRecorder w;
  pellix::http::router::Context c(req, w);
  SendRemoteBackupError(c, err);
  return {w.code(), json::parse(w.body())};
}

// Builds the full envelope that answers are compared with: the inner data is an empty array while
// the outer one is null. Passing nullptr as meta gives a JSON null, the expectation for a failure
// that carries no metadata.
json::value Legacy(std::string_view msg, json::value meta) {
  return json::object{{"err", json::object{{"msg", msg}, {"data", json::array{}}, {"metadata", std::move(meta)}}},
                      {"type", "single"},
                      {"data", nullptr}};
}
// Metadata comes in two shapes: a code that a client can branch on, built here, or a plain error
// text, built by Err.
json::value Code(std::string_view code) { return json::object{{"code", code}}; }
json::value Err(std::string_view text) { return json::object{{"error", text}}; }

// A failure and the answer it must get.
struct Case {
  const char* name;
  Error err;
  int status;
  json::value body;
};

// Uses EXPECT and not ASSERT, so one wrong row does not hide the results of the rows after it; the
// trace adds the row's name to its failures.
void ExpectAnswers(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Send(c.err);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body) << json::serialize(got.body);
  }
}

TEST(SendRemoteBackupError, RulesInOrder) {
  const Error not_found = pellix::Wrap(Error(pellix::kNotFound), "task");
  const Error running = pellix::Wrap(Error(rb::kErrTaskAlreadyRunning), "task b");
  // A joined failure keeps its members' texts in the order they were joined, but its status comes
  // from the order of the rules. The pair of running and not_found shows it: running alone answers
  // 409, yet joined with a not-found failure it answers 404, although its text still stands first.
  const std::vector<Case> cases{
      {"no permission keeps its text and gets no code", Error(kManagerOnly), 403,
       Legacy("no permission: operation is restricted to system managers only", nullptr)},
      {"quota before the 403 rows", pellix::Join({Error(rb::kErrConnFailed), Error(rb::kErrStorageQuotaExceeded)}), 507,
       Legacy("can't establish the connection to destination server; storage quota exceeded", Code("E_MULTI_ERRORS"))},
      {"not found comes first in a combined failure", pellix::Join({running, not_found}), 404,
       Legacy("task b: backup task is already running; task: not found", nullptr)},
      {"members with different codes", pellix::Join({Error(rb::kErrSrcNotFound), Error(rb::kErrDstNotFound)}), 403,
       Legacy("source folder not found; destination folder not found", Code("E_MULTI_ERRORS"))},
      {"access denied", Error(rb::kErrAccessDenied), 403, Legacy("access denied", Code("E_FAILED"))},
      {"duplicate name", pellix::Wrap(Error(rb::kErrConflictTaskName), "create"), 400,
       Legacy("Bad Request", Err("the name already exists"))},
      {"already running", running, 409, Legacy("task b: backup task is already running", nullptr)},
      {"linked account", Error(rb::account::kErrAccountHasLinkedTasks), 409, Legacy("account has linked tasks", nullptr)},
      {"SMB share", pellix::Wrap(Error(rb::kErrSMBMountFailed), "mount"), 404, Legacy("SMB share not found", nullptr)},
      {"destination conflict", Error(rb::kErrDestinationConflict), 409,
       Legacy("Duplicated resource", Err("destination conflict"))},
      {"source isolated", Error(kErrSrcNFSIsolated), 403, Legacy("Forbidden", Code("E_SRC_NFS_ISOLATED"))},
      {"need reauth", Error(rb::kErrNeedReauth), 403, Legacy("re-authentication required", Code("E_NEED_REAUTH"))},
      {"paused cloud task", Error(rb::kErrXQSTaskPaused), 403, Legacy("xqs backup task is paused", Code("E_XQS_TASK_PAUSED"))},
      {"unsupported", pellix::Wrap(Error(rb::kErrNotSupported), "operation archive"), 400,
       Legacy("Bad Request", Err("operation archive: not supported"))},
      {"rate limit", Error(rb::kErrRateLimitExceeded), 429, Legacy("rate limit exceeded", Code("E_RATE_LIMIT_EXCEEDED"))},
      {"cloud quota", Error(rb::kXQSQuotaExceeded), 507, Legacy("xqs: quota exceeded", Code("ErrXQSQuotaExceeded"))},
      {"cloud host conflict", Error(rb::kXQSHostConflict), 409, Legacy("xqs: host conflict", Code("ErrXQSTransferring"))},
      {"unreachable cloud", pellix::Wrap(Error(rb::kXQSCloudUnreachable), "probe"), 503,
       Legacy("probe: xqs: cloud storage unreachable", Code("ErrCloudUnreachable"))},
      {"awaiting inheritance is unknown to the table", Error(rb::kErrXQSAwaitingInheritance), 500,
       Legacy("Internal Server Error", Err("internal error"))},
      {"anything else hides its cause", Error("pq: connection refused"), 500,
       Legacy("Internal Server Error", Err("internal error"))},
  };
  ExpectAnswers(cases);
}

TEST(SendRemoteBackupError, ExpiredSubscriptionCarriesItsDates) {
  // The deletion date is left unset here, and the answer must then drop its key instead of sending
  // it empty.
  auto got = Send(rb::NewSubscriptionExpiredError({.expired_at = "2026-01-02T00:00:00Z", .reason = "payment_failed"}));
  EXPECT_EQ(got.status, 402);
  const auto& meta = got.body.at("err").at("metadata").as_object();
  EXPECT_EQ(meta.at("code"), "ErrXQSSubscriptionExpired");
  EXPECT_EQ(meta.at("expiredAt"), "2026-01-02T00:00:00Z");
  EXPECT_FALSE(meta.contains("dataWillBeDeletedAt"));
}

// The cloud client's own failures, as the cloud backup engine passes them on.
TEST(SendRemoteBackupError, FailuresOfTheCloudClient) {
  // The client's constants and the rb ones used above are separate errors that must end in the
  // same answer: a host conflict of either family gives 409 with ErrXQSTransferring.
  const std::vector<Case> cases{
      {"refused credentials", pellix::Wrap(Error(xqs::kErrUnauthorized), "xqs credentials"), 403,
       Legacy("xqs credentials: xqs: unauthorized", Code("ErrXQSUnauthorized"))},
      {"quota", pellix::Wrap(Error(xqs::kErrQuotaExceeded), "upload"), 507,
       Legacy("upload: xqs: quota exceeded", Code("ErrXQSQuotaExceeded"))},
      {"no subscription", Error(xqs::kErrNoSubscription), 402, Legacy("xqs: no subscription", Code("ErrXQSNoSubscription"))},
      {"suspended", Error(xqs::kErrDeviceSuspended), 403, Legacy("xqs: device suspended", Code("ErrXQSSuspended"))},
      {"host conflict", Error(xqs::kErrHostConflict), 409, Legacy("xqs: host conflict", Code("ErrXQSTransferring"))},
      {"unreachable", pellix::Wrap(Error(xqs::kErrCloudUnreachable), "preflight"), 503,
       Legacy("preflight: xqs cloud unreachable", Code("ErrCloudUnreachable"))},
      {"object store answering 503", xqs::MakeCloudStorageError(503, "busy"), 503,
       Legacy("cloud storage: HTTP 503: busy", Code("ErrCloudUnreachable"))},
      {"host not found is no access state", Error(xqs::kErrHostNotFound), 500,
       Legacy("Internal Server Error", Err("internal error"))},
  };
  ExpectAnswers(cases);
  auto expired = Send(xqs::MakeSubscriptionExpiredError({.expired_at = "2026-01-02T00:00:00Z",
                                                         .data_will_be_deleted_at = "2026-02-02T00:00:00Z"}));
  EXPECT_EQ(expired.status, 402);
  // The metadata is compared as a whole, so a key beyond these three would fail the test.
  EXPECT_EQ(expired.body.at("err").at("metadata"),
            (json::object{{"code", "ErrXQSSubscriptionExpired"}, {"expiredAt", "2026-01-02T00:00:00Z"},
                          {"dataWillBeDeletedAt", "2026-02-02T00:00:00Z"}}));
}

TEST(ErrorListFilename, RefusesSlashesAndDotDotAnywhere) {
  EXPECT_TRUE(IsValidErrorListFilename("errors.csv"));
  // The rule looks for two dots anywhere in the text, not for a path component equal to them,
  // hence "a..b" and "x.." are refused as well.
  for (const char* bad : {"", "a/b", "..", "a..b", "x..", "/errors.csv"}) EXPECT_FALSE(IsValidErrorListFilename(bad)) << bad;
}

TEST(ErrorListDownloadName, SuffixAndCutBetweenCharacters) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  // The zone is pinned to UTC above so that the hour 14 in the expected name does not depend on
  // the machine running the test.
  const auto at = sys_days{2026y / March / 7} + hours(14) + minutes(3) + seconds(59);
  EXPECT_EQ(ErrorListDownloadName("Nightly", at, "errors.csv"), "Backup_Nightly_Mar-07-2026_14-03-59_errors.csv");
  // A name of three-byte characters is cut to whole characters within 222 bytes.
  std::string long_name;
  // One hundred characters of three bytes make 300 bytes, more than the whole name may have, so
  // the cut must happen.
  for (int i = 0; i < 100; ++i) long_name += "\xe5\x82\x99";  // 備
  const std::string got = ErrorListDownloadName(long_name, at, "errors.csv");
  // The suffix takes 32 bytes, which leaves 190 for the stem. "Backup_" uses 7 of them and the
  // other 183 hold exactly 61 characters. Backing up to a character boundary costs at most 2
  // bytes, which is why the lower bound is 219.
  EXPECT_LE(got.size(), 222u);
  EXPECT_GT(got.size(), 219u);
  const std::string suffix = "_Mar-07-2026_14-03-59_errors.csv";
  ASSERT_TRUE(got.ends_with(suffix));
  // A cut inside a character would leave a remainder of 1 or 2 bytes here.
  EXPECT_EQ((got.size() - suffix.size() - std::string("Backup_").size()) % 3, 0u);
  // A suffix of 222 bytes or more leaves no stem.
  const std::string huge(220, 'f');
  // The suffix is 22 + 220 = 242 bytes. It is kept whole even though it exceeds the limit, and the
  // stem goes entirely, including its "Backup_" prefix.
  EXPECT_EQ(ErrorListDownloadName("Nightly", at, huge), "_Mar-07-2026_14-03-59_" + huge);
}

TEST(EscapeFileNameSegment, KeepsTheSegmentCharacters) {
  // Escaping works on bytes, so é becomes its two UTF-8 bytes %C3%A9. The slash is escaped too,
  // while the marks ~$&+:=@ pass unchanged.
  EXPECT_EQ(EscapeFileNameSegment("Backup_a b/é~$&+:=@.csv"), "Backup_a%20b%2F%C3%A9~$&+:=@.csv");
}

}  // namespace
}  // namespace tavix::api::remotebackup
