/*
 * Drives the alarm handlers with a fake manager that counts and records its calls. The notify
 * tests go through the daemon's full route tree, so the caller guard runs first; the reset test
 * mounts its handler on a bare engine and so covers the handler alone. One switch on the fake
 * makes both of its methods fail.
 */
#include "internal/api/alarms/alarms.h"

#include <gtest/gtest.h>

#include <mutex>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/closed_db.h"
#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "pellix/http/httptest/httptest.h"

namespace tavix::api::alarms {
namespace {

class FakeActions final : public Actions {
 public:
  pellix::Status ResetAlarms(const pellix::Context&) override {
    ++resets;
    if (fail) return pellix::Failf("failed to get admin user ids: down");
    return pellix::Ok();
  }
  pellix::Status HandleAction(const pellix::Context&, std::string_view body) override {
    // The body is recorded before the failure is returned, so a test can tell a manager that
    // failed from one that was not reached.
    bodies.emplace_back(body);
    if (fail) return pellix::Failf("failed to unmarshal action envelope: bad");
    return pellix::Ok();
  }
  int resets = 0;
  std::vector<std::string> bodies;
  bool fail = false;
};

// The request that the guard accepts: loopback, no forwarding header, and a user value that is
// present but empty. Each case then changes one thing about it.
pellix::http::Request Post(std::string body) {
  auto r = pellix::http::httptest::NewRequest("POST", "/api/v2/alarms/actions/notify", std::move(body));
  r.remote_ip = "127.0.0.1";
  r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, brevane::auth::User{});
  return r;
}

struct Answer {
  int code;
  std::string body;
};

// The daemon's router with the alarm handlers built, so the console-callback guard runs
// in front of them as it does in the daemon.
struct Rig {
  // Declared before the constructor body uses it, and kept here so that a test can set the failure
  // and read the calls after the engine was built.
  std::shared_ptr<FakeActions> actions = std::make_shared<FakeActions>();
  std::shared_ptr<tree::Engine> engine;
  Rig() {
    api::Handlers built;
    for (auto& [k, h] : alarms::AlarmHandlers(std::make_shared<const Deps>(Deps{pellix::logger::Discard(), actions}))) {
      built[k] = std::move(h);
    }
    engine = NewTree(std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = apitest::Closed()}), {}, built);
  }
  Answer Serve(pellix::http::Request r) {
    pellix::http::httptest::ResponseRecorder w;
    engine->ServeHTTP(w, r);
    return {w.code(), w.body()};
  }
};

TEST(Notify, CallerGuardAndBodyLimit) {
  const std::string envelope = R"({"alarm_id":"a","events":[],"receivers":[]})";
  struct Case {
    std::string name;
    std::function<void(pellix::http::Request&)> prepare;
    std::string body;
    bool fail;
    int want;
    bool reaches_manager;
  };
  // The two size cases sit on either side of the limit: 1048576 bytes pass and 1048577 answer 413.
  // The bodies are spaces, not JSON, because parsing is left to the manager, which here accepts
  // anything.
  const std::vector<Case> cases = {
      {"the console on loopback", {}, envelope, false, 200, true},
      {"IPv6 loopback", [](auto& r) { r.remote_ip = "::1"; }, envelope, false, 200, true},
      {"a body of exactly 1 MiB", {}, std::string(kMaxActionBody, ' '), false, 200, true},
      {"forwarded by a proxy", [](auto& r) { r.headers.Set("X-Forwarded-For", "10.0.0.7"); }, envelope, false, 403,
       false},
      {"a console user's request", [](auto& r) { r.headers.Set("X-UserId", "9b2f0c55-2a1e-4c43-8d0b-3b7e6f0a1c22"); },
       envelope, false, 403, false},
      {"from another host", [](auto& r) { r.remote_ip = "192.168.1.20"; }, envelope, false, 403, false},
      {"a body over 1 MiB", {}, std::string(kMaxActionBody + 1, ' '), false, 413, false},
      {"the manager fails", {}, "{", true, 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps the recorded bodies from adding up across cases.
    Rig rig;
    rig.actions->fail = c.fail;
    auto r = Post(c.body);
    if (c.prepare) c.prepare(r);
    auto got = rig.Serve(std::move(r));
    EXPECT_EQ(got.code, c.want) << got.body;
    // Fatal on purpose: the next check reads the first recorded body, which exists only if this
    // count holds.
    ASSERT_EQ(rig.actions->bodies.size(), c.reaches_manager ? 1U : 0U);
    if (c.reaches_manager) {
      EXPECT_EQ(rig.actions->bodies[0], c.body);
    }
    if (c.want == 200) {
      EXPECT_EQ(got.body, "null");
    }
    // The manager's own error text must not show up in the answer.
    if (c.want == 500) {
      EXPECT_EQ(got.body, R"({"err":{"msg":"internal server error","code":"ErrInternalServerError"}})");
    }
  }
}

TEST(Reset, AnswersTheManagersOutcome) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    auto actions = std::make_shared<FakeActions>();
    actions->fail = fail;
    auto h = alarms::AlarmHandlers(std::make_shared<const Deps>(Deps{pellix::logger::Discard(), actions}));
    tree::Engine e;
    // No filters are given, so a plain request without a user reaches the handler.
    e.AddRoute("GET", "/api/v2/alarms/reset", {}, h.at({"alarms", "resetAlarms"}));
    auto r = pellix::http::httptest::NewRequest("GET", "/api/v2/alarms/reset");
    pellix::http::httptest::ResponseRecorder w;
    e.ServeHTTP(w, r);
    EXPECT_EQ(actions->resets, 1);
    EXPECT_EQ(w.code(), fail ? 500 : 200);
    EXPECT_EQ(w.body(), fail ? R"({"err":{"msg":"internal server error","code":"ErrInternalServerError"}})" : "null");
  }
}

}  // namespace
}  // namespace tavix::api::alarms
