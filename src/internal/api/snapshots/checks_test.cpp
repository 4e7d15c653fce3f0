/*
 * Pins the request checks and the failure answers of the snapshot routes, mostly through tables of
 * cases. Body tests send JSON through a real Context by way of Bind, then run the matching Check
 * function, so each case shows which of the two stages refuses it. Answer tests pass an error
 * through Send and read back the recorded status and JSON. The expected texts are part of the
 * contract: changing a message or the order of checks in the code shows up here as a failed row.
 */
#include "internal/api/snapshots/checks.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/api/failures.h"
#include "internal/snapshot/controller.h"
#include "internal/snapshot/core/setting_core.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/snapshot/worm_lock.h"
#include "internal/storage/multipool/multipool.h"
#include "internal/subvol/hard_retention.h"
#include "pellix/http/httptest/httptest.h"

namespace tavix::api::snapshots {
namespace {

namespace json = boost::json;
namespace snaperrors = tavix::snapshot::errors;

// Binds the body as a handler does; the binding's failure or the bound value.
template <typename T>
pellix::Result<T> Bind(const std::string& body) {
  // Method and path are placeholders for the binding, which needs a request with a body. The
  // recorder is there because a Context takes one; nothing is read from it.
  auto r = pellix::http::httptest::NewRequest("PUT", "/x", body);
  pellix::http::httptest::ResponseRecorder w;
  pellix::http::router::Context c(r, w);
  T out;
  // A binding failure returns from here, so a test can tell a body refused by decoding or Validate
  // from one refused by a later check.
  PX_TRY(c.BindBody(out));
  return out;
}

// Folds a status into one string, so a table can hold success and the exact failure text in the
// same column.
std::string Outcome(const pellix::Status& st) { return st ? "ok" : st.error().message(); }

// The rows also fix which rule speaks first. A lone tab counts as empty, while a tab inside a name
// is an invalid character; " lead" is not trimmed and falls on the space rule. 0x7f is the first
// byte past '~', and 255 and 256 stand on either side of the length limit.
TEST(SnapshotName, Rules) {
  struct Case {
    std::optional<std::string> name;
    std::string want;
  } cases[] = {
      {std::nullopt, "ok"},
      {"daily-2024_01.bak", "ok"},
      {"a!~", "ok"},
      {"", "snapshot name cannot be empty"},
      {"   ", "snapshot name cannot be empty"},
      {"\t", "snapshot name cannot be empty"},
      {" lead", "snapshot name cannot contain '/', '@', '#', or space"},
      {"a b", "snapshot name cannot contain '/', '@', '#', or space"},
      {"a/b", "snapshot name cannot contain '/', '@', '#', or space"},
      {"a@b", "snapshot name cannot contain '/', '@', '#', or space"},
      {"a#b", "snapshot name cannot contain '/', '@', '#', or space"},
      {"a\tb", "snapshot name contains invalid characters"},
      {"caf\xc3\xa9", "snapshot name contains invalid characters"},
      {"a\x7f", "snapshot name contains invalid characters"},
      {std::string(255, 'n'), "ok"},
      {std::string(256, 'n'), "snapshot name cannot be longer than 255 characters"},
      {std::string(8 << 20, 'n'), "snapshot name cannot be longer than 255 characters"},
  };
  for (const auto& c : cases) {
    // The label is cut to 40 characters because one of the names is 8 MiB long and would flood the
    // failure output.
    EXPECT_EQ(Outcome(CheckUpdate({.Name = c.name})), c.want) << (c.name ? c.name->substr(0, 40) : "<none>");
  }
}

// The limit has to hold in Bind already, before any handler code runs. Keys are written both as
// "description" and "Description", since binding ignores their case.
TEST(SnapshotName, DescriptionLimitIsTheBindingRule) {
  auto ok = Bind<UpdateSnapshotReq>(R"({"description":")" + std::string(40, 'd') + R"("})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Description, std::string(40, 'd'));
  EXPECT_FALSE(ok->Name);
  // A body that changes just the description has no name, and CheckUpdate must let it through.
  EXPECT_TRUE(CheckUpdate(*ok));
  EXPECT_FALSE(Bind<UpdateSnapshotReq>(R"({"Description":")" + std::string(41, 'd') + R"("})"));
  // Forty characters, not forty bytes.
  std::string accented;
  // Each round adds one letter of two bytes, giving 40 characters in 80 bytes. A limit counted in
  // bytes would refuse this text.
  for (int i = 0; i < 40; ++i) accented += "\xc3\xa9";
  EXPECT_TRUE(Bind<UpdateSnapshotReq>(R"({"Description":")" + accented + R"("})"));
  // No snapshot record can hold a NUL; a take binds by the same rule.
  for (const char* text : {R"("a\u0000b")", R"("\u0000")"}) {
    EXPECT_FALSE(Bind<UpdateSnapshotReq>(std::string(R"({"description":)") + text + "}")) << text;
    // The explicit length 3 is needed: built from the literal alone, the string would end at the
    // NUL and hold just "a", which passes.
    EXPECT_FALSE(CheckDescription(std::string("a\0b", 3)));
  }
  EXPECT_TRUE(CheckDescription(std::string(40, 'd')));
  EXPECT_FALSE(CheckDescription(std::string(41, 'd')));
}

// A lock body's check: "ok", "invalid value", "retention condition failed", or "bind"
// when the body does not decode.
std::string WormOutcome(const std::string& worm) {
  auto req = Bind<UpdateSnapshotLockReq>(R"({"worm":)" + worm + "}");
  if (!req) return "bind";
  // No case expects this text, so a body whose worm part got lost on the way fails its row with a
  // telling value.
  if (!req->Worm) return "no worm";
  auto st = CheckWorm(*req->Worm);
  if (st) return "ok";
  // Compares sentinels rather than texts, so context wrapped around an error would not change the
  // outcome.
  if (pellix::Is(st.error(), kInvalidValue)) return "invalid value";
  if (pellix::Is(st.error(), kErrRetentionCondition)) return "retention condition failed";
  return st.error().message();
}

// Covers each lock kind with the fields it may and may not carry. "Invalid value" stands for a
// wrong kind, action or combination, "retention condition failed" for a well-formed duration out
// of range, and "bind" for a body that never reaches CheckWorm. With "add", value 0 and the unit
// "week" both decode and fail on the range rule.
TEST(SnapshotWormLock, Bodies) {
  // CheckWorm looks at whether an expiry is present, not at how it compares with the clock, so a
  // fixed date serves in every row that needs one.
  const std::string future = R"("expiresAt":"2099-01-01T00:00:00Z")";
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"lockKind":"standard","action":"extend"})", "ok"},
      {R"({"lockKind":"none"})", "ok"},
      {R"({"lockKind":"none","retention":"forever"})", "invalid value"},
      {R"({"lockKind":"standard","extendBy":{"value":1,"unit":"day"}})", "invalid value"},
      {R"({"lockKind":"standard",)" + future + "}", "invalid value"},
      {R"({"lockKind":"locked"})", "invalid value"},
      {R"({"lockKind":""})", "invalid value"},
      {R"({"lockKind":"immutable"})", "invalid value"},
      {R"({"lockKind":"immutable","action":"replace","retention":"forever"})", "invalid value"},
      // add: exactly one of retention and expiry, never an extension
      {R"({"lockKind":"immutable","action":"add","retention":"forever"})", "ok"},
      {R"({"lockKind":"immutable","action":"add","retention":{"value":7,"unit":"day"}})", "ok"},
      {R"({"lockKind":"immutable","action":"add",)" + future + "}", "ok"},
      {R"({"lockKind":"immutable","action":"add","retention":"forever",)" + future + "}", "invalid value"},
      {R"({"lockKind":"immutable","action":"add"})", "invalid value"},
      {R"({"lockKind":"immutable","action":"add","retention":"forever","extendBy":{"value":1,"unit":"day"}})",
       "invalid value"},
      {R"({"lockKind":"immutable","action":"add","retention":{"value":0,"unit":"day"}})", "retention condition failed"},
      {R"({"lockKind":"immutable","action":"add","retention":{"value":1,"unit":"week"}})", "retention condition failed"},
      // extend: a retention only as "forever", exactly one of the three
      {R"({"lockKind":"immutable","action":"extend","retention":"forever"})", "ok"},
      {R"({"lockKind":"immutable","action":"extend","extendBy":{"value":3,"unit":"month"}})", "ok"},
      {R"({"lockKind":"immutable","action":"extend",)" + future + "}", "ok"},
      {R"({"lockKind":"immutable","action":"extend","retention":{"value":1,"unit":"day"}})", "invalid value"},
      {R"({"lockKind":"immutable","action":"extend"})", "invalid value"},
      {R"({"lockKind":"immutable","action":"extend","extendBy":{"value":1,"unit":"day"},)" + future + "}",
       "invalid value"},
      {R"({"lockKind":"immutable","action":"extend","extendBy":{"value":0,"unit":"day"}})", "retention condition failed"},
      {R"({"lockKind":"immutable","action":"extend","extendBy":{"value":1,"unit":"week"}})", "retention condition failed"},
      // decoding
      {R"({"lockKind":"immutable","action":"add","retention":"always"})", "bind"},
      {R"({"lockKind":"immutable","action":"add","expiresAt":"tomorrow"})", "bind"},
      {R"("immutable")", "bind"},
  };
  for (const auto& c : cases) EXPECT_EQ(WormOutcome(c.body), c.want) << c.body;
}

