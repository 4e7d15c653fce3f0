#include "internal/qvid/publisher.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "pellix/testing/eventually.h"
#include "pkg/tvorm/orm.h"

namespace tavix::qvid {
namespace {

namespace json = boost::json;
using pellix::testing::Eventually;

// The events handed to the message box, as their payloads.
class Sent {
 public:
  pellix::Status operator()(const brevane::messagebox::MessageBoxEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e.Payload());
    return pellix::Ok();
  }
  std::vector<json::value> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t Named(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& e : All()) n += e.at("name").as_string() == name;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<json::value> events_;
};

struct Fixture {
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  std::atomic<bool> provisioned{false};
  std::atomic<bool> listed{false};
  std::atomic<int> asked{0};
  std::shared_ptr<Publisher> publisher;

  Fixture() {
    publisher = Publisher::New({.send = [s = sent](const auto& e) { return (*s)(e); },
                                .any_pool_provisioned = [this] { return provisioned.load(); },
                                .console_applications =
                                    [this](const pellix::Context&) {
                                      ++asked;
                                      std::vector<brevane::cloudapi::ConsoleApplication> apps{{.name = "photos"}};
                                      if (listed) apps.push_back({.name = "drive", .isRunning = true});
                                      return pellix::Result<std::vector<brevane::cloudapi::ConsoleApplication>>(apps);
                                    },
                                .start_delay = std::chrono::milliseconds(1),
                                .start_poll = std::chrono::milliseconds(5)});
  }
};

TEST(IdentityPublisher, StorageReadinessIsAnnouncedOncePerTransitionAfterTheStart) {
  Fixture f;
  // Before the start-up announcement nothing is said about storage.
  f.provisioned = true;
  f.publisher->OnStorageReadinessChanged();
  EXPECT_EQ(f.publisher->ReadinessState(), 0);
  f.provisioned = false;
  auto stop = f.publisher->UpdateGlobalCredentialsOnStart();
  ASSERT_TRUE(Eventually([&] { return f.asked >= 3; }));  // asks again while "drive" is not listed
  EXPECT_TRUE(f.sent->All().empty());
  f.listed = true;
  ASSERT_TRUE(Eventually([&] { return f.publisher->ReadinessState() == 1; }));
  stop();
  ASSERT_EQ(f.sent->Named(kGlobalCredentialUpdated), 1u);  // "drive ready"

  // Pools becoming ready at once from many callbacks: one announcement.
  f.provisioned = true;
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < 16; ++i) racers.emplace_back([&] { f.publisher->OnStorageReadinessChanged(); });
  }
  EXPECT_EQ(f.publisher->ReadinessState(), 2);
  EXPECT_EQ(f.sent->Named(kGlobalCredentialUpdated), 2u);
  f.publisher->OnStorageReadinessChanged();  // still ready: nothing new
  EXPECT_EQ(f.sent->Named(kGlobalCredentialUpdated), 2u);
  f.provisioned = false;
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < 16; ++i) racers.emplace_back([&] { f.publisher->OnStorageReadinessChanged(); });
  }
  EXPECT_EQ(f.publisher->ReadinessState(), 1);
  EXPECT_EQ(f.sent->Named(kGlobalCredentialUpdated), 3u);
  for (const auto& e : f.sent->All()) {
    EXPECT_EQ(e.at("type"), "event");
    EXPECT_EQ(e.at("namespace"), "common:controller");
    EXPECT_TRUE(e.at("payload").at("data").is_null());
  }
}

TEST(IdentityPublisher, TheStartUpAnnouncementEndsWhenStopped) {
  Fixture f;
  auto stop = f.publisher->UpdateGlobalCredentialsOnStart();
  ASSERT_TRUE(Eventually([&] { return f.asked >= 1; }));
  stop();  // returns once the task has ended
  const int asked = f.asked;
  f.listed = true;
  EXPECT_EQ(f.asked, asked);
  EXPECT_EQ(f.publisher->ReadinessState(), 0);
  EXPECT_TRUE(f.sent->All().empty());
}

TEST(IdentityPublisher, ShadowAccountChangesAndUserHooksAnnounceTheirUsers) {
  Fixture f;
  const model::Uuid a = tvorm::NewUuid(), b = tvorm::NewUuid();
  f.publisher->OnShadowUserChange({"create", {a}});
  EXPECT_TRUE(f.sent->All().empty());
  f.publisher->OnShadowUserChange({"update", {a}});
  f.publisher->OnShadowUserChange({"delete", {b}});
  model::User u;
  u.id = b;
  ASSERT_TRUE(f.publisher->PostUserStatusUpdate()(u));
  auto all = f.sent->All();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& e : all) EXPECT_EQ(e.at("name").as_string(), kUserCredentialUpdated);
  EXPECT_EQ(json::serialize(all[0].at("payload").at("data")),
            R"({"all_users":false,"group_ids":null,"user_ids":[")" + tvorm::ToString(a) + R"("]})");
  EXPECT_EQ(all[1].at("payload").at("data").at("user_ids"), json::array({tvorm::ToString(b)}));
}

}  // namespace
}  // namespace tavix::qvid
