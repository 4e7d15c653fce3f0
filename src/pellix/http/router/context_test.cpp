/*
 * Checks the answers of Context and its body decoding against an in-memory request and recorder.
 * The answer tests run a callable through Answer_ and compare the status, body and content type it
 * leaves behind. The binding tests build a Context themselves and look at the returned Status and
 * the filled Item, since binding writes no answer. Tests that expect a 500 envelope rely on no
 * internal error handler being set in the process.
 */
#include "pellix/http/router/context.h"

#include <gtest/gtest.h>

#include "pellix/database/database.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pellix/logger/container/container.h"

namespace pellix::http::router {
namespace {

using httptest::NewRequest;
using httptest::ResponseRecorder;

struct Answer {
  int status;
  std::string body;
  std::string content_type;
};

// Runs f on a fresh recorder and copies out what it wrote, so the result outlives the Context. The
// request is taken by value because Context keeps only a reference to it; a test passes its own
// when it needs context values.
template <typename F>
Answer Answer_(F f, Request req = NewRequest("GET", "/")) {
  ResponseRecorder w;
  Context c(req, w);
  f(c);
  return {w.code(), w.body(), w.sent_headers().Get("Content-Type")};
}

TEST(Answers, StatusesAndEnvelopes) {
  const Error cause("dir is not a directory");
  struct Case {
    std::function<void(Context&)> f;
    int status;
    std::string body;
  } cases[] = {
      {[](Context& c) { c.Ok(); }, 200, R"({"err":null,"type":"single","data":"OK"})"},
      {[](Context& c) { c.Accepted(); }, 202, R"({"err":null,"type":"single","data":"Accepted"})"},
      {[&](Context& c) { c.BadRequest(cause); }, 400,
       R"({"err":{"msg":"Bad Request","data":[],"metadata":{"error":"dir is not a directory"}},"type":"single","data":null})"},
      {[](Context& c) { c.Unauthorized(); }, 401,
       R"({"err":{"msg":"Unauthorized","data":[],"metadata":null},"type":"single","data":null})"},
      {[](Context& c) { c.Forbidden(); }, 403,
       R"({"err":{"msg":"Forbidden","data":[],"metadata":null},"type":"single","data":null})"},
      {[](Context& c) { c.NotFound(); }, 404,
       R"({"err":{"msg":"Not found","data":[],"metadata":null},"type":"single","data":null})"},
      {[](Context& c) { c.NotFound("SMB share not found"); }, 404,
       R"({"err":{"msg":"SMB share not found","data":[],"metadata":null},"type":"single","data":null})"},
      {[&](Context& c) { c.MethodNotAllowed(cause); }, 405, ""},
      {[&](Context& c) { c.NotAcceptable(cause); }, 406, ""},
      {[&](Context& c) { c.DuplicatedResource(cause); }, 409, ""},
      {[&](Context& c) { c.TooManyRequests(cause); }, 429, ""},
      {[&](Context& c) { c.InternalError(cause); }, 500,
       R"({"err":{"msg":"Internal Server Error","data":[],"metadata":{"error":"dir is not a directory"}},"type":"single","data":null})"},
      {[&](Context& c) { c.BadGateway(cause); }, 502, ""},
  };
  for (const auto& c : cases) {
    Answer a = Answer_(c.f);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.content_type, "application/json");
    // An empty expected body means that only the status and content type are checked for this
    // case.
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
  // Kept out of the table because Created sends a status alone, without the content type the loop
  // expects.
  Answer created = Answer_([](Context& c) { c.Created(); });
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, "");
  EXPECT_EQ(created.content_type, "");
}

// A handler hands another package's failure to FailWith and never names that package's
// sentinels; the kind chosen where the sentinel is declared picks the status.
TEST(Answers, FailureAnsweredByKind) {
  // The wrapped errors show that a kind survives the text added around it. 503, 504 and 499 have
  // no case in FailWith's switch, so these rows also cover its default branch, where the message
  // is the status's reason phrase.
  struct Case {
    const char* name;
    Error err;
    int status;
    std::string msg;
  } cases[] = {
      {"database row missing", Wrap(database::kResourceNotFound, "get share"), 404, "Not found"},
      {"duplicate row", Wrapf(Error(database::kUniqueViolation, "duplicate key value"), "create share {}", "a"), 409,
       "Duplicated resource"},
      {"missing logger topic", Error(logger::container::kLoggerNotFound), 404, "Not found"},
      {"invalid input", Error(Kind::kInvalid, "name is empty"), 400, "Bad Request"},
      {"unauthenticated", Error(Kind::kUnauthenticated, "no token"), 401, "Unauthorized"},
      {"permission", Error(Kind::kPermission, "not an admin"), 403, "Forbidden"},
      {"too many", Error(Kind::kTooMany, "slow down"), 429, "TooManyRequests"},
      {"database away", Wrap(database::kConnectionFailure, "query"), 503, "Service Unavailable"},
      {"deadline", Wrap(kDeadlineExceeded, "wait"), 504, "Gateway Timeout"},
      {"client gone", Error(kCanceled), 499, "Client Closed Request"},
      {"no kind", Error("disk on fire"), 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    Answer a = Answer_([&](Context& ctx) { ctx.FailWith(c.err); });
    EXPECT_EQ(a.status, c.status) << c.name;
    auto body = json::parse(a.body).as_object();
    EXPECT_EQ(body.at("err").at("msg"), json::value(c.msg)) << c.name;
  }
}

// A handler that answers a failure as internal (having logged it) still tells a service
// that is away as unavailable, so the client tries again.
TEST(Answers, AnInternalErrorOfAServiceAwayIsUnavailable) {
  Answer away = Answer_([](Context& ctx) { ctx.InternalError(Wrap(database::kConnectionFailure, "list shares")); });
  EXPECT_EQ(away.status, 503);
  EXPECT_EQ(json::parse(away.body).at("err").at("msg"), "Service Unavailable");
  Answer ours = Answer_([](Context& ctx) { ctx.InternalError(Error("disk on fire")); });
  EXPECT_EQ(ours.status, 500);
}

TEST(Answers, KindTableCoversEveryKind) {
  // Walks the enum by number, which covers each kind only while kInternal stays the last
  // enumerator and the values have no gaps.
  for (int k = 0; k <= static_cast<int>(Kind::kInternal); ++k) {
    int st = StatusForKind(static_cast<Kind>(k));
    EXPECT_TRUE(st >= 400 && st < 600) << k;
    EXPECT_FALSE(StatusText(st).empty()) << st;
  }
}

TEST(Answers, TraceIDOnlyWithSwitchAndID) {
  Request req = NewRequest("GET", "/");
  // The switch and the id are both needed for the id to show. The expected text also fixes the
  // order: members stay as given, "b" before "a", and trace_id comes last.
  req.ctx = WithValue(WithValue(req.ctx, kTraceSwitchKey, true), kTraceIDKey, "t1");
  EXPECT_EQ(Answer_([](Context& c) { c.JSON(200, json::object{{"b", 1}, {"a", 2}}); }, std::move(req)).body,
            R"({"b":1,"a":2,"trace_id":"t1"})");
  EXPECT_EQ(Answer_([](Context& c) { c.JSON(200, json::object{{"b", 1}}); }).body, R"({"b":1})");
  Request req2 = NewRequest("GET", "/");
  req2.ctx = WithValue(WithValue(req2.ctx, kTraceSwitchKey, true), kTraceIDKey, "t2");
  // Ok normally sends a text built once; with a trace it has to build the envelope anew, or the id
  // would be lost.
  EXPECT_EQ(Answer_([](Context& c) { c.Ok(); }, std::move(req2)).body, R"({"err":null,"type":"single","data":"OK","trace_id":"t2"})");
}

struct Item {
  std::string name;
  int size = 0;
  // The return type must be exactly Status: the Validatable concept asks for it, and with another
  // type Validate would skip the check and report success.
  Status Validate() const {
    if (IsBlank(name)) return Failf("name is required");
    return Ok();
  }
};
// The description lets DecodeInto fill Item member by member with keys matched in any case, and
// lets value_from turn the base of a patch into an object.
BOOST_DESCRIBE_STRUCT(Item, (), (name, size))

TEST(BindBody, CaseInsensitiveKeysFirstValueAndValidation) {
  Item it;
  // ReadJSON returns once the first object closes, so the name "second" is never looked at.
  // "extra" matches no member and is passed over.
  Request req = NewRequest("POST", "/", R"({"NAME":"a","Size":3,"extra":1}{"name":"second"})");
  ResponseRecorder w;
  Context c(req, w);
  Status st = c.BindBody(it);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(it.name, "a");
  EXPECT_EQ(it.size, 3);

  // Decoding succeeds here and fills it2; it is Validate that refuses the name made of two blanks.
  Request bad = NewRequest("POST", "/", R"({"name":"  "})");
  Context c2(bad, w);
  Item it2;
  EXPECT_FALSE(c2.BindBody(it2));

  // Each element is validated, so the empty name in the second one fails the whole list.
  Request list = NewRequest("POST", "/", R"([{"name":"a"},{"name":""}])");
  Context c3(list, w);
  std::vector<Item> items;
  EXPECT_FALSE(c3.BindBody(items));

  // The parser accepts these bytes as a beginning; the error comes from finish, when the body ends
  // inside the object.
  Request broken = NewRequest("POST", "/", R"({"name":)");
  Context c4(broken, w);
  EXPECT_FALSE(c4.BindBody(it2));
}

// A member of the wrong kind is refused in plain words: no source file, line or function
// of the JSON library in the text a client gets back.
TEST(BindBody, AWrongKindIsSaidPlainly) {
  // The wanted text is DecodeInto's "json: " followed by the bare message of the library's error
  // code. The second case also shows that the string "3" is not converted to a number.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"name":5})", "json: value is not a string"},
      {R"({"name":"a","size":"3"})", "json: not a number"},
  };
  for (const auto& c : cases) {
    Request req = NewRequest("POST", "/", c.body);
    ResponseRecorder w;
    Context ctx(req, w);
    Item it;
    Status st = ctx.BindBody(it);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().message(), c.want) << c.body;
  }
}

