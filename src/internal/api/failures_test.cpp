/*
 * Checks how errors turn into HTTP answers and how request values are read, mostly with tables of
 * cases run through a recorder in place of a real connection. One group covers the shared failure
 * answers, the status of a failed batch and the error codes of file operations. The other covers
 * query lists, typed parameters and the user record that the legacy routes expect in the request
 * context. Response bodies are compared as whole strings, so a changed member order or an added
 * member fails a test.
 */
#include "internal/api/failures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <boost/json/serialize.hpp>

#include "brevane/pkg/auth/auth.h"
#include "pellix/database/database.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/matchers.h"

namespace tavix::api {
namespace {

using pellix::http::httptest::NewRequest;
using pellix::http::httptest::ResponseRecorder;

// Only the text of strerror goes into the error, not the number, so the errno rows below show that
// failures are recognised by their message.
pellix::Error SysErr(int code) { return pellix::Errorf("open /pool/x: {}", std::strerror(code)); }

// A status of 0 stands for an error SendError does not know: it must return false and leave the
// response untouched, so that the caller can still answer. The rows with an empty body check the
// status alone.
TEST(SendError, TheFailuresEveryLegacyFamilyKnows) {
  struct Case {
    std::string name;
    pellix::Error err;
    int status;  // 0: not answered
    std::string body;
  } cases[] = {
      {"bad body", pellix::Wrap(kInvalidRequestBody, "bind"), 400,
       R"({"err":{"msg":"Bad Request","data":[],"metadata":{"error":"bind: invalid request body"}},"type":"single","data":null})"},
      {"manager only", kManagerOnly, 403,
       R"({"err":{"msg":"no permission: operation is restricted to system managers only","data":[],"metadata":null},"type":"single","data":null})"},
      {"wrapped no permission", pellix::Wrap(kOwnerOnly, "edit drive"), 403,
       R"({"err":{"msg":"edit drive: no permission: operation is restricted to owner only","data":[],"metadata":null},"type":"single","data":null})"},
      {"access prohibited", kAccessProhibited, 403,
       R"({"err":{"msg":"Forbidden","data":[],"metadata":null},"type":"single","data":null})"},
      {"name too long", pellix::Error("rename: File name too long"), 403,
       R"({"err":{"msg":"file name too long","data":[],"metadata":{"code":"E_FILE_NAME_TOO_LONG"}},"type":"single","data":null})"},
      {"quota", pellix::Error("write: Disk quota exceeded"), 507, ""},
      {"quota sentinel", kInsufficientDiskQuota, 507, ""},
      {"no space", SysErr(ENOSPC), 507, ""},
      {"read-only", SysErr(EROFS), 403,
       R"({"err":{"msg":"destination is read-only","data":[],"metadata":{"code":"E_DESTINATION_READ_ONLY"}},"type":"single","data":null})"},
      {"database away", pellix::Wrap(pellix::Error(pellix::database::kConnectionFailure, "connect to database: refused"), "get drives"), 503,
       R"({"err":{"msg":"Service Unavailable","data":[],"metadata":null},"type":"single","data":null})"},
      {"other", pellix::Error("boom"), 0, ""},
  };
  for (const auto& c : cases) {
    // A fresh recorder per case keeps a header written by one case from being seen by the next.
    ResponseRecorder w;
    auto r = NewRequest("GET", "/x");
    pellix::http::router::Context ctx(r, w);
    bool answered = SendError(ctx, c.err);
    EXPECT_EQ(answered, c.status != 0) << c.name;
    if (!answered) {
      EXPECT_FALSE(w.HeaderWritten()) << c.name;
      continue;
    }
    EXPECT_EQ(w.code(), c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body) << c.name;
    }
  }
}

// With refusals alone the first item's kind picks the status: wrong_state, unknown, busy gives
// 400, while unknown, wrong_state gives 404. One item without a kind, or with kUnavailable, turns
// the whole batch into 500 wherever it stands.
TEST(BatchFailureStatus, TheCallersMistakesAnswerByTheFirstAndAnyFaultOfOursBy500) {
  const pellix::Error unknown(pellix::Kind::kNotFound, "got shared drive Ghost err: Resource Not Found");
  const pellix::Error wrong_state(pellix::Kind::kInvalid, "shared drive is not deactivated");
  const pellix::Error busy(pellix::Kind::kConflict, "an ACL write is already in progress for this drive");
  // No kind is given here; the "status 500" in the text is just text.
  const pellix::Error fault("delete drive: tvdc: status 500");
  const pellix::Error away(pellix::Kind::kUnavailable, "database: connection refused");
  struct Case {
    std::string name;
    pellix::Error err;
    int want;
  } cases[] = {
      {"one item that names nothing", pellix::Join({unknown}), 404},
      {"the first item decides", pellix::Join({unknown, wrong_state}), 404},
      {"in either order", pellix::Join({wrong_state, unknown, busy}), 400},
      {"wrapped items keep their kind", pellix::Join({pellix::Wrap(busy, "put drive 'x' permission failed")}), 409},
      {"a fault without a kind among refusals", pellix::Join({unknown, fault}), 500},
      {"a peer away among refusals", pellix::Join({wrong_state, away}), 500},
      {"a single fault", fault, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BatchFailureStatus(c.err), c.want);
  }
}

// The order of the checks matters when an error matches more than one: not found joined with a
// full quota gives E_NOT_FOUND. An unknown error gives nullopt rather than a catch-all code, which
// lets ToErrCode of the file batches go on with its own checks.
TEST(CommonFileOpErrCode, FirstMatchingStepDecides) {
  struct Case {
    std::string name;
    pellix::Error err;
    std::optional<std::string> code;
  } cases[] = {
      {"invalid path", kInvalidPath, "E_INVALID_PATH"},
      {"not found before quota", pellix::Join({pellix::Error(kNotFound), pellix::Error(kInsufficientDiskQuota)}), "E_NOT_FOUND"},
      {"name too long", pellix::Error("mkdir: file name too long"), "E_FILE_NAME_TOO_LONG"},
      {"quota text", pellix::Error("copy: disk quota exceeded"), "E_INSUFFICIENT_DISK_QUOTA"},
      {"EDQUOT", SysErr(EDQUOT), "E_INSUFFICIENT_DISK_QUOTA"},
      {"worm", kWormReplaceForbidden, "E_WORM_REPLACE_FORBIDDEN"},
      {"ENOSPC", SysErr(ENOSPC), "E_INSUFFICIENT_SPACE"},
      {"EROFS", SysErr(EROFS), "E_DESTINATION_READ_ONLY"},
      {"EACCES", SysErr(EACCES), "E_PERMISSION_DENIED"},
      {"EPERM", SysErr(EPERM), "E_PERMISSION_DENIED"},
      {"escape", pellix::Error("resolve: path escapes drive root"), "E_SYMLINK_NOT_ALLOWED"},
      {"other", pellix::Error("boom"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CommonFileOpErrCode(c.err), c.code) << c.name;
}

TEST(RequestReaders, QueryListsAndParameters) {
  // Once decoded, ids is " a ,b,, c", with blanks around some items and an empty item between two
  // commas; blank holds nothing but two spaces.
  auto r = NewRequest("GET", "/x?ids=%20a%20,b,,%20c&blank=%20%20&limit=-1&page=x&offset=7&force=yes&on=1&taskId=zz");
  r.vars["driveId"] = "0b5d1c7e-2f4a-4c1b-9d3e-5f6a7b8c9d0e";
  // Items are trimmed, yet the empty one keeps its place. Callers that do not want empty items
  // drop them on their own, as CancelFileBatchOperations does.
  EXPECT_EQ(QueryStringArray(r, "ids"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(QueryStringArray(r, "blank"), std::nullopt);
  EXPECT_EQ(QueryStringArray(r, "absent"), std::nullopt);

  auto p = ParamsOf(r);
  // A negative limit has its own sentinel, while text that is no number gets a message naming the
  // parameter.
  EXPECT_THAT(ParseOptionalInt(p, "limit", 10), pellix::testing::ErrorIs(kInvalidLimit));
  auto page = ParseOptionalInt(p, "page", 1);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "invalid value: page");
  // The fallback of -1 differs from both wanted values, so a failed parse cannot pass for 7 or for
  // the default 5.
  EXPECT_EQ(ParseOptionalInt(p, "offset", 0).value_or(-1), 7);
  EXPECT_EQ(ParseOptionalInt(p, "absent", 5).value_or(-1), 5);
  // "yes" does not count as true and raises no error either; "1" does count, and an absent name
  // gives the default.
  EXPECT_FALSE(ParseOptionalBool(p, "force", false));
  EXPECT_TRUE(ParseOptionalBool(p, "on", false));
  EXPECT_TRUE(ParseOptionalBool(p, "absent", true));

  // driveId was set as a route variable, not in the query: ParamsOf offers both through one map.
  EXPECT_TRUE(ParseRequiredUUID(p, "driveId"));
  auto missing = ParseRequiredUUID(p, "userId");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid value: missing userId");
  auto bad = ParseRequiredUUID(p, "taskId");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid value: invalid UUID for taskId");
  // Braces, the urn:uuid: prefix and the form without dashes are accepted besides the usual
  // spelling.
  for (std::string form : {"{0b5d1c7e-2f4a-4c1b-9d3e-5f6a7b8c9d0e}", "urn:uuid:0b5d1c7e-2f4a-4c1b-9d3e-5f6a7b8c9d0e",
                           "0b5d1c7e2f4a4c1b9d3e5f6a7b8c9d0e"}) {
    EXPECT_TRUE(ParseRequiredUUID(Params{{"id", form}}, "id")) << form;
  }
  // A request without a user record gives an empty id, not an error; LoginUser of the file batches
  // turns that into its 401.
  EXPECT_EQ(GetUserID(r), "");
}

// ParseAuthUser writes the refusal itself, so a handler that gets nothing back has only to return.
TEST(RequestReaders, AuthUserOfLegacyRoutes) {
  struct Case {
    std::string name;
    std::optional<std::string> user;  // nullopt: no record in the request
    int status;                       // 0: passes
    std::string msg;
  } cases[] = {
      {"no record", std::nullopt, 403, "forbidden"},
      {"empty id", "", 403, "invalid auth user ID"},
      {"malformed id", "alice", 403, "invalid auth user ID"},
      {"user", "0b5d1c7e-2f4a-4c1b-9d3e-5f6a7b8c9d0e", 0, ""},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    auto r = NewRequest("GET", "/x");
    // An absent record and a record with an empty id are different cases with different messages,
    // hence the optional around the id.
    if (c.user) {
      brevane::auth::User u;
      u.UniqueID = *c.user;
      r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
    }
    pellix::http::router::Context ctx(r, w);
    auto got = ParseAuthUser(ctx);
    EXPECT_EQ(got.has_value(), c.status == 0) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(got->unique_id, *c.user) << c.name;
      // On success nothing may have been written yet, since the handler's own answer is still to
      // come.
      EXPECT_FALSE(w.HeaderWritten()) << c.name;
      continue;
    }
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(w.body(), R"({"err":{"msg":")" + c.msg + R"(","data":[],"metadata":null},"type":"single","data":null})")
        << c.name;
  }
}

}  // namespace
}  // namespace tavix::api