// 100 years and 1200 months are the same span and both pass. 876576 hours are 876576 / 24 = 36524
// days, just inside. 53568000 minutes are 53568000 / 1440 = 37200 days, hundreds of days more than
// a century, so they fail although the count itself is accepted.
TEST(SnapshotWormLock, RetentionEndsWithinAHundredYearsAndADay) {
  struct Case {
    std::int64_t value;
    std::string unit, want;
  } cases[] = {
      {100, "year", "ok"},
      {1200, "month", "ok"},
      {101, "year", "retention condition failed"},
      {53568000, "minute", "retention condition failed"},  // within the count bound, past the end
      {53568001, "minute", "retention condition failed"},
      {876576, "hour", "ok"},  // 36524 days
  };
  for (const auto& c : cases) {
    const std::string d = R"({"value":)" + std::to_string(c.value) + R"(,"unit":")" + c.unit + R"("})";
    EXPECT_EQ(WormOutcome(R"({"lockKind":"immutable","action":"add","retention":)" + d + "}"), c.want) << d;
    // The same duration must fare alike as an extension, because CheckWormExtend judges it by the
    // rules of a retention.
    EXPECT_EQ(WormOutcome(R"({"lockKind":"immutable","action":"extend","extendBy":)" + d + "}"), c.want) << d;
  }
}

