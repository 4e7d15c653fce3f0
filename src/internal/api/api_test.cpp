/*
 * Checks the daemon's HTTP layer from small helpers up to whole routers. The first tests cover
 * error bodies, time formats and JSON text. The next build the route tree and the legacy router,
 * mostly without handlers, so that 501 means a request passed its filters and any other code shows
 * what stopped it. The concurrency test uses real threads, and the last fixture runs the drive
 * filters against a migrated database. Requests are made by one helper and served in memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/json/serialize.hpp>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/closed_db.h"
#include "internal/api/errors.h"
#include "internal/api/filters.h"
#include "internal/api/jsontext.h"
#include "internal/api/legacy_router_test.h"
#include "internal/api/register.h"
#include "internal/api/timeformat.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api {
namespace {

using pellix::http::httptest::NewRequest;
using pellix::http::httptest::ResponseRecorder;

// The code is "Err" followed by the status text without its spaces, other characters kept, as the
// apostrophe in 418 and the hyphen in 203 show. A status without a known text, such as 499 or 299,
// leaves the bare "Err".
TEST(ErrorCodes, DerivedFromTheStatusText) {
  struct Case {
    int status;
    std::string code;
  } cases[] = {{404, "ErrNotFound"},   {500, "ErrInternalServerError"}, {507, "ErrInsufficientStorage"},
               {401, "ErrUnauthorized"}, {499, "Err"}, {418, "ErrI'mateapot"}, {203, "ErrNon-AuthoritativeInformation"},
               {299, "Err"}};
  for (const auto& c : cases) EXPECT_EQ(StatusToErrorCode(c.status), c.code) << c.status;
}

// An absent or empty meta leaves the key out altogether instead of writing an empty object.
TEST(ErrorCodes, MetaOnlyWhenItHasEntries) {
  EXPECT_EQ(boost::json::serialize(ErrorBody("m", "E_X")), R"({"err":{"msg":"m","code":"E_X"}})");
  EXPECT_EQ(boost::json::serialize(ErrorBody("m", "E_X", {{"k", 1}})), R"({"err":{"msg":"m","code":"E_X","meta":{"k":1}}})");
}

// The nanoseconds count forward from the second, also before 1970: At(-1, 500000000) is half a
// second before the epoch, not one and a half.
JSONTime At(std::int64_t secs, std::int64_t nanos, int offset_hours = 0) {
  return JSONTime{secs, nanos, std::chrono::hours(offset_hours)};
}

// Whole units are taken by rounding down, with the nanoseconds added to the second. For At(-1,
// 500000000), "unix" gives -1 and "unixMilli" gives -1000 + 500 = -500. The offset changes only
// the text form: 10:20:30 UTC with two hours is written 12:20:30+02:00.
TEST(TimeFormats, TheFiveFormsAndTheirEdges) {
  struct Case {
    JSONTime t;
    std::string format;
    std::string json;
  } cases[] = {
      {At(1, 900000000), "unix", "1"},
      {At(1, 900000000), "unixMilli", "1900"},
      {At(1, 900000000), "unixMicro", "1900000"},
      {At(1, 900000000), "unixNano", "1900000000"},
      {At(1, 900000000), "", R"("1970-01-01T00:00:01.9Z")"},
      {At(-1, 500000000), "unix", "-1"},
      {At(-1, 500000000), "unixMilli", "-500"},
      {At(1714558830, 500000000), "", R"("2024-05-01T10:20:30.5Z")"},
      {At(1714558830, 0, 2), "", R"("2024-05-01T12:20:30+02:00")"},
      {At(1714558830, 0, -5), "", R"("2024-05-01T05:20:30-05:00")"},
      // An offset of more hours than two digits hold.
      {At(0, 0, 100), "", R"("1970-01-05T04:00:00+100:00")"},
      // Names are matched exactly: anything else is the text form.
      {At(1, 0), "UNIX", R"("1970-01-01T00:00:01Z")"},
      {At(1, 0), "seconds", R"("1970-01-01T00:00:01Z")"},
      // The text form is clamped to the years 1 to 9999; the integers are not.
      {At(253402300800 + 86400, 0), "", R"("9999-12-31T23:59:59.999999999Z")"},
      {At(-62135596800 - 1, 0), "", R"("0001-01-01T00:00:00Z")"},
      {At(253402300800, 0), "unix", "253402300800"},
      // Beyond 2262 the nanosecond count wraps around in 64 bits.
      {At(9223372037, 0), "unixNano", std::to_string(static_cast<std::int64_t>(9223372037ull * 1000000000ull))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(TimeJSON(c.t, c.format)), c.json) << c.format << " " << c.t.unix_seconds;
    // Starting from "x" shows that the append form keeps what the string already holds, and it
    // must write the same bytes as the value form.
    std::string appended = "x";
    AppendTimeJSON(appended, c.t, c.format);
    EXPECT_EQ(appended, "x" + c.json) << c.format << " " << c.t.unix_seconds;
  }
}

// A time kept in microseconds is the same point in time, also where its count in
// nanoseconds would not fit (the zero time of year 1).
TEST(TimeFormats, TimesInMicrosecondsOfAnyYear) {
  using namespace std::chrono;
  using Micros = sys_time<microseconds>;
  // The split into seconds and nanoseconds rounds down, so the nanoseconds stay between 0 and
  // 999999999. One microsecond before the epoch becomes second -1 with 999999000 nanoseconds, not
  // second 0 with a negative remainder.
  const struct {
    Micros t;
    std::int64_t secs, nanos;
    std::string text;
  } cases[] = {
      {Micros(sys_days{year{1} / 1 / 1}), -62135596800, 0, R"("0001-01-01T00:00:00Z")"},
      {Micros(microseconds(-1)), -1, 999999000, R"("1969-12-31T23:59:59.999999Z")"},
      {Micros(microseconds(1714558830500001)), 1714558830, 500001000, R"("2024-05-01T10:20:30.500001Z")"},
      {Micros(sys_days{year{9999} / 12 / 31}) + seconds(86399), 253402300799, 0, R"("9999-12-31T23:59:59Z")"},
  };
  for (const auto& c : cases) {
    const JSONTime got = JSONTime::FromMicros(c.t, hours(0));
    EXPECT_EQ(got.unix_seconds, c.secs) << c.text;
    EXPECT_EQ(got.nanos, c.nanos) << c.text;
    EXPECT_EQ(boost::json::serialize(TimeJSON(got, "")), c.text);
  }
  EXPECT_EQ(JSONTime::FromMicros(Micros{}, hours(2)).offset, hours(2));
}

// Text written directly is what the serializer makes of the same value: every byte on
// its own, and runs mixing escapes with plain and non-UTF-8 bytes.
TEST(JSONText, StringsAndIntegersAsTheSerializerWritesThem) {
  // The embedded zero byte needs the explicit length 6; built from a plain literal, the string
  // would end after "nul".
  std::vector<std::string> texts = {"", "plain", "a\"b\\c", "tab\there\nnew\r\f\b", std::string("nul\0in", 6),
                                    "\x7f\x80\xff\xc3\xa9", "\x01\x1f end", "\"\"", "caf\xc3\xa9 \xe2\x82\xac"};
  // Each byte value stands both first and last around a plain "x", so an escape is tested at the
  // start of the text and right after a plain run.
  for (int b = 0; b < 256; ++b) texts.push_back(std::string(1, static_cast<char>(b)) + "x" + std::string(1, static_cast<char>(b)));
  for (const auto& t : texts) {
    std::string got;
    AppendJSONString(got, t);
    EXPECT_EQ(got, boost::json::serialize(boost::json::string(t))) << t;
  }
  // INT64_MIN is the edge to watch: its magnitude does not fit in a signed 64-bit integer, so
  // negating it to print the digits would overflow.
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{42}, INT64_MIN, INT64_MAX}) {
    std::string got;
    AppendJSONInt(got, n);
    EXPECT_EQ(got, boost::json::serialize(boost::json::value(n)));
  }
  // UINT64_MAX is beyond the signed range and would come out as -1 if it went through the signed
  // form.
  std::string big;
  AppendJSONUint(big, UINT64_MAX);
  EXPECT_EQ(big, boost::json::serialize(boost::json::value(UINT64_MAX)));
}

// Header names match in any case, but the query name must be exactly "X-Time-Format": with both
// spellings in the query, the lower-case one is ignored, and alone it gives no format. An empty
// header counts as absent.
TEST(TimeFormats, HeaderWinsOverQueryAndAnEmptyHeaderFallsBack) {
  auto r = NewRequest("GET", "/x?X-Time-Format=unixMilli&x-time-format=unix");
  EXPECT_EQ(TimeFormatOf(r), "unixMilli");
  r.headers.Set("x-time-format", "unixNano");
  EXPECT_EQ(TimeFormatOf(r), "unixNano");
  r.headers.Set("X-Time-Format", "");
  EXPECT_EQ(TimeFormatOf(r), "unixMilli");
  EXPECT_EQ(TimeFormatOf(NewRequest("GET", "/x?x-time-format=unix")), "");
}

// ---- the router built from the table ----

const std::string kAlice = "5a0e8c3c-7c1e-4d5e-9b51-0f3b7b2f6f11";

// The header and the resolved user are separate arguments so that a test can make them disagree.
// An empty header is not set at all, while the user value is always put in the context, if need be
// with an empty ID. The loopback peer lets the console's own callbacks through.
pellix::http::Request As(std::string method, std::string target, const std::string& header, const std::string& resolved) {
  auto r = NewRequest(std::move(method), std::move(target));
  r.remote_ip = "127.0.0.1";
  if (!header.empty()) r.headers.Set("X-UserId", header);
  brevane::auth::User u;
  u.UniqueID = resolved;
  r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
  return r;
}

struct Answer {
  int code;
  std::string body;
};

// The request is taken by value because serving needs one it may modify.
Answer Serve(const tree::Engine& e, pellix::http::Request r) {
  ResponseRecorder w;
  e.ServeHTTP(w, r);
  return {w.code(), w.body()};
}

// The filters get a closed database, so a route that gets as far as a query shows this as an error
// instead of depending on stored data.
class TreeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Filters> filters_ = std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = apitest::Closed()});
};

TEST_F(TreeTest, UnknownRoutesCallerGuardsAndUnbuiltFamilies) {
  Handlers built;
  // The one family built here; its 200 next to the 501 of a sibling route tells a missing handler
  // from a refused caller.
  built[{"userstate", "GetAllState"}] = [](tree::Context& c) { c.JSON(200, boost::json::object{{"ok", true}}); };
  auto e = NewTree(filters_, {}, built);
  const std::string not_found = R"({"err":{"msg":"route not found","code":"ErrNotFound"}})";
  const std::string unauthorized = R"({"err":{"msg":"Unauthorized","code":"ErrUnauthorized"}})";
  const std::string not_built = R"({"err":{"msg":"not implemented","code":"ErrNotImplemented"}})";
  struct Case {
    std::string name;
    pellix::http::Request req;
    Answer want;
  } cases[] = {
      {"unknown route", As("GET", "/api/v2/nothing", kAlice, kAlice), {404, not_found}},
      {"method without a route", As("GET", "/api/v1/drives/d1/eject", kAlice, kAlice),
       {405, R"({"err":{"msg":"method not allowed","code":"ErrMethodNotAllowed"}})"}},
      {"v1 has no drive ACL", As("PUT", "/api/v1/drives/d1/acl", kAlice, kAlice), {404, not_found}},
      {"no X-UserId", As("GET", "/api/v2/users/me/states", "", ""), {401, unauthorized}},
      {"X-UserId not a UUID", As("GET", "/api/v2/users/me/states", "alice", "alice"), {401, unauthorized}},
      {"X-UserId not resolved", As("GET", "/api/v2/users/me/states", kAlice, ""), {401, unauthorized}},
      {"X-UserId of another user", As("GET", "/api/v2/users/me/states", kAlice, "9b2f0c55-2a1e-4c43-8d0b-3b7e6f0a1c22"),
       {401, unauthorized}},
      {"nil user", As("GET", "/api/v2/users/me/states", "00000000-0000-0000-0000-000000000000",
                      "00000000-0000-0000-0000-000000000000"),
       {401, unauthorized}},
      {"built family", As("GET", "/api/v2/users/me/states", kAlice, kAlice), {200, R"({"ok":true})"}},
      {"unbuilt family", As("GET", "/api/v2/users/me/states/theme", kAlice, kAlice), {501, not_built}},
      // No user is asked for; the share-link switch is read first, and there is no
      // database here to read it from: the database is away.
      {"guest route needs no user", As("GET", "/api/v1/file-sharing/public/link-info", "", ""),
       {503, R"({"err":{"msg":"Service Unavailable","code":"ErrServiceUnavailable"}})"}},
      {"console callback", As("POST", "/api/v2/alarms/actions/notify", "", ""), {501, not_built}},
  };
  // The loop moves each request out of its case, so a case can be served only once.
  for (auto& c : cases) {
    auto got = Serve(*e, std::move(c.req));
    EXPECT_EQ(got.code, c.want.code) << c.name;
    EXPECT_EQ(got.body, c.want.body) << c.name;
  }
  // The console's callbacks come from loopback only and carry no user or forwarding.
  auto remote = As("POST", "/api/v2/alarms/actions/notify", "", "");
  // Each of the three requests breaks one condition of the callback that answered 501 above: peer
  // address, absent user, absent forwarding header. A 403 therefore comes from that condition
  // alone.
  remote.remote_ip = "10.0.0.7";
  EXPECT_EQ(Serve(*e, std::move(remote)).code, 403);
  EXPECT_EQ(Serve(*e, As("POST", "/api/v2/alarms/actions/notify", kAlice, kAlice)).code, 403);
  auto forwarded = As("POST", "/api/v2/alarms/actions/notify", "", "");
  forwarded.headers.Set("X-Forwarded-For", "10.0.0.7");
  EXPECT_EQ(Serve(*e, std::move(forwarded)).code, 403);
}

// A path the routes know, asked with a method none of them serves, answers 405 with the
// methods that are served; the legacy rows mounted beside the daemon's router count too.
TEST_F(TreeTest, KnownPathWithAnotherMethodAnswers405) {
  auto r = pellix::http::router::New("");
  auto e = NewTree(filters_, {}, {});
  // Both routers must sit behind one mount, since the Allow list is put together from what each
  // serves. The tree has no handlers and the legacy rows are stubs, yet their methods count.
  r->PrefixAny("/api", MountUnderAPI(UnbuiltLegacyRouter({}), e));
  const std::string not_allowed = R"({"err":{"msg":"method not allowed","code":"ErrMethodNotAllowed"}})";
  const std::string not_found = R"({"err":{"msg":"route not found","code":"ErrNotFound"}})";
  struct Case {
    std::string name, method, target;
    int code;
    std::string body, allow;
  } cases[] = {
      {"a row of the daemon's router", "GET", "/api/v2/drives/d1/eject", 405, not_allowed, "DELETE"},
      {"a row with two methods", "POST", "/api/v2/users/me/states", 405, not_allowed, "DELETE, GET"},
      {"a legacy row", "DELETE", "/api/v1/users/me", 405, not_allowed, "GET, OPTIONS, PATCH, POST"},
      {"no such path", "GET", "/api/v2/nothing/here", 404, not_found, ""},
      {"no such path for any method", "DELETE", "/api/v1/nothing", 404, not_found, ""},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    auto req = As(c.method, c.target, kAlice, kAlice);
    r->Router()->ServeHTTP(w, req);
    EXPECT_EQ(w.code(), c.code) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(w.sent_headers().Get("Allow"), c.allow) << c.name;
  }
}

// A built row names filters that the common set or a family must provide; one that nobody
// provides stops the start with its label, and never lets a request through.
TEST_F(TreeTest, FilterLabelsThatNoFamilyRegistersFailClosed) {
  // Stands in for handlers and filters alike, as both share one map and one function type; a
  // filter is entered under the family name "filter" and its label.
  auto ok = [](tree::Context& c) { c.JSON(200, boost::json::object{{"ok", true}}); };
  struct Case {
    std::string name;
    Handlers built;
    std::string refused;  // the label the refusal names; empty: accepted
  } cases[] = {
      {"nothing built", {}, ""},
      {"common filters only", {{{"userstate", "GetAllState"}, ok}}, ""},
      {"family filter missing", {{{"acl", "getACLJobErrorList"}, ok}}, "manager-or-job-owner"},
      {"family filter provided", {{{"acl", "getACLJobErrorList"}, ok}, {{"filter", "manager-or-job-owner"}, ok}}, ""},
      {"another family's filter missing", {{{"iscsi", "listLUNs"}, ok}}, "iscsi"},
      {"a filter of an unbuilt family", {{{"filter", "iscsi"}, ok}}, ""},
  };
  for (auto& c : cases) {
    // The check looks at the filters of rows that have a handler. A filter without its family's
    // rows is therefore accepted, and so is an empty map.
    auto st = UnknownFilter({}, c.built);
    if (c.refused.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().message());
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_THAT(st.error().message(), ::testing::HasSubstr("\"" + c.refused + "\"")) << c.name;
    }
  }
  // A tree built without the check still refuses the request instead of passing it.
  Handlers built{{{"acl", "getACLJobErrorList"}, ok}};
  // The handler is present and would answer 200, so the 501 can come only from the filter nobody
  // provided.
  auto e = NewTree(filters_, {}, built);
  auto got = Serve(*e, As("GET", "/api/v2/acl/jobs/5a0e8c3c-7c1e-4d5e-9b51-0f3b7b2f6f12/error-list", kAlice, kAlice));
  EXPECT_EQ(got.code, 501);
  EXPECT_EQ(got.body, R"({"err":{"msg":"not implemented","code":"ErrNotImplemented"}})");
}

// Every row of the router, whatever its family and whether it is built, refuses a caller
// without a console user before anything else runs; only the share-link guests' rows and
// the console's callbacks have checks of their own.
TEST_F(TreeTest, EveryUserRouteRefusesACallerWithoutAConsoleUser) {
  // All three conditions are switched on so that the rows depending on them are walked too.
  // Nothing is built: a row that let the caller pass would answer 501 or a filter's code instead
  // of 401.
  auto e = NewTree(filters_, routes::Conditions{.testing = true, .zfs = true, .instant_support = true}, {});
  struct Caller {
    std::string name, header, resolved;
  };
  const std::vector<Caller> callers = {
      {"no X-UserId", "", ""},
      {"X-UserId the console does not resolve", kAlice, ""},
      {"X-UserId not a UUID", "alice", "alice"},
  };
  // Guards the loop: an empty route list would make the test pass without a request.
  ASSERT_FALSE(e->Routes().empty());
  for (const auto& r : e->Routes()) {
    // These rows are recognized by path prefix or by their "auth:console" filter. A new row with
    // checks of its own has to match one of the two, or it is expected to answer 401 here.
    const bool own_checks = r.path.starts_with("/api/v1/file-sharing/public/") ||
                            std::ranges::find(r.filters, "auth:console") != r.filters.end();
    if (own_checks) continue;
    std::string target;
    // Turns a route pattern into a real path by putting "x" in place of each parameter up to the
    // next slash: "/api/v2/drives/:driveId/eject" becomes "/api/v2/drives/x/eject". The value need
    // not be a valid ID, since the caller is refused before it is read.
    for (std::size_t i = 0; i < r.path.size();) {
      if (r.path[i] == ':' || r.path[i] == '*') {
        target += "x";
        while (i < r.path.size() && r.path[i] != '/') ++i;
        continue;
      }
      target += r.path[i++];
    }
    for (const auto& c : callers) {
      auto got = Serve(*e, As(r.method, target, c.header, c.resolved));
      EXPECT_EQ(got.code, 401) << r.method << " " << r.path << ": " << c.name;
    }
  }
}

// The caller is signed in and so passes the user guard. The 403 instead of 501 shows that the
// owner filter runs before the missing handler is noticed, and its message differs from the
// "Forbidden" of the drive filters.
TEST_F(TreeTest, OwnerFilterRefusesOthersWithItsMessage) {
  auto e = NewTree(filters_, {}, {});
  auto got = Serve(*e, As("POST", "/api/v2/storage/pools", kAlice, kAlice));
  EXPECT_EQ(got.code, 403);
  EXPECT_EQ(got.body, R"({"err":{"msg":"permission denied","code":"ErrForbidden"}})");
}

// Every (method, path, filters) of the router against the list typed from the route
// tables, under both sets of conditions. The caller guards are left out here (their own
// test is above).
std::vector<std::string> Expected(const routes::Conditions& c) {
  std::ifstream in(std::string(TAVIX_API_TESTDATA) + "/tree_routes.txt");
  EXPECT_TRUE(in.good());
  std::vector<std::string> out;
  // A line may end in a condition: "GET /a [f] if zfs" is kept as "GET /a [f]" when zfs is on and
  // dropped otherwise. The offset 4 skips " if ". A word other than "testing", "zfs" or "not-zfs"
  // is read as instant_support, so a new condition needs its own branch here.
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto pos = line.find(" if ");
    if (pos != std::string::npos) {
      std::string cond = line.substr(pos + 4);
      bool on = cond == "testing" ? c.testing : cond == "zfs" ? c.zfs : cond == "not-zfs" ? !c.zfs : c.instant_support;
      if (!on) continue;
      line = line.substr(0, pos);
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> Snapshot(const tree::Engine& e) {
  std::vector<std::string> out;
  for (const auto& r : e.Routes()) {
    std::string filters;
    // Filters are joined in the order they are listed on the row, so swapping two filters changes
    // the snapshot even when the set stays the same.
    for (const auto& f : r.filters) {
      if (f.starts_with("auth:")) continue;
      filters += (filters.empty() ? "" : ",") + f;
    }
    // This must match the lines of the list character for character; a row without filters ends in
    // "[]".
    out.push_back(r.method + " " + r.path + " [" + filters + "]");
  }
  return out;
}

TEST_F(TreeTest, RouteTableSnapshot) {
  for (routes::Conditions c : {routes::Conditions{}, routes::Conditions{.testing = true, .zfs = true, .instant_support = true}}) {
    auto e = NewTree(filters_, c, {});
    // The vectors are compared in order, so a new, removed or moved route needs the same change in
    // the list.
    EXPECT_EQ(Snapshot(*e), Expected(c)) << c.zfs;
  }
}

// ---- legacy rows of families not built ----

TEST(LegacyRows, UnbuiltRowsAnswer501BehindTheirCallerGuards) {
  // A family's own legacy row on the framework's router wins over the stub of the same
  // row, and a stub wins over the daemon's router.
  auto r = pellix::http::router::New("");
  // This row is registered on the framework's router itself, outside the mount, and so answers 200
  // where the stub would answer 501.
  r->SubRouter("/api")->GET("/v1/blacklist", [](pellix::http::router::Context& c) { c.Ok(); });
  // Naming a handler as built takes its stub out, even with an empty function. That is why the
  // health row answers 404 below: the stub is gone and nothing else serves it.
  auto stubs = UnbuiltLegacyRouter({{{"system", "healthCheck"}, {}}});
  auto tree = std::make_shared<tree::Engine>();
  // The tree offers the same path as a stub and would answer 200; the expected 403 and 501 prove
  // that the stub is asked first. The "/api/v9" row has no stub and falls through to the tree.
  tree->AddRoute("GET", "/api/v1/groups", {}, [](tree::Context& c) { c.JSON(200, {}); });
  tree->AddRoute("GET", "/api/v9/tree-only", {}, [](tree::Context& c) { c.JSON(204, {}); });
  r->PrefixAny("/api", MountUnderAPI(stubs, tree));
  // Public rows live under their own prefix, with no daemon router behind them.
  r->PrefixAny("/public/api", stubs->Router()->AsHandler());
  // Seven characters are added per round, so the loop stops after 439 rounds at 3073 characters,
  // the first length not below 3072.
  std::string long_path;
  while (long_path.size() < 3 * 1024) long_path += "/folder";
  struct Case {
    std::string name;
    pellix::http::Request req;
    int code;
  } cases[] = {
      {"no user", As("GET", "/api/v1/groups", "", ""), 403},
      {"signed-in user", As("GET", "/api/v1/groups", kAlice, kAlice), 501},
      {"3 KiB in-drive path reaches the catch-all row", As("GET", "/api/v1/files" + long_path, kAlice, kAlice), 501},
      {"public row", As("GET", "/public/api/v1/systems/info", "", ""), 501},
      {"built row is left out", As("GET", "/public/api/v1/health", "", ""), 404},
      {"console row from the console", As("POST", "/api/tavcore/applicationEvents/x", "", ""), 501},
      {"console row with a user", As("POST", "/api/tavcore/applicationEvents/x", kAlice, kAlice), 403},
      {"family row on the framework's router", As("GET", "/api/v1/blacklist", kAlice, kAlice), 200},
      {"daemon router behind the stubs", As("GET", "/api/v9/tree-only", kAlice, kAlice), 204},
  };
  for (auto& c : cases) {
    ResponseRecorder w;
    r->Router()->ServeHTTP(w, c.req);
    EXPECT_EQ(w.code(), c.code) << c.name;
  }
}

// ---- the caller check of the legacy rows ----

// A target that the row's template matches: a UUID for "{name:%s}", two segments for
// "{name:.*}", one for any other variable.
std::string TargetOf(const routes::LegacyRow& row) {
  // The rest of the path is left to the shared helper; this callback only supplies a value for
  // each variable. The UUID form matters because a template that demands one would not match "x",
  // and the request would end in 404 instead of reaching the guard.
  return LegacyTargetOf(row, [](std::string_view var) -> std::string {
    return var.ends_with(":%s") ? "0b7e4c8a-1f2d-4e3a-9c5b-6d7e8f9a0b1c" : var.ends_with(":.*") ? "a/b.txt" : "x";
  });
}

// Every legacy row refuses a caller without a console user before its handler runs,
// except the public rows and the console's own callback, which check their callers
// themselves; a signed-in user reaches every row.
TEST(LegacyRows, EveryRowThatNeedsAUserRefusesACallerWithoutOne) {
  // The handlers behind this router answer 200 to whoever gets through, so the code tells whether
  // the guard let a caller pass.
  auto r = GuardedLegacyRouter();
  struct Caller {
    std::string name, header, resolved;
  };
  const std::vector<Caller> callers = {
      {"no X-UserId", "", ""},
      {"X-UserId not a UUID", "alice", "alice"},
      {"X-UserId the console does not resolve", kAlice, ""},
      {"X-UserId of another user than resolved", kAlice, "9b2f0c55-2a1e-4c43-8d0b-3b7e6f0a1c22"},
      {"nil X-UserId", "00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
  };
  const std::string refused = R"({"err":{"msg":"invalid auth user ID","data":[],"metadata":null},"type":"single","data":null})";
  // The console's own processes reach these with no user, each by its handler's check of a
  // local caller: the identity app's credentials, the cloud-storage adoption, the directory
  // status.
  const std::set<std::pair<std::string_view, std::string_view>> local_callers = {
      {"GET", "/identity/global/credential"}, {"POST", "/identity/users/credential"},
      {"POST", "/identity/users/credential/smb/rotate"}, {"PUT", "/v1/xqs/adopt"},
      {"PUT", "/v1/xqs/unadopt"}, {"PUT", "/v1/xqs/migration"}, {"GET", "/v1/ad-integration/status"}};
  // Counts the rows held to the refusal, for the check of the total at the end of the test.
  int refused_rows = 0;
  for (const auto& row : routes::LegacyRows()) {
    const std::string target = TargetOf(row);
    // The rows with checks of their own are the public ones, those under "/tavcore/" and those in
    // the set above.
    const bool own_checks = row.is_public || row.path.starts_with("/tavcore/") ||
                            local_callers.contains({row.method, row.path});
    // The bool adds 1 for a row that must refuse and 0 for one that is exempt.
    refused_rows += !own_checks;
    for (const auto& c : callers) {
      ResponseRecorder w;
      auto req = As(std::string(row.method), target, c.header, c.resolved);
      r->Router()->ServeHTTP(w, req);
      if (own_checks) {
        // The guard must leave these rows alone even for a malformed or mismatched user; their own
        // checks are not part of this router.
        EXPECT_EQ(w.code(), 200) << row.method << " " << target << ": " << c.name;
      } else {
        EXPECT_EQ(w.code(), 403) << row.method << " " << target << ": " << c.name;
        // An answer to HEAD carries no body, so only its code can be compared.
        if (row.method != "HEAD") {
          EXPECT_EQ(w.body(), refused) << row.method << " " << target << ": " << c.name;
        }
      }
    }
    // A row that reaches drives has no gate to pass here: it refuses.
    ResponseRecorder w;
    auto req = As(std::string(row.method), target, kAlice, kAlice);
    r->Router()->ServeHTTP(w, req);
    // Expecting 500 for drive rows keeps the rule that a missing gate refuses even a signed-in
    // user instead of letting the request reach a drive.
    EXPECT_EQ(w.code(), row.drive.empty() ? 200 : 500) << row.method << " " << target << ": signed in";
  }
  // The rows the daemon was seen answering to anyone are among the refused.
  for (auto [method, target] : std::initializer_list<std::pair<const char*, const char*>>{
           {"GET", "/api/v1/storage-profiles/0b7e4c8a-1f2d-4e3a-9c5b-6d7e8f9a0b1c"},
           {"GET", "/api/v1/zulmgo/users/pending"},
           {"GET", "/api/v1/qvid/info"},
           {"GET", "/api/v1/settings/summary"},
           {"GET", "/api/v1/settings/preference"},
           {"GET", "/api/v1/services/settings"},
           {"GET", "/api/v1/services/smb/settings"},
           {"GET", "/api/v1/services/nfs/settings"},
           {"GET", "/api/v1/blacklist"}}) {
    ResponseRecorder w;
    auto req = As(method, target, "", "");
    r->Router()->ServeHTTP(w, req);
    EXPECT_EQ(w.code(), 403) << target;
  }
  // Exactly 14 rows are exempt. Exempting one more makes this fail until the number is changed
  // here as well, so an exemption cannot slip in unnoticed through a wider prefix or flag.
  EXPECT_EQ(refused_rows, static_cast<int>(routes::LegacyRows().size()) - 14);
}

// The exemptions name rows of the table, and a route that is no legacy row passes as it is.
TEST(LegacyRows, ExemptionsAreRowsAndOtherRoutesPassUnchecked) {
  // An exemption matches on method, path and the public flag together. One that is misspelled, or
  // left behind after its row was renamed, fails here instead of silently exempting nothing.
  for (const auto& k : routes::LegacyRowsWithoutUser()) {
    EXPECT_TRUE(std::ranges::any_of(routes::LegacyRows(), [&k](const routes::LegacyRow& row) {
      return row.method == k.method && row.path == k.path && row.is_public == k.is_public;
    })) << k.method << " " << k.path;
  }
  bool reached = false;
  // The path is not in the table, so the guard has to hand the handler back usable without a user,
  // and the missing second argument does not matter for it.
  auto apis = GuardLegacyRows({{"GET", "/v1/not-a-legacy-row", [&reached](pellix::http::router::Context& c) {
                                  reached = true;
                                  c.Ok();
                                }}},
                              nullptr);
  auto r = pellix::http::router::New("");
  r->SubRouter("/api")->GET(apis[0].path, apis[0].handler);
  ResponseRecorder w;
  auto req = As("GET", "/api/v1/not-a-legacy-row", "", "");
  r->Router()->ServeHTTP(w, req);
  EXPECT_TRUE(reached);
}

// ---- the concurrency limit ----

TEST(ConcurrencyLimit, FiftyRunTheFiftyFirstGets429AndTheOtherGroupIsFree) {
  // Holds 50 requests inside the handler at once to fill the limit, then probes it from outside.
  // The mutex guards the counter and the release flag; the condition variable signals changes of
  // both. The filters, engine and these variables are declared before the threads, so they outlive
  // them.
  Filters filters{FilterDeps{.log = pellix::logger::Discard(), .db = apitest::Closed()}};
  tree::Engine e;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  auto blocking = [&](tree::Context& c) {
    std::unique_lock lock(mu);
    // The count only goes up, so it tells how many requests have ever entered, not how many are
    // inside now.
    ++inside;
    cv.notify_all();
    // Waiting gives up the mutex, which is what lets the other requests enter. The time limit ends
    // the handlers even if the test stops early and never sets the release flag.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    c.JSON(200, boost::json::object{});
  };
  for (std::string v : {"v1", "v2"}) {
    auto g = e.NewGroup("/api/" + v);
    // The filter is made anew for each group. Although both carry the label "limit50", each has
    // its own 50 slots; making it once outside the loop would let v1 requests use up those of v2.
    g.Handle("POST", "/restore", {filters.ConcurrencyLimit("limit50", 50)}, blocking);
  }
  std::vector<std::jthread> running;
  std::vector<int> codes(50, 0);
  for (int i = 0; i < 50; ++i) {
    // Each thread writes its own element of a vector that is never resized, so no lock is needed;
    // the index is captured by value because the loop goes on changing it.
    running.emplace_back([&, i] { codes[i] = Serve(e, NewRequest("POST", "/api/v1/restore")).code; });
  }
  {
    std::unique_lock lock(mu);
    // Only when all 50 are known to be inside is the limit surely full; probing earlier could find
    // a free slot.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside == 50; }));
  }
  // Served on the test's own thread, which works because a refused request never enters the
  // blocking handler.
  auto refused = Serve(e, NewRequest("POST", "/api/v1/restore"));
  EXPECT_EQ(refused.code, 429);
  EXPECT_EQ(refused.body, R"({"err":{"msg":"Too Many Requests","code":"ErrTooManyRequests"}})");
  // The other version's route has its own slots.
  std::jthread other([&] { EXPECT_EQ(Serve(e, NewRequest("POST", "/api/v2/restore")).code, 200); });
  {
    std::unique_lock lock(mu);
    // The count reaches 51 only through the v2 request, as the refused one did not add to it. That
    // proves v2 ran while all v1 slots were still taken; only then is everything released.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside == 51; }));
    release = true;
    cv.notify_all();
  }
  other.join();
  // Joining comes before reading the codes, so every write to them is finished and visible.
  for (auto& t : running) t.join();
  for (int code : codes) EXPECT_EQ(code, 200);
  // The slots were given back.
  EXPECT_EQ(Serve(e, NewRequest("POST", "/api/v1/restore")).code, 200);
}

// ---- drive filters against the database ----

std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// Sets up two drives, one on a known pool and one on a found pool, with a member without
// permissions and an editor on both, and a user with no role. No route handler is built, so 501
// means that all filters let the request through.
class DriveFilterTest : public model::modeltest::MigratedTest {
 protected:
  pellix::Context ctx_ = pellix::Context::Background();
  template <typename... Args>
  void Exec(std::string_view sql, const Args&... args) {
    auto r = Db()->Query(ctx_, sql, args...);
    // A fatal check in a helper ends only the helper; the caller goes on, though the test is
    // already marked as failed.
    ASSERT_TRUE(r) << r.error().message();
  }
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('pool1', 1, 'raid1')");
    // Only "pool1" has a row in storage_pools. The second drive names "pool9", which has none, and
    // that is what makes it a drive on a found pool.
    for (auto [id, pool] : {std::pair{drive_, "pool1"}, {found_, "pool9"}}) {
      // The first argument serves twice, as the ID and as the name, so each drive's name is the
      // text of its ID. The lookup by name in a later test relies on this.
      Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, storage_pool_id) "
           "VALUES ($1::uuid, 0, 'shared', $1, 'rbac', $2)",
           S(id), pool);
    }
    // A member whose role holds no permission at all, and a viewer.
    Exec("INSERT INTO roles (id, name) VALUES ($1::uuid, 'bare')", S(bare_role_));
    // Both users hold the same roles on both drives, so a different answer for the two drives can
    // come only from the pool.
    for (auto d : {drive_, found_}) {
      Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
           S(d), S(member_), S(bare_role_));
      Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
           S(d), S(editor_), S(model::kEditorRoleID));
    }
    // The owner lookup reads the flag at each call, so a test can take the identity service down
    // after the engine was built. While it is up, nobody is an owner, and access rests on the
    // roles in the database.
    filters_ = std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(),
                                                    .db = Db(),
                                                    .identity_owner = [this](std::string_view) -> pellix::Result<bool> {
                                                      if (identity_down_) return pellix::Failf("identity service down");
                                                      return false;
                                                    }});
    engine_ = NewTree(filters_, {}, {});
  }
  // The same ID goes into the header and the resolved user, so the caller guard passes and the
  // drive filters decide. By default the path is a file, where GET asks for viewing and POST for
  // uploading.
  Answer Call(std::string method, const model::Uuid& drive, const model::Uuid& user, std::string rest = "/files/a.txt") {
    return Serve(*engine_, As(std::move(method), "/api/v2/drives/" + S(drive) + rest, S(user), S(user)));
  }

  model::Uuid drive_ = tvorm::NewUuid(), found_ = tvorm::NewUuid(), bare_role_ = tvorm::NewUuid();
  model::Uuid member_ = tvorm::NewUuid(), editor_ = tvorm::NewUuid(), stranger_ = tvorm::NewUuid();
  bool identity_down_ = false;
  std::shared_ptr<Filters> filters_;
  std::shared_ptr<tree::Engine> engine_;
};

// The role alone decides between 403 and 501 on the known pool. On the found pool the editor may
// still not upload and gets the code E_POOL_READ_ONLY, which tells this refusal from a missing
// permission. An unknown drive answers the same 403 as a drive without access, so the answer does
// not reveal whether it exists.
TEST_F(DriveFilterTest, PermissionsAndTheFoundPoolGuard) {
  const std::string forbidden = R"({"err":{"msg":"Forbidden","code":"ErrForbidden"}})";
  const std::string read_only = R"({"err":{"msg":"Forbidden","code":"E_POOL_READ_ONLY"}})";
  struct Case {
    std::string name, method;
    model::Uuid drive, user;
    int code;
    std::string body;
  } cases[] = {
      {"member without view", "GET", drive_, member_, 403, forbidden},
      {"stranger", "GET", drive_, stranger_, 403, forbidden},
      {"editor may view", "GET", drive_, editor_, 501, ""},
      {"editor may upload", "POST", drive_, editor_, 501, ""},
      {"editor uploads to a found pool", "POST", found_, editor_, 403, read_only},
      // The permission is checked before the pool guard.
      {"member uploads to a found pool", "POST", found_, member_, 403, forbidden},
      {"unknown drive", "GET", tvorm::NewUuid(), editor_, 403, forbidden},
  };
  for (const auto& c : cases) {
    auto got = Call(c.method, c.drive, c.user);
    EXPECT_EQ(got.code, c.code) << c.name;
    // An empty body marks a case that passed the filters; its code alone is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body) << c.name;
    }
  }
  // The editor was let through a moment ago. With the owner question unanswerable the request is
  // refused with 500, not decided from the roles alone.
  identity_down_ = true;
  auto got = Call("GET", drive_, editor_);
  EXPECT_EQ(got.code, 500);
  EXPECT_EQ(got.body, R"({"err":{"msg":"Internal Server Error","code":"ErrInternalServerError"}})");
}

TEST_F(DriveFilterTest, MustGetDriveAndTheFoundPoolByName) {
  tree::Engine e;
  // On failure the lookup has already written its answer and returns nothing, so the handler must
  // not write another; hence the JSON only inside the branch.
  e.AddRoute("GET", "/d/:driveId", {}, [this](tree::Context& c) {
    if (auto d = filters_->MustGetDrive(c)) c.JSON(200, boost::json::object{{"id", d->id}});
  });
  // The path has no driveId parameter, which is the 400 case, unlike the 404 for an ID that
  // matches no drive.
  e.AddRoute("GET", "/d", {}, [this](tree::Context& c) { (void)filters_->MustGetDrive(c); });
  auto got = Serve(e, NewRequest("GET", "/d/" + S(drive_)));
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, R"({"id":")" + S(drive_) + R"("})");
  got = Serve(e, NewRequest("GET", "/d/" + S(tvorm::NewUuid())));
  EXPECT_EQ(got.code, 404);
  EXPECT_EQ(got.body, R"({"err":{"msg":"drive not found","code":"ErrNotFound"}})");
  EXPECT_EQ(Serve(e, NewRequest("GET", "/d")).code, 400);

  // A name that matches no drive counts as not being on a found pool, so false does not prove that
  // the drive exists.
  EXPECT_TRUE(filters_->CheckSharedDriveOnFoundPoolByName(ctx_, S(found_)));
  EXPECT_FALSE(filters_->CheckSharedDriveOnFoundPoolByName(ctx_, S(drive_)));
  EXPECT_FALSE(filters_->CheckSharedDriveOnFoundPoolByName(ctx_, "no such drive"));
}

TEST_F(DriveFilterTest, ManagerFilterAsksTheManagersGroup) {
  // Membership is added after the engine was built and still takes effect, because the filter
  // looks it up per request.
  Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(editor_));
  auto as = [&](const model::Uuid& u) {
    return Serve(*engine_, As("GET", "/api/v2/users/" + S(u) + "/drive-permissions", S(u), S(u))).code;
  };
  // Both ask about their own permissions, so the group is what separates them: the group member
  // reaches the unbuilt handler, while the other is refused even for their own ID.
  EXPECT_EQ(as(editor_), 501);
  EXPECT_EQ(as(member_), 403);
}

}  // namespace
}  // namespace tavix::api
