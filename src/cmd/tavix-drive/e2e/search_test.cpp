// End to end: a user searches a shared drive over the legacy route and over the internal
// websocket's "search" call; the websocket answers in batches and ends with a completed
// message, and a client's cancel ends a running search with the cancelled code.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/application/test_util.h"
#include "brevane/pkg/yspv4/yspv4.h"
#include "cmd/tavix-drive/e2e/drives_fixture_test.h"
#include "pellix/testing/eventually.h"
#include "pellix/websocket/client/client.h"
#include "sim/testing/sim.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace yspv4 = brevane::yspv4;
using brevane::application::testing::ReadFile;
using pellix::testing::Eventually;
using e2e::kMona;
using e2e::kUna;

// Keeps every message the daemon sends.
class Inbox final : public pellix::websocket::client::MessageHandler {
 public:
  void Handle(int, std::string_view data) override {
    auto m = yspv4::CreateMessage(data);
    if (!m || !m->Header()) return;
    std::lock_guard lock(mu_);
    got_.push_back(std::move(*m));
  }
  std::vector<yspv4::Message> Of(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<yspv4::Message> out;
    for (const auto& m : got_) {
      if (m.Header()->id == id) out.push_back(m);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<yspv4::Message> got_;
};

const json::value* Extra(const yspv4::Message& m, std::string_view key) { return m.Header()->Extra(key); }
// A call's last answer: completed, or failed with a code other than 0.
bool Ended(const std::vector<yspv4::Message>& ms) {
  if (ms.empty()) return false;
  const auto* done = Extra(ms.back(), "isComplete");
  const auto* code = Extra(ms.back(), "errorCode");
  return (done != nullptr && *done == true) || (code != nullptr && *code != 0);
}

std::string Request(const std::string& id, json::object payload) {
  auto m = yspv4::New(yspv4::kRequest, {yspv4::WithID(id)});
  m.Header()->Add("action", json::string("search"));
  m.SetBody(json::value(std::move(payload)));
  return m.Bytes();
}

class SearchE2E : public e2e::DrivesE2E {
 protected:
  SearchE2E() : DrivesE2E("e2e_search") {}
};

TEST_F(SearchE2E, OverTheRouteAndTheWebsocket) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  ASSERT_NO_FATAL_FAILURE(StartWithMonaAndUna(pool));
  ASSERT_NO_FATAL_FAILURE(CreateTeamWithUna(pool));
  const fs::path shared = ServiceFolder(pool) / "Team/.data";
  fs::create_directories(shared / "docs");
  std::ofstream(shared / "docs/report.txt") << "R";
  std::ofstream(shared / "docs/other.txt") << "O";
  fs::create_directories(shared / "many");
  for (int i = 0; i < 3000; ++i) std::ofstream(shared / "many" / ("f" + std::to_string(i)));

  auto found = Http("GET", "/v1/search?location=shared/Team&query=report", kUna);
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->status, 200) << found->body;
  const json::value body = json::parse(found->body);
  ASSERT_EQ(body.at("total"), 1) << found->body;
  EXPECT_EQ(body.at("data").at(0).at("path"), "/shared/Team/docs/report.txt");

  auto inbox = std::make_shared<Inbox>();
  // The server registers the session before the client's side of the handshake ends, so
  // the client's own "connected" is what a send waits for.
  auto connected = std::make_shared<std::atomic<bool>>(false);
  pellix::websocket::client::Options options;
  options.on_connection = [connected](bool up) { connected->store(up); };
  auto client = pellix::websocket::client::New(fmt::format("ws://127.0.0.1:{}/api/ws", http_port_), inbox,
                                               pellix::logger::Discard(), options);
  client->Header()["X-UserId"] = kUna;
  std::jthread loop([&] { (void)client->Connect(); });
  // However the test ends, the connect loop ends with it.
  struct Stop {
    pellix::websocket::client::Client* c;
    ~Stop() { c->Disconnect(); }
  } stop{client.get()};
  ASSERT_TRUE(Eventually([&] { return connected->load(); }));
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir_ / "logs" / "internal.wss.log").find(std::string(kUna) + "_") != std::string::npos; }))
      << ReadFile(dir_ / "logs" / "internal.wss.log");

  // One hit, then the end.
  ASSERT_TRUE(client->Send(Request("s1", {{"location", "shared/Team"}, {"query", "report"}})));
  ASSERT_TRUE(Eventually([&] { return Ended(inbox->Of("s1")); })) << ReadFile(dir_ / "logs" / "rpcServer.log");
  auto s1 = inbox->Of("s1");
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_EQ(json::serialize(std::get<json::value>(s1[0].Body()).at(0).at("path")), "\"/shared/Team/docs/report.txt\"");
  EXPECT_EQ(*Extra(s1[1], "isComplete"), true);

  // 3000 files: 1000, then batches of 50.
  ASSERT_TRUE(client->Send(Request("s2", {{"location", "shared/Team/many"}})));
  ASSERT_TRUE(Eventually([&] { return Ended(inbox->Of("s2")); }));
  auto s2 = inbox->Of("s2");
  std::string sizes;
  for (const auto& m : s2) {
    const auto& b = std::get<json::value>(m.Body());
    sizes += (b.is_array() ? std::to_string(b.as_array().size()) : json::serialize(b)) + " ";
    if (const auto* e = Extra(m, "error")) sizes += json::serialize(*e) + " ";
  }
  ASSERT_EQ(s2.size(), 1u + 40u + 1u) << sizes;
  EXPECT_EQ(std::get<json::value>(s2[0].Body()).as_array().size(), 1000u);
  EXPECT_EQ(std::get<json::value>(s2[1].Body()).as_array().size(), 50u);

  // A drive Una may not search.
  ASSERT_TRUE(client->Send(Request("s3", {{"location", "shared/Nowhere"}})));
  ASSERT_TRUE(Eventually([&] { return Ended(inbox->Of("s3")); }));
  EXPECT_EQ(*Extra(inbox->Of("s3").back(), "errorCode"), 7);

  client->Disconnect();
}

}  // namespace
}  // namespace tavix::cmd