// Two decoders are at work: the outer keys go through the described struct, the keys inside the
// lock through ParseSnapshotWormReq. Both have to ignore case.
TEST(SnapshotWormLock, LockBodyKeysIgnoreCase) {
  auto req = Bind<UpdateSnapshotLockReq>(R"({"LOCKED":true,"Worm":{"LockKind":"immutable","ACTION":"add","Retention":"forever"}})");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->Locked, true);
  ASSERT_TRUE(req->Worm);
  EXPECT_EQ(req->Worm->lock_kind, "immutable");
  EXPECT_EQ(req->Worm->action, "add");
  ASSERT_TRUE(req->Worm->retention);
  EXPECT_TRUE(req->Worm->retention->forever);
  // Absent members stay unset instead of turning into false or an empty lock, so "not mentioned"
  // differs from "unlock".
  auto empty = Bind<UpdateSnapshotLockReq>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Locked);
  EXPECT_FALSE(empty->Worm);
}

// Rows marked "bind" fail in Validate: a blank schedule, an interval of 4 or 721, a maximum of 0
// or 257. An enabled schedule with interval 0 is not blank and binds, so it gets as far as
// CheckSchedule. An empty body is fine as a partial change but not as a full upsert.
TEST(SnapshotSettings, Bodies) {
  const std::string schedule =
      R"("Schedule":{"Interval":60,"Weekdays":"1,3","FirstRunTime":"08:00","LastRunTime":"18:30","Enable":true})";
  struct Case {
    std::string body;
    bool partial;
    std::string want;  // "bind" when binding refuses it
  } cases[] = {
      {"{" + schedule + R"(,"MaxSnapshots":10})", false, "ok"},
      {R"({"MaxSnapshots":10})", false, "missing fields"},
      {"{" + schedule + "}", false, "missing fields"},
      {"{}", false, "missing fields"},
      {R"({"MaxSnapshots":10})", true, "ok"},
      {"{" + schedule + "}", true, "ok"},
      {"{}", true, "ok"},
      {R"({"maxsnapshots":256})", true, "ok"},
      {R"({"MaxSnapshots":1})", true, "ok"},
      {R"({"MaxSnapshots":0})", true, "bind"},
      {R"({"MaxSnapshots":257})", true, "bind"},
      {R"({"Schedule":{}})", true, "bind"},
      {R"({"Schedule":{"Interval":4,"Enable":true}})", true, "bind"},
      {R"({"Schedule":{"Interval":721,"Enable":true}})", true, "bind"},
      {R"({"schedule":{"interval":0,"weekdays":"1"}})", true, "ok"},  // disabled: no rule
      {R"({"Schedule":{"Interval":0,"Enable":true}})", true, "interval can't be 0"},
  };
  for (const auto& c : cases) {
    auto req = Bind<SnapshotSettingReq>(c.body);
    if (!req) {
      // A refused body has no value to check, so the row ends here. The binding's message goes
      // into the output to explain an unexpected refusal.
      EXPECT_EQ("bind", c.want) << c.body << ": " << req.error().message();
      continue;
    }
    EXPECT_EQ(Outcome(CheckSetting(*req, c.partial)), c.want) << c.body << " partial=" << c.partial;
  }
}

