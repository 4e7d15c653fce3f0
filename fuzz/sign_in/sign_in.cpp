// The two sign-in reports with their headers: the first byte picks the route (even: the
// signed-in report, odd: the public failed one), header lines follow up to an empty line,
// then the body. Every answer is one the routes give; an accepted report records at most
// one event, whose user name is short and free of control characters and whose address is
// empty or an IP address.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/access/access.h"
#include "internal/filesharing/limits.h"
#include "pellix/database/database.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/context.h"
#include "pellix/testing/closed_database.h"

namespace signin = tavix::api::access;
namespace json = boost::json;

namespace {

bool IsAddress(std::string_view s) {
  if (s.empty()) return true;
  std::string t(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, t.c_str(), buf) == 1 || inet_pton(AF_INET6, t.c_str(), buf) == 1;
}

using ClosedDatabase = pellix::testing::ClosedDatabase;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool failure_route = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto center = std::make_shared<tavix::userservice::RecordingEventCenter>();
  auto deps = std::make_shared<signin::Deps>();
  deps->log = pellix::logger::Discard();
  deps->get_user = [](std::string_view) -> pellix::Result<tavix::model::TavosUser> {
    return tavix::model::TavosUser{.username = "ann", .first_name = "Ann"};
  };
  deps->events = center;
  deps->db = std::make_shared<ClosedDatabase>();
  // Unbounded: every input is judged by the route, not by the rate.
  deps->limiter = std::make_shared<tavix::filesharing::Limiter>(
      tavix::filesharing::Limiter::Options{.rate = std::numeric_limits<double>::infinity()}, pellix::clock::System());
  int metrics = 0;
  deps->send_metric = [&metrics](json::value) { ++metrics; };
  auto routes = signin::Routes(deps);
  const auto& api = routes[failure_route ? 1 : 0];

  const auto split = rest.find("\n\n");
  std::string_view head = split == std::string_view::npos ? rest : rest.substr(0, split);
  std::string body(split == std::string_view::npos ? std::string_view() : rest.substr(split + 2));
  auto r = pellix::http::httptest::NewRequest("POST", api.path, std::move(body));
  r.remote_ip = "127.0.0.1";
  r.remote_addr = "127.0.0.1:40000";
  while (!head.empty()) {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  brevane::auth::User u;
  u.UniqueID = "0b6f2a1e-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
  r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
  pellix::http::httptest::ResponseRecorder w;
  pellix::http::router::Context c(r, w);
  api.handler(c);

  const int code = w.code();
  if (code != 200 && code != 400 && code != 403 && code != 500) __builtin_trap();
  const auto entries = center->Entries();
  if (code != 200 && (!entries.empty() || metrics != 0)) __builtin_trap();
  if (entries.size() > 1 || metrics > 1) __builtin_trap();
  for (const auto& e : entries) {
    const auto& user = e.catalogue.data.at("user").as_string();
    if (user.size() > signin::kMaxField) __builtin_trap();
    for (unsigned char ch : user) {
      if (failure_route && (ch < 0x20 || ch == 0x7f)) __builtin_trap();
    }
    if (!IsAddress(e.catalogue.data.at("address").as_string())) __builtin_trap();
  }
  return 0;
}
