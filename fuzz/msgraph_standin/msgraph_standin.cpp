// What the Microsoft 365 stand-in of the simulator reads from the daemon and from its
// control commands. The first byte picks the reader, the rest is its input:
//   0: a drive seed (JSON): laid out, every item's parent comes before it, ids are unique
//      and no name is empty, "." or "..";
//   1: a token request's form body: answered 200, 400 or 401 with a JSON body;
//   2: an Authorization header: a token the stand-in did not issue is answered 401;
//   3: a Graph request target, with a token it issued: answered, never 5xx.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "pellix/http/httptest/httptest.h"
#include "pellix/logger/logger.h"
#include "sim/core/state.h"
#include "sim/msgraph/service.h"

namespace {

namespace json = boost::json;

struct Fixture {
  std::unique_ptr<tavsim::core::State> state;
  std::unique_ptr<tavsim::msgraph::Service> service;
  std::string token;
};

Fixture& Get() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    char dir[] = "/tmp/fuzz-msgraph-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    auto state = tavsim::core::State::Load(std::string(dir) + "/state.json");
    if (!state) std::abort();
    out->state = std::move(*state);
    out->service = std::make_unique<tavsim::msgraph::Service>(*out->state, pellix::logger::Discard());
    auto seeded = out->service->Seed(json::parse(R"({"id": "t1", "displayName": "C", "users": [
        {"id": "u1", "drive": {"items": [{"path": "a/b.txt", "content": "x"}]},
         "mailbox": {"folders": [{"id": "f1", "displayName": "Inbox", "messages": [{"id": "m1", "subject": "s"}]}]}}]})")
                                             .as_object());
    if (!seeded) std::abort();
    auto token = out->service->AdminToken("t1");
    if (!token) std::abort();
    out->token = *token;
    return out;
  }();
  return *f;
}

int Serve(pellix::http::Request r, std::string* body) {
  auto& f = Get();
  pellix::http::httptest::ResponseRecorder w;
  f.service->Serve(w, r);
  f.service->Reset();
  *body = w.body();
  return w.code();
}

void CheckDrive(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return;
  auto drive = tavsim::msgraph::NormaliseDrive("u1", v.as_object());
  if (!drive) return;
  std::set<std::string> seen;
  bool first = true;
  for (const auto& item : drive->at("items").as_array()) {
    const std::string id(item.at("id").as_string());
    const std::string name(item.at("name").as_string());
    const std::string parent(item.at("parentId").as_string());
    if (!seen.insert(id).second) __builtin_trap();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) __builtin_trap();
    if (first ? !parent.empty() : !seen.contains(parent)) __builtin_trap();
    first = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string body;
  switch (data[0] % 4) {
    case 0:
      CheckDrive(rest);
      break;
    case 1: {
      auto r = pellix::http::httptest::NewRequest("POST", "/t1/oauth2/v2.0/token", rest);
      r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
      r.headers.Set("Host", "127.0.0.1:1");
      const int status = Serve(std::move(r), &body);
      if (status != 200 && status != 400 && status != 401) __builtin_trap();
      boost::system::error_code ec;
      (void)json::parse(body, ec);
      if (ec) __builtin_trap();
      break;
    }
    case 2: {
      auto r = pellix::http::httptest::NewRequest("GET", "/v1.0/organization/t1");
      r.headers.Set("Authorization", rest);
      if (Serve(std::move(r), &body) != 401) __builtin_trap();
      break;
    }
    case 3: {
      auto r = pellix::http::httptest::NewRequest("GET", rest.empty() || rest[0] != '/' ? "/" + rest : rest);
      r.headers.Set("Authorization", "Bearer " + Get().token);
      r.headers.Set("Host", "127.0.0.1:1");
      if (Serve(std::move(r), &body) >= 500) __builtin_trap();
      break;
    }
  }
  return 0;
}