// Calls CheckSchedule directly, without binding, so the rows show its rules alone.
TEST(SnapshotSettings, ScheduleRules) {
  // Interval 60 and Enable true are fixed, so the outcome depends on the four texts. With Enable
  // false every row would pass.
  auto s = [](std::string weekdays, std::string monthdays, std::string first, std::string last) {
    return ScheduleReq{.Interval = 60, .Weekdays = weekdays, .Monthdays = monthdays, .FirstRunTime = first,
                       .LastRunTime = last, .Enable = true};
  };
  struct Case {
    ScheduleReq req;
    std::string want;
    // Set for rows where the day parser supplies part of the message. Those are held to the
    // sentinel and the field prefix, not to the whole text.
    bool invalid_value = false;
  } cases[] = {
      {s("1,3", "", "08:00", "18:00"), "ok"},
      {s("", "1,15,L", "8:00", "8:59"), "ok"},
      {s("1,3", "garbage", "08:00", "18:00"), "ok"},  // month days are not read with weekdays
      {s("", "", "08:00", "18:00"), "at least one of weekdays or monthdays must be specified"},
      {s("x", "", "08:00", "18:00"), "", true},
      {s("", "99", "08:00", "18:00"), "", true},
      {s("1", "", "8", "18:00"), "schedule first run time: invalid format"},
      {s("1", "", "24:00", "18:00"), "schedule first run time: invalid format"},
      {s("1", "", "08:60", "18:00"), "schedule first run time: invalid format"},
      {s("1", "", "08:00", "6pm"), "schedule last run time: invalid format"},
      {s("1", "", "18:00", "08:00"), "invalid first and last run time"},
      {s("1", "", "18:50", "18:10"), "ok"},  // minutes are not compared
  };
  for (const auto& c : cases) {
    auto st = CheckSchedule(c.req);
    if (c.invalid_value) {
      ASSERT_FALSE(st) << c.req.Weekdays << "|" << c.req.Monthdays;
      EXPECT_TRUE(pellix::Is(st.error(), kInvalidValue)) << st.error().message();
      // The prefix follows the field that was read: "x" as weekdays blames the weekdays, while
      // empty weekdays with "99" blame the month days.
      EXPECT_TRUE(st.error().message().starts_with(c.req.Weekdays.empty() ? "schedule monthdays: " : "schedule weekdays: "))
          << st.error().message();
      continue;
    }
    EXPECT_EQ(Outcome(st), c.want) << c.req.Weekdays << "|" << c.req.Monthdays << "|" << c.req.FirstRunTime << "|"
                                   << c.req.LastRunTime;
  }
  // Interval 0 and weekdays "x" would each be refused in an enabled schedule. The disabled one
  // returns before either is looked at.
  EXPECT_TRUE(CheckSchedule(ScheduleReq{.Interval = 0, .Weekdays = "x", .Enable = false}));
}