TEST(ReadJSON, NestingUpToTheStoredLimit) {
  struct Case {
    std::size_t depth;
    bool ok;
  } cases[] = {{33, true}, {jsonlimit::kMaxDepth, true}, {jsonlimit::kMaxDepth + 1, false}};
  for (const auto& c : cases) {
    // The outer object is one level and the arrays are the other depth - 1, so depth 33 means 32
    // nested arrays. That is one level more than Boost.JSON takes by default, which shows that
    // ReadJSON applies the limits from jsonlimit.
    Request req = NewRequest("POST", "/", "{\"v\":" + std::string(c.depth - 1, '[') + std::string(c.depth - 1, ']') + "}");
    ResponseRecorder w;
    Context ctx(req, w);
    auto v = ctx.ReadJSON();
    EXPECT_EQ(v.has_value(), c.ok) << c.depth << (v ? "" : ": " + v.error().message());
  }
}

TEST(BindBody, MergePatchRemovesNulledMember) {
  // The base becomes {"name":"a","size":5} and the patch leaves {"size":6}. That is decoded into a
  // new Item, so name is empty rather than "a". The target is assigned before validation, which is
  // why out holds these values although the Status is a failure.
  Item base{"a", 5};
  Request req = NewRequest("PATCH", "/", R"({"name":null,"size":6})");
  ResponseRecorder w;
  Context c(req, w);
  Item out;
  Status st = c.BindBodyWithPatch(base, out);
  EXPECT_FALSE(st);  // the emptied name fails validation
  EXPECT_EQ(out.name, "");
  EXPECT_EQ(out.size, 6);
  // A nested object is merged, not replaced: only "b" goes and "c" stays. Comparing parsed values
  // leaves member order out of the check.
  EXPECT_EQ(MergePatch(json::parse(R"({"a":{"b":1,"c":2},"d":3})"), json::parse(R"({"a":{"b":null},"d":4})")),
            json::parse(R"({"a":{"c":2},"d":4})"));
}

}  // namespace
}  // namespace pellix::http::router
