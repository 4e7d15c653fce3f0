/*
 * Checks the retention actions from the request's text to the error code, against a fixed time so
 * that expiry boundaries come out the same on each run. Bodies go through parsing and validation
 * as one chain, while the row rules run on rows made by hand. Two further tests cover how absolute
 * paths map to paths inside a drive and how the drive client's errors turn into this module's own.
 */
#include "internal/worm/actions.h"

#include <gtest/gtest.h>

#include "internal/worm/adapters.h"
#include "internal/worm/errors.h"
#include "internal/worm/facts.h"
#include "pellix/fileio/beneath.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::worm {
namespace {

using namespace std::chrono_literals;

// 28 December 2026, 10:00 UTC. The dates written out in the cases below are chosen around this
// instant.
const Time kNow = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 28).time_since_epoch()) + 10h;
// One member without the outer braces, so that Body can put "worm" next to it.
constexpr std::string_view kPath = R"("paths":[{"from":{"driveId":"d1","path":"/a.txt"}}])";

// Doubled braces print as single ones: Body("{}") gives an object with the one path and an empty
// "worm".
std::string Body(std::string_view worm) { return fmt::format("{{{},\"worm\":{}}}", kPath, worm); }

// Each body must parse first, so a wanted error can come from the validation alone.
// "2026-12-28T09:59:59Z" is one second before kNow, and "12:00:00+02:00" on 1 January is 10:00
// UTC, four days after it.
TEST(ValidateActionBody, Table) {
  struct Case {
    std::string name;
    ActionKind kind;
    std::string body;
    std::string want;  // "" for valid
  };
  // The unit "week" and the value 0 are read without complaint and refused by the validation. 100
  // and 101 years stand on either side of the longest retention allowed.
  const std::vector<Case> cases{
      {"no paths", ActionKind::kConvert, R"({"paths":[]})", "paths is required"},
      {"lock editable", ActionKind::kLock, Body(R"({"lockStatus":"editable","retention":"forever"})"),
       "lockStatus must be immutable or appendOnly"},
      {"lock without retention", ActionKind::kLock, Body(R"({"lockStatus":"immutable"})"), "retention is required to lock"},
      {"lock zero days", ActionKind::kLock, Body(R"({"lockStatus":"immutable","retention":{"value":0,"unit":"day"}})"),
       "invalid retention"},
      {"lock one week", ActionKind::kLock, Body(R"({"lockStatus":"immutable","retention":{"value":1,"unit":"week"}})"),
       "invalid retention"},
      {"lock 100 years", ActionKind::kLock, Body(R"({"lockStatus":"appendOnly","retention":{"value":100,"unit":"year"}})"),
       ""},
      {"lock 101 years", ActionKind::kLock, Body(R"({"lockStatus":"appendOnly","retention":{"value":101,"unit":"year"}})"),
       "invalid retention"},
      {"lock forever", ActionKind::kLock, Body(R"({"lockStatus":"appendOnly","retention":"forever"})"), ""},
      {"extend nothing", ActionKind::kExtend, Body("{}"), "extendBy, retention:forever, or expiresAt is required"},
      {"extend two", ActionKind::kExtend,
       Body(R"({"extendBy":{"value":1,"unit":"day"},"expiresAt":"2027-03-01T12:00:00Z"})"),
       "provide only one of extendBy, retention, or expiresAt"},
      {"extend finite retention", ActionKind::kExtend, Body(R"({"retention":{"value":1,"unit":"year"}})"),
       "finite retention is not accepted for extend; use extendBy"},
      {"extend forever", ActionKind::kExtend, Body(R"({"retention":"forever"})"), ""},
      {"extend by zero", ActionKind::kExtend, Body(R"({"extendBy":{"value":0,"unit":"hour"}})"), "invalid retention"},
      {"expiresAt past", ActionKind::kExtend, Body(R"({"expiresAt":"2026-12-28T09:59:59Z"})"), "expiresAt must be in the future"},
      {"expiresAt too far", ActionKind::kExtend, Body(R"({"expiresAt":"2127-12-29T10:00:00Z"})"),
       "expiresAt exceeds the maximum retention of 100 years"},
      {"expiresAt with offset", ActionKind::kExtend, Body(R"({"expiresAt":"2027-01-01T12:00:00+02:00"})"), ""},
      // A date centuries away is read and refused for its distance, not as unreadable.
      {"expiresAt centuries away", ActionKind::kExtend, Body(R"({"expiresAt":"2300-01-01T00:00:00Z"})"),
       "expiresAt exceeds the maximum retention of 100 years"},
      {"expiresAt in the last year", ActionKind::kExtend, Body(R"({"expiresAt":"9999-12-31T23:59:59Z"})"),
       "expiresAt exceeds the maximum retention of 100 years"},
      {"expiresAt with a fraction", ActionKind::kExtend, Body(R"({"expiresAt":"2027-01-01T12:00:00.25Z"})"), ""},
      {"convert", ActionKind::kConvert, Body("{}"), ""},
  };
  for (const auto& c : cases) {
    auto body = ParseActionBody(c.body);
    ASSERT_TRUE(body) << c.name << ": " << body.error().message();
    auto st = ValidateActionBody(c.kind, *body, kNow);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      // Compared in full because this text is what the client gets as its answer.
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(ParseActionBody, BindingFailures) {
  // Unlike the table above, these texts must already fail to bind: wrong kinds, a blank or missing
  // field of "from", and times that are not RFC 3339.
  for (const std::string& text : {std::string("not json"), Body(R"({"retention":"someday"})"),
                                  std::string(R"({"paths":[{"from":{"driveId":" ","path":"/a"}}]})"),
                                  std::string(R"({"paths":[{"from":{"driveId":"d"}}]})"),
                                  Body(R"({"expiresAt":"tomorrow"})"), Body(R"({"lockStatus":7})"),
                                  // Not RFC 3339: a negative year, a letter in the seconds, no zone.
                                  Body(R"({"expiresAt":"-6959-01-01T00:00:p2767"})"),
                                  Body(R"({"expiresAt":"-6959-01-01T00:00:00Z"})"),
                                  Body(R"({"expiresAt":"2027-01-01T12:00:00"})")}) {
    EXPECT_FALSE(ParseActionBody(text)) << text;
  }
  auto bad = ParseActionBody(Body(R"({"retention":"someday"})"));
  // The refused text is quoted back in the message.
  EXPECT_EQ(bad.error().message(), "invalid retention \"someday\"");
}

// Sets just the two fields that these tests vary; no expiry means locked forever.
model::WormFile Row(std::string status, std::optional<Time> expires) {
  model::WormFile f;
  f.lock_status = std::move(status);
  f.expires_at = expires;
  return f;
}

TEST(ActionRules, RelockExtendConvert) {
  EXPECT_TRUE(Relockable(std::nullopt, kNow));
  EXPECT_TRUE(Relockable(Row("editable", std::nullopt), kNow));
  EXPECT_TRUE(Relockable(Row("immutable", kNow), kNow));  // expired exactly now: a new cycle
  // One second before its end the lock still holds.
  EXPECT_FALSE(Relockable(Row("immutable", kNow + 1s), kNow));
  // Without an expiry the lock does not run out, so the file cannot be locked anew.
  EXPECT_FALSE(Relockable(Row("appendOnly", std::nullopt), kNow));

  EXPECT_TRUE(pellix::Is(Extendable(std::nullopt, kNow).error(), kErrNotLocked));
  EXPECT_TRUE(pellix::Is(Extendable(Row("immutable", kNow - 1s), kNow).error(), kErrRetentionExpired));
  // An immutable row is refused for its state although it has not expired.
  EXPECT_TRUE(pellix::Is(Convertible(Row("immutable", std::nullopt), kNow).error(), kErrNotAppendOnly));
  // Here the state is right and the expiry decides.
  EXPECT_TRUE(pellix::Is(Convertible(Row("appendOnly", kNow - 1s), kNow).error(), kErrRetentionExpired));
  EXPECT_TRUE(Convertible(Row("appendOnly", kNow + 1h), kNow));

  ActionBody by_day;
  by_day.extend_by = model::WormDuration{1, "day"};
  auto forever_row = Row("immutable", std::nullopt);
  // A row locked forever has no end to which a day could be added.
  EXPECT_TRUE(pellix::Is(ResolveExtendTarget(forever_row, by_day, kNow).error(), kErrLockedForever));
  auto dated = Row("immutable", kNow + 1h);
  auto later = ResolveExtendTarget(dated, by_day, kNow);
  ASSERT_TRUE(later);
  // The day is added to the row's end: 1 hour plus 24 hours. The first star opens the result, the
  // second the optional in it.
  EXPECT_EQ(**later, kNow + 25h);
  ActionBody earlier;
  // 30 minutes from now is in the future, but earlier than the row's end in 1 hour, so it would
  // shorten the lock.
  earlier.expires_at = kNow + 30min;
  auto shorter = ResolveExtendTarget(dated, earlier, kNow);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(ActionErrorCode(shorter.error()), "E_FAILED_RETENTION_COND");
  ActionBody forever;
  forever.retention = model::WormRetention{true, {}};
  auto to_forever = ResolveExtendTarget(forever_row, forever, kNow);
  ASSERT_TRUE(to_forever);
  // Looks at the optional inside the result: empty is the answer "forever", not a failure. Asking
  // for forever on a row that already has it is accepted.
  EXPECT_FALSE(*to_forever);
  // A date against a row locked forever would shorten it.
  ActionBody date;
  date.expires_at = kNow + 24h;
  EXPECT_TRUE(pellix::Is(ResolveExtendTarget(forever_row, date, kNow).error(), kErrShorterRetention));

  EXPECT_EQ(ExpiryLog(std::nullopt), "forever");
  // The 250 ms are dropped, since the log shows whole seconds.
  EXPECT_EQ(ExpiryLog(Time(std::chrono::sys_days(std::chrono::year(2027) / 3 / 1).time_since_epoch()) + 12h + 250ms),
            "2027-03-01T12:00:00Z");
  EXPECT_EQ(ActionErrorCode(pellix::Error(kErrRetentionExpired)), "E_WORM_RETENTION_EXPIRED");
  EXPECT_EQ(ActionErrorCode(pellix::Error(kErrSealFileGone)), "E_WORM_FILE_GONE");
  EXPECT_EQ(ActionErrorCode(pellix::Error(kErrSealDeferred)), "E_WORM_FILE_OPEN_FOR_WRITE");
  // A file still open for writing answers 409, whereas the already locked one below gets 422.
  EXPECT_EQ(ActionErrorStatus(pellix::Error(kErrSealDeferred)), 409);
  EXPECT_EQ(ActionErrorCode(pellix::Error(kErrAlreadyLocked)), "E_WORM_ALREADY_LOCKED");
  EXPECT_EQ(ActionErrorStatus(pellix::Error(kErrAlreadyLocked)), 422);
}

// Two kinds of failure are kept apart: an absolute path that leads out of the drive, and a
// relative or empty one for which the question cannot be answered.
TEST(InDrivePath, Table) {
  struct Case {
    std::string root, abs, want;  // want "outside" / "undecidable"
  };
  // "/v/d/.database/x" begins with the characters of the root but is not below it, so comparing
  // plain prefixes would be wrong. ".." and doubled slashes are resolved first: "a/../b.txt"
  // becomes "/b.txt", while "/../x" ends outside.
  const std::vector<Case> cases{
      {"/v/d/.data", "/v/d/.data", "/"},
      {"/v/d/.data", "/v/d/.data/a/b.txt", "/a/b.txt"},
      {"/v/d/.data", "/v/d/.data/a/../b.txt", "/b.txt"},
      {"/v/d/.data", "/v/d/.data/../x", "outside"},
      {"/v/d/.data", "/v/d/.database/x", "outside"},
      {"/v/d/.data", "/etc/passwd", "outside"},
      {"/v/d/.data", "relative/x", "undecidable"},
      {"/v/d/.data", "", "undecidable"},
      {"/v/d/.data/", "/v/d/.data//a//b", "/a/b"},
  };
  // The two words in `want` cannot be mistaken for a result, because the expected paths begin with
  // a slash.
  for (const auto& c : cases) {
    auto got = InDrivePath(c.root, c.abs);
    if (c.want == "outside") {
      ASSERT_FALSE(got) << c.abs;
      EXPECT_TRUE(pellix::Is(got.error(), pellix::fileio::kOutsideRoot)) << c.abs;
    } else if (c.want == "undecidable") {
      ASSERT_FALSE(got) << c.abs;
      EXPECT_TRUE(pellix::Is(got.error(), kUndecidable)) << c.abs;
    } else {
      ASSERT_TRUE(got) << c.abs;
      EXPECT_EQ(*got, c.want) << c.abs;
    }
  }
  // Joining does not fail on ".." but stops it at the root: "/../../etc/passwd" counts as
  // "/etc/passwd" and lands below the drive's folder.
  EXPECT_EQ(JoinRoot("/v/d/.data", "/../../etc/passwd"), "/v/d/.data/etc/passwd");
  // The drive's own root gives the folder without a slash at the end.
  EXPECT_EQ(JoinRoot("/v/d/.data", "/"), "/v/d/.data");
}

TEST(Adapters, ClientErrorsCompareAsBothSentinels) {
  namespace dc = drive_config::client;
  struct Case {
    // References, so the errors are built from the client's own sentinels and not from copies of
    // them.
    const pellix::Sentinel& client;
    const pellix::Sentinel& ours;
    bool seal;
  };
  const std::vector<Case> cases{{dc::kErrWormFileOpenForWrite, kErrSealDeferred, true},
                                {dc::kErrWormFileGone, kErrSealFileGone, true},
                                {dc::kErrWormDiffTimedOut, kErrRollTimedOut, false},
                                {dc::kErrWormDiffOverCap, kErrRollOverCap, false},
                                {dc::kErrWormRollCanceled, kErrRollCanceled, false}};
  for (const auto& c : cases) {
    // Seal and roll errors go through separate mappers; the flag picks the one that knows the
    // sentinel.
    auto mapped = c.seal ? MapSealError(pellix::Error(c.client)) : MapRollError(pellix::Error(c.client));
    // The client's sentinel must still match after the mapping, so code that tests for it goes on
    // working, and the module's own one matches as well.
    EXPECT_TRUE(pellix::Is(mapped, c.client)) << c.ours.text();
    EXPECT_TRUE(pellix::Is(mapped, c.ours)) << c.ours.text();
    // The message has to begin with this module's wording; what follows it is left open.
    EXPECT_TRUE(mapped.message().starts_with(c.ours.text())) << mapped.message();
  }
  // An error that matches no known sentinel keeps its message as it was.
  auto other = MapRollError(pellix::Error("boom"));
  EXPECT_EQ(other.message(), "boom");
  // No expiry becomes this fixed number, so forever also has a value in seconds.
  EXPECT_EQ(ExpirySeconds(std::nullopt), 9223372036);
  // The 999 ms are cut off and not rounded up to the next second.
  EXPECT_EQ(ExpirySeconds(Time(std::chrono::seconds(1'800'000'000) + 999ms)), 1'800'000'000);
}

}  // namespace
}  // namespace tavix::worm