struct Answer {
  int status = 0;
  json::value body;
};

// Runs one error through SendSnapshotError and reads the answer back. json::parse throws on a body
// that is not JSON, so an empty or broken answer fails the test too.
Answer Send(const pellix::Error& err) {
  auto r = pellix::http::httptest::NewRequest("POST", "/x");
  pellix::http::httptest::ResponseRecorder w;
  pellix::http::router::Context c(r, w);
  SendSnapshotError(c, err);
  return {w.code(), json::parse(w.body())};
}

// Each row feeds one error and expects one status. Several errors come wrapped, which shows that
// matching sees through added context and that the context reaches the client's text. The joined
// error holds two sentinels, with the losing one placed first, so it is the table's order that
// decides and not the order in the chain.
TEST(SnapshotErrors, TableInOrder) {
  using pellix::Error;
  auto coded = [](std::string msg, std::string code) { return json::value{{"err", {{"msg", msg}, {"code", code}}}}; };
  struct Case {
    std::string what;
    Error err;
    int status;
    // A null here marks a row that answers in the older envelope and sends it to the second half
    // of the loop.
    json::value body;  // coded answers compared whole
    // Left empty, it means the error's own message is expected.
    std::string legacy_msg = "";
  } cases[] = {
      {"found pool", pellix::Wrap(Error(multipool::kErrPoolStorageFound), "pool p1"), 403,
       coded("Forbidden", "E_POOL_READ_ONLY")},
      // a found pool wins over an invalid value in the same chain
      {"found pool first", pellix::Join({Error(kInvalidValue), Error(multipool::kErrPoolStorageFound)}), 403,
       coded("Forbidden", "E_POOL_READ_ONLY")},
      {"invalid value", pellix::Wrap(Error(kInvalidValue), "lock"), 400, coded("lock: invalid value", "E_INVALID_VALUE")},
      {"retention", Error(kErrRetentionCondition), 400, coded("retention condition failed", "E_FAILED_RETENTION_COND")},
      {"not worm", Error(snapshot::kErrDriveNotWorm), 400, coded("drive is not WORM-enabled", "E_WORM_NOT_ENABLED")},
      {"zfs lock", Error(snaperrors::kErrLockUnsupported), 400,
       coded("snapshot standard lock is not supported on ZFS", "E_SNAPSHOT_LOCK_UNSUPPORTED")},
      {"expiry range", Error(snaperrors::kErrWormExpiryOutOfRange), 400,
       coded("worm lock expiresAt is out of the allowed range", "E_INVALID_VALUE")},
      {"retention conflict", Error(snaperrors::kErrWormRetentionConflict), 409,
       coded("worm lock retention condition conflict", "E_WORM_RETENTION_CONFLICT")},
      {"extend forever", pellix::Wrap(Error(snapshot::kErrExtendForever), "snapshot s1"), 409,
       coded("snapshot s1: cannot extend a lock set to forever", "E_WORM_RETENTION_CONFLICT")},
      {"immutable", Error(snapshot::core::kErrImmutableLockShortened), 403,
       coded("immutable lock cannot be unlocked, downgraded, or shortened", "E_WORM_IMMUTABLE")},
      {"retention can't", Error(snaperrors::kErrRetention), 403, nullptr, "snapshot retention can't be performed"},
      {"limit wrapped", pellix::Wrap(Error(snaperrors::kErrLimitExceeded), "take"), 403, nullptr,
       "take: snapshot limit exceeded"},
      {"total limit", Error(snapshot::core::kErrTotalSnapshotLimit), 403, nullptr, "total snapshot limit reached"},
      {"paused", pellix::Wrap(snaperrors::NewPausedError("ErrSnapshotDeletionQueueFull"), "take"), 403, nullptr, ""},
      {"paused already", Error(subvol::kErrPausedAlready), 403, nullptr, "paused already"},
  };
  for (const auto& c : cases) {
    auto a = Send(c.err);
    EXPECT_EQ(a.status, c.status) << c.what;
    if (!c.body.is_null()) {
      // Comparing the whole body also catches an extra member, not just a wrong text or code.
      EXPECT_EQ(a.body, c.body) << c.what;
      continue;
    }
    // The legacy single envelope: the text, no data, no metadata.
    const auto& err = a.body.at("err").as_object();
    EXPECT_EQ(err.at("msg").as_string(), c.legacy_msg.empty() ? c.err.message() : c.legacy_msg) << c.what;
    EXPECT_TRUE(err.at("data").as_array().empty()) << c.what;
    EXPECT_TRUE(err.at("metadata").is_null()) << c.what;
    EXPECT_EQ(a.body.at("type").as_string(), "single") << c.what;
  }
}

