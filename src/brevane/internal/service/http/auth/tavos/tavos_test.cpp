#include "brevane/internal/service/http/auth/tavos/tavos.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace brevane::service::http::auth::tavos {
namespace {

using ::brevane::auth::User;

struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string want_id;          // UniqueID the handler sees
  bool want_unauthorized_line;  // "Unauthorized request" logged
  std::vector<std::string> asked;
};

TEST(TavosAuth, StoresTheResolvedUserAndRefusesNothing) {
  const std::vector<Case> cases = {
      {"no header", {}, "", true, {}},
      {"known user", {{"X-UserId", "u1"}}, "u1", false, {"u1"}},
      {"header name in any case", {{"x-userid", "u1"}}, "u1", false, {"u1"}},
      {"first value counts", {{"X-UserId", "u1"}, {"X-UserId", "u2"}}, "u1", false, {"u1"}},
      {"unknown user", {{"X-UserId", "ghost"}}, "", false, {"ghost"}},
      {"core service down", {{"X-UserId", "down"}}, "", false, {"down"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    auto lookup = [&](const std::string& id) -> pellix::Result<User> {
      asked.push_back(id);
      if (id == "u1") return User{.IsOwner = true, .Scopes = {"drive.admin"}, .UniqueID = "u1"};
      if (id == "down") return pellix::Failf("websocket is not connected");
      return pellix::Failf("YSPv4 Request x failed, user {} not found", id);
    };
    auto memory = std::make_shared<pellix::logger::MemoryWriter>();
    auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, memory);
    auto strategy = std::make_shared<AuthStrategy>(lookup, log);

    pellix::http::Request r;
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    std::optional<User> seen;
    struct NoWriter final : pellix::http::ResponseWriter {
      pellix::http::Headers h;
      pellix::http::Headers& Header() override { return h; }
      void WriteHeader(int) override {}
      pellix::Status Write(std::string_view) override { return pellix::Ok(); }
      pellix::Status WriteFile(int, std::uint64_t, std::uint64_t) override { return pellix::Ok(); }
      bool HeaderWritten() const override { return false; }
      int StatusCode() const override { return 0; }
    } w;
    Auth(strategy)([&](pellix::http::ResponseWriter&, pellix::http::Request& req) { seen = UserOf(req); })(w, r);

    ASSERT_TRUE(seen.has_value()) << "the handler was not reached";
    EXPECT_EQ(seen->UniqueID, c.want_id);
    EXPECT_EQ(seen->IsOwner, c.want_id == "u1");
    EXPECT_EQ(asked, c.asked);
    auto lines = memory->Lines();
    auto has = [&](std::string_view text) {
      return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("X-UserId: " + (c.asked.empty() ? std::string() : c.asked[0])));
    EXPECT_EQ(has("Unauthorized request"), c.want_unauthorized_line);
  }
}

TEST(TavosAuth, StrategyReportsAMissingHeaderAsUnauthorized) {
  AuthStrategy strategy([](const std::string&) -> pellix::Result<User> { return User{.UniqueID = "x"}; },
                        pellix::logger::Discard());
  pellix::http::Request r;
  auto user = strategy.User(r);
  ASSERT_FALSE(user);
  EXPECT_TRUE(pellix::Is(user.error(), kUnauthorized));
  EXPECT_EQ(user.error().message(), "Unauthorized");
}

}  // namespace
}  // namespace brevane::service::http::auth::tavos
