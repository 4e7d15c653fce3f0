// The direct-message dispatcher (incoming messages to the handler of their type) and the
// client (outgoing requests through the framework's cloud API manager).
#include "internal/clouddm/clouddm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "brevane/internal/cloudapi/cloudapi.h"
#include "brevane/internal/tavcore/http_api.h"
#include "sim/testing/sim.h"

namespace tavix::clouddm {
namespace {

namespace json = boost::json;
using pellix::Context;

Handler Echo(int status) {
  return [status](const Context&, const CloudDMEventPayload& m) -> Answer {
    return {status, m.type + "|" + m.user_sso_id + "|" + json::serialize(m.data), std::nullopt};
  };
}

TEST(CloudDMDispatcherTest, MessagesReachTheHandlerOfTheirType) {
  auto dm = NewManager(pellix::logger::Discard());
  dm->RegisterHandler("ping", Echo(200));
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"exact keys", R"({"UserSsoID":"sso-1","Type":"ping","Data":{"a":[1,2]}})", 200, R"(ping|sso-1|{"a":[1,2]})", false},
      {"keys in any case, others ignored", R"({"usersso id":1,"usErssoId":"s","TYPE":"ping","data":"x","More":true})", 200,
       R"(ping|s|"x")", false},
      {"no data", R"({"Type":"ping"})", 200, "ping||null", false},
      {"unknown type", R"({"Type":"pong"})", 400, "", true},
      {"no type", R"({"Data":{}})", 400, "", true},
      {"not JSON", "Type=ping", 400, "", true},
      {"not an object", R"(["ping"])", 400, "", true},
      {"type of the wrong kind", R"({"Type":7})", 400, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, answer, err] = dm->OnCloudDM(Context::Background(), c.body);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(err.has_value(), c.failed);
  }
  auto [status, answer, err] = dm->OnCloudDM(Context::Background(), R"({"Type":"pong"})");
  ASSERT_TRUE(err);
  EXPECT_TRUE(pellix::Is(*err, kUnrecognizedType));
  EXPECT_EQ(err->message(), "unrecognized or missing type");
}

TEST(CloudDMDispatcherTest, HandlersAreReplacedAndRemovedAndTheirAnswerPassesUnchanged) {
  auto dm = NewManager(pellix::logger::Discard());
  dm->RegisterHandler("ping", Echo(200));
  // A status of 200 with an error comes back as the handler gave it.
  dm->RegisterHandler("ping", [](const Context&, const CloudDMEventPayload&) -> Answer {
    return {200, "{\"error\":1}", pellix::Error("half done")};
  });
  auto [status, answer, err] = dm->OnCloudDM(Context::Background(), R"({"Type":"ping"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, "{\"error\":1}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "half done");
  dm->RemoveHandler("ping");
  dm->RemoveHandler("never-registered");
  EXPECT_EQ(std::get<0>(dm->OnCloudDM(Context::Background(), R"({"Type":"ping"})")), 400);
}

TEST(CloudDMDispatcherTest, RegistrationWhileMessagesArrive) {
  auto dm = NewManager(pellix::logger::Discard());
  dm->RegisterHandler("ping", Echo(200));
  std::atomic<bool> done{false}, first_answered{false};
  std::thread churn([&] {
    // The churn starts once messages flow, so that a loaded machine that runs this
    // thread first still sees both at once.
    while (!first_answered) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) {
      dm->RegisterHandler("other-" + std::to_string(i % 7), Echo(201));
      dm->RemoveHandler("other-" + std::to_string((i + 3) % 7));
    }
    done = true;
  });
  int answered = 0;
  while (!done) {
    if (std::get<0>(dm->OnCloudDM(Context::Background(), R"({"Type":"ping"})")) == 200) {
      ++answered;
      first_answered = true;
    } else if (!first_answered) {
      first_answered = true;  // the first message went unanswered: the churn may end, the
      break;                  // expectation below says so
    }
  }
  churn.join();
  EXPECT_GT(answered, 0);
}

class RecordingSender final : public Sender {
 public:
  pellix::Result<brevane::cloudapi::Response> SendDM(const Context&, const std::string& device_id, const std::string& sso,
                                                     const json::object& payload) override {
    sent.push_back(json::object{{"device", device_id}, {"sso", sso}, {"payload", payload}});
    return brevane::cloudapi::Response{.result = "answer"};
  }
  std::vector<json::object> sent;
};

TEST(CloudDMClientTest, SendsTypeAndDataOnBehalfOfTheUser) {
  auto dm = NewManager(pellix::logger::Discard());
  auto sender = std::make_shared<RecordingSender>();
  auto client = dm->NewClientWith(sender);
  auto got = client->Send(Context::Background(),
                          {.device_id = "peer", .user_sso_id = "sso-1", .type = "ping", .data = json::object{{"n", 1}}});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "answer");
  ASSERT_EQ(sender->sent.size(), 1u);
  EXPECT_EQ(sender->sent[0], (json::object{{"device", "peer"},
                                           {"sso", "sso-1"},
                                           {"payload", json::object{{"Type", "ping"}, {"Data", json::object{{"n", 1}}}}}}));
  // An empty type sends nothing.
  auto empty = client->Send(Context::Background(), {.device_id = "peer", .user_sso_id = "sso-1"});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(pellix::Is(empty.error(), kEmptyRequestType));
  EXPECT_EQ(sender->sent.size(), 1u);
}

TEST(CloudDMClientTest, ThroughTheCoreServiceAPeersRefusalKeepsItsStatus) {
  auto sim = tavsim::testing::Sim::Start();
  ASSERT_TRUE(sim) << sim.error().message();
  auto info = (*sim)->Ctl({{"cmd", "tavcore.info"}});
  ASSERT_TRUE(info) << info.error().message();
  brevane::tavcore::HTTPAPI http(
      brevane::tavcore::HTTPSettings{.host = json::value_to<std::string>(info->at("host")), .app_name = "tavix-drive"},
      pellix::logger::Discard());
  brevane::cloudapi::Manager api(pellix::logger::Discard(), &http);
  auto client = NewManager(pellix::logger::Discard())->NewClient(api);

  ASSERT_TRUE((*sim)->Ctl({{"cmd", "tavcore.set"}, {"key", "cloudDMResult"}, {"value", "{\"drives\":{}}"}}));
  auto ok = client->Send(Context::Background(), {.device_id = "peer", .user_sso_id = "sso-1", .type = "t", .data = 5});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "{\"drives\":{}}");
  auto requests = (*sim)->Ctl({{"cmd", "tavcore.requests"}});
  ASSERT_TRUE(requests);
  EXPECT_EQ(requests->at("requests").as_array().back().at("body"),
            (json::object{{"deviceId", "peer"}, {"userSsoId", "sso-1"}, {"payload", {{"Type", "t"}, {"Data", 5}}}}));

  ASSERT_TRUE((*sim)->Ctl({{"cmd", "tavcore.http.fault"},
                           {"method", "POST"},
                           {"path", "/api/cloud/dm/tavix-drive"},
                           {"status", 400},
                           {"body", R"({"message":"unrecognized or missing type"})"}}));
  auto refused = client->Send(Context::Background(), {.device_id = "peer", .user_sso_id = "sso-1", .type = "t"});
  ASSERT_FALSE(refused);
  const auto* detail = pellix::DetailOf<brevane::cloudapi::CloudError>(refused.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->status_code, 400);
  EXPECT_TRUE((*sim)->Stop());
}

}  // namespace
}  // namespace tavix::clouddm