// Covers the last rows of the table and its fallback, which answer through the Context's own
// helpers.
TEST(SnapshotErrors, LegacyAnswers) {
  auto nf = Send(pellix::Wrap(pellix::Error(snaperrors::kErrNotFound), "snapshot s1"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body.at("err").at("msg").as_string(), "snapshot s1: not found");
  for (const pellix::Sentinel* s : {&snapshot::kErrDuplicateKey, &snaperrors::kErrConcurrent}) {
    auto dup = Send(pellix::Wrap(pellix::Error(*s), "take"));
    EXPECT_EQ(dup.status, 409) << s->text();
    // The visible message is fixed for a duplicate; the error's own text, with its context, moves
    // to the metadata.
    EXPECT_EQ(dup.body.at("err").at("msg").as_string(), "Duplicated resource");
    EXPECT_EQ(dup.body.at("err").at("metadata").at("error").as_string(), "take: " + std::string(s->text()));
  }
  // Anything else is 500 and never shows its own text.
  for (const pellix::Error& e : {pellix::Error("pq: connection refused to 10.0.0.1"),
                                 pellix::Error(snaperrors::kErrTimeout), pellix::Error(kNotFound)}) {
    // kNotFound is a different sentinel from snaperrors::kErrNotFound, so it ends in the fallback
    // with 500 rather than 404.
    auto a = Send(e);
    EXPECT_EQ(a.status, 500) << e.message();
    // Searches the whole serialized answer, so the text is caught in whichever member it might
    // turn up.
    EXPECT_EQ(json::serialize(a.body).find(e.message()), std::string::npos) << json::serialize(a.body);
    EXPECT_EQ(a.body.at("err").at("metadata").at("error").as_string(), "snapshot operation failed");
  }
}

TEST(SnapshotErrors, WormRestoreRefusal) {
  auto r = pellix::http::httptest::NewRequest("POST", "/x");
  pellix::http::httptest::ResponseRecorder w;
  pellix::http::router::Context c(r, w);
  // The logger drops what it is given, so this test covers the answer and not the audit line.
  auto log = pellix::logger::Discard();
  DenyWormRestore(c, *log, "Vault", "0b7e2c58-0000-4000-8000-000000000001");
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(json::parse(w.body()),
            (json::value{{"err", {{"msg", "snapshot restore is disabled on WORM drives"}, {"code", "E_WORM_RESTORE_BLOCKED"}}}}));
}

}  // namespace
}  // namespace tavix::api::snapshots
