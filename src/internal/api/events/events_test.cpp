#include "internal/api/events/events.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/internal/service/http/server.h"
#include "brevane/pkg/yspv4/yspv4.h"
#include "internal/api/apitest/apitest.h"
#include "internal/api/apitest/closed_db.h"
#include "internal/api/events/filechange.h"
#include "internal/api/events/feature.h"
#include "internal/api/events/sharelink.h"
#include "internal/tvpath/drivepath.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::events {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fsevents = ::tavix::events::fsevents;
using namespace std::chrono_literals;
using pellix::testing::Eventually;

// A decoded message of the channel: its name and its body's payload.
struct Msg {
  std::string type;
  json::value payload;
};

Msg Decode(std::string_view bytes) {
  auto m = brevane::yspv4::CreateMessage(bytes);
  if (!m || !m->Header()) return {};
  const auto* name = m->Header()->Extra("name");
  const auto* body = std::get_if<json::value>(&m->Body());
  Msg out;
  if (name && name->is_string()) out.type = std::string(name->as_string());
  if (body && body->is_object()) {
    EXPECT_EQ(body->as_object().at("type"), json::value(out.type));
    out.payload = body->as_object().at("payload");
  }
  return out;
}

// A blocking websocket client of the channel; reads are bounded by a socket time-out.
class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& user, const std::string& origin = "", int rcvbuf = 0,
           const std::string& target = "/api/v2/events/ws") {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().open(ep.protocol());
    if (rcvbuf > 0) ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.next_layer().connect(ep);
    ws_.set_option(beast::websocket::stream_base::decorator([user, origin](beast::websocket::request_type& req) {
      req.set("X-UserId", user);
      if (!origin.empty()) req.set("Origin", origin);
    }));
    beast::websocket::response_type res;
    ws_.handshake(res, fmt::format("127.0.0.1:{}", port), target, ec_);
    status_ = res.result_int();
  }
  ~WsClient() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

  bool ok() const { return !ec_; }
  int status() const { return status_; }
  int fd() { return ws_.next_layer().native_handle(); }

  // The next message; an empty type when the read failed (closed, time-out).
  Msg Next() {
    beast::flat_buffer buf;
    ws_.read(buf, ec_);
    if (ec_) return {};
    return Decode(beast::buffers_to_string(buf.data()));
  }
  // The session id of the first message.
  std::string Session() {
    Msg m = Next();
    EXPECT_EQ(m.type, "session_created");
    return m.payload.is_object() ? std::string(m.payload.as_object().at("sessionId").as_string()) : "";
  }
  // The next event of the subscription, skipping those of others.
  Msg NextOf(const std::string& subscription_id) {
    for (;;) {
      Msg m = Next();
      if (m.type != "event" || m.payload.at("subscription_id") == json::value(subscription_id)) return m;
    }
  }
  void Write(std::string_view text) {
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec_);
  }
  void CloseNormally() { ws_.close(beast::websocket::close_code::normal, ec_); }

 private:
  asio::io_context ioc_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_{ioc_};
  beast::error_code ec_;
  int status_ = 0;
};

std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The channel with "file.change" over two shared drives on disk under a temporary host
// root, "Team" and "Other", served by a real HTTP server on loopback. Ann may view both,
// Bob only Team.
class EventChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot(host_.path().string());
    for (auto* d : {&team_, &other_}) fs::create_directories(d->OSPath({}, "/"));
    fs::create_directories(Data(team_) / "docs" / "sub");
    fs::create_directories(Data(other_) / "secret");
    Start({});
  }
  // The providers stop first: a task of theirs may still hold a session, whose socket
  // must close before the channel's websocket engine goes.
  void TearDown() override {
    HoldBob(false);
    http_->Shutdown(1s, 1s);
    links_->Stop();
    feature_->Stop();
    changes_.reset();
    channel_.reset();
    watcher_.reset();
    tvpath::SetHostRoot("/");
  }

  // No pings while a test client sits on a full socket: only the channel's own limit drops it.
  static Options TestOptions() { return Options{.ping_interval = 600s, .pong_wait = 600s, .drop_grace = 60s}; }

  void Start(fsevents::WatcherOptions wopts, Options options = TestOptions()) {
    if (http_) http_->Shutdown(1s, 1s);
    http_.reset();
    changes_.reset();
    channel_.reset();
    watcher_ = fsevents::NewWatcher(pellix::logger::Discard(), wopts);
    ASSERT_TRUE(Eventually([&] { return watcher_->Subscribe().has_value(); }));
    FileChangeDeps d{.log = pellix::logger::Discard(), .watcher = watcher_};
    d.may_view = [this](const pellix::Context&, const brevane::auth::User& u, const std::string& drive) -> pellix::Result<bool> {
      if (u.UniqueID == bob_ && bob_unreadable_) {
        ++bob_unread_;
        return pellix::Fail(pellix::Error("identity service unavailable"));
      }
      if (u.UniqueID == bob_) {
        std::unique_lock lock(hold_mu_);
        if (hold_bob_) {
          ++bob_held_;
          hold_cv_.wait(lock, [&] { return !hold_bob_; });
        }
      }
      return u.UniqueID == ann_ || (u.UniqueID == bob_ && drive == team_.id && bob_on_team_) ||
             (u.UniqueID == bob_ && drive == other_.id && bob_on_other_);
    };
    d.get_drive = [this](const pellix::Context&, const std::string& id) -> pellix::Result<drives::Drive> {
      for (const auto* dr : {&team_, &other_}) {
        if (dr->id == id) return *dr;
      }
      return pellix::Fail(pellix::Error(pellix::kNotFound, "drive not found"));
    };
    d.entry = [](const drives::Drive&, const drives::FileInfo& fi, const std::string& time_format) {
      json::object o{{"name", fi.name}, {"isDir", fi.is_dir}};
      if (!time_format.empty()) o["timeFormat"] = time_format;
      return o;
    };
    d.pool = &pool_;
    links_ = std::make_shared<ShareLinkEvents>(pellix::logger::Discard(), link_broker_, d.may_view, &pool_);
    feature_ = std::make_shared<FeatureEvents>(pellix::logger::Discard(), feature_broker_, &pool_);
    changes_ = std::make_shared<FileChanges>(std::move(d));
    channel_ = std::make_unique<Channel>(
        pellix::logger::Discard(),
        std::map<std::string, NewManager>{{"file.change", changes_->Factory()},
                                          {"file.shareLink.change", links_->Factory()},
                                          {"fileSharing.feature.change", feature_->Factory()}},
        options);
    filters_ = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = apitest::Closed()});
    tree_ = NewTree(filters_, {}, channel_->Routes());
    brevane::service::http::ServerConfig cfg;
    cfg.engine.host = "127.0.0.1";
    cfg.engine.port = 0;
    http_ = std::make_unique<brevane::service::http::Server>(cfg, pellix::logger::Discard());
    http_->RegisterHTTPHandler("/api", [tree = tree_](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
      apitest::SignInFromHeader(r);
      tree->ServeHTTP(w, r);
    });
    ASSERT_TRUE(http_->Start());
  }

  static fs::path Data(const drives::Drive& d) { return d.OSPath({}, "/"); }

  // While held, every check of Bob's rights waits until he is let go.
  void HoldBob(bool hold) {
    {
      const std::lock_guard lock(hold_mu_);
      hold_bob_ = hold;
    }
    hold_cv_.notify_all();
  }
  int BobHeld() {
    const std::lock_guard lock(hold_mu_);
    return bob_held_;
  }

  pellix::http::httptest::ClientResponse Call(const std::string& method, const std::string& path, const std::string& user,
                                              const std::string& body = "") {
    pellix::http::httptest::ClientOptions o{.headers = {{"X-UserId", user}}, .body = body};
    if (!body.empty()) o.headers.emplace_back("Content-Type", "application/json");
    auto r = pellix::http::httptest::Do(method, fmt::format("http://127.0.0.1:{}{}", http_->port(), path), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : pellix::http::httptest::ClientResponse{};
  }
  // POST of a "file.change" subscription; the answer.
  pellix::http::httptest::ClientResponse Subscribe(const std::string& session, const std::string& user,
                                                   const drives::Drive& drive, const std::string& path) {
    json::object body{{"type", "file.change"}, {"condition", {{"driveId", drive.id}, {"path", path}}}};
    return Call("POST", "/api/v2/events/sessions/" + session + "/subscriptions", user, json::serialize(body));
  }
  static std::string IDOf(const pellix::http::httptest::ClientResponse& r) {
    auto v = json::parse(r.body);
    return std::string(v.at("subscriptionId").as_string());
  }

  pellix::testing::TempDir host_{"event-channel"};
  drives::Drive team_{.id = tvorm::ToString(tvorm::NewUuid()), .type = "shared", .name = "Team", .on_disk_name = "Team", .volume_uuid = "pool1"};
  drives::Drive other_{.id = tvorm::ToString(tvorm::NewUuid()), .type = "shared", .name = "Other", .on_disk_name = "Other", .volume_uuid = "pool1"};
  std::string ann_ = tvorm::ToString(tvorm::NewUuid()), bob_ = tvorm::ToString(tvorm::NewUuid());
  // Whether Bob may view Team (he may unless a test takes it away) and Other (he may not
  // unless a test gives it).
  std::atomic<bool> bob_on_team_{true}, bob_on_other_{false};
  // While set, Bob's rights cannot be read; the checks that found them so.
  std::atomic<bool> bob_unreadable_{false};
  std::atomic<int> bob_unread_{0};
  std::mutex hold_mu_;
  std::condition_variable hold_cv_;
  bool hold_bob_ = false;
  int bob_held_ = 0;  // checks of Bob's rights that were held
  // Declared before what runs on it: the pool outlives the channel's tasks.
  pellix::executor::Pool pool_{{.name = "events-test", .workers = 4, .max_queued = 4096}};
  std::shared_ptr<fsevents::Watcher> watcher_;
  std::shared_ptr<FileChanges> changes_;
  std::shared_ptr<FileSharingEvents> link_broker_ = ::tavix::events::NewBroker<FileSharingEvent>();
  std::shared_ptr<FileSharingFeatureEvents> feature_broker_ = ::tavix::events::NewBroker<FileSharingFeatureEvent>();
  std::shared_ptr<ShareLinkEvents> links_;
  std::shared_ptr<FeatureEvents> feature_;
  std::unique_ptr<Channel> channel_;
  std::shared_ptr<const Filters> filters_;
  std::shared_ptr<tree::Engine> tree_;
  std::unique_ptr<brevane::service::http::Server> http_;
};

TEST_F(EventChannel, ShareLinkChangesReachWhoMayViewTheDrive) {
  WsClient ann(http_->port(), ann_), bob(http_->port(), bob_);
  ASSERT_TRUE(ann.ok() && bob.ok());
  const std::string ann_session = ann.Session(), bob_session = bob.Session();
  const auto sub = [&](const std::string& session, const std::string& user) {
    auto r = Call("POST", "/api/v2/events/sessions/" + session + "/subscriptions", user,
                  R"({"type":"file.shareLink.change","condition":{}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return IDOf(r);
  };
  const std::string ann_sub = sub(ann_session, ann_), bob_sub = sub(bob_session, bob_);
  // Bob may not view the other drive: its link change reaches Ann only.
  link_broker_->Publish({.action = "created", .drive_id = other_.id, .path = "secret/plan.txt"});
  link_broker_->Publish({.action = "deleted", .drive_id = team_.id, .path = "docs/../docs/a.txt"});
  Msg m = ann.NextOf(ann_sub);
  EXPECT_EQ(m.payload.at("event_type"), "file.shareLink.change");
  EXPECT_EQ(m.payload.at("payload"), json::parse(R"({"path":"/secret/plan.txt"})"));
  m = ann.NextOf(ann_sub);
  EXPECT_EQ(m.payload.at("payload"), json::parse(R"({"path":"/docs/a.txt"})"));
  m = bob.NextOf(bob_sub);
  EXPECT_EQ(m.payload.at("payload"), json::parse(R"({"path":"/docs/a.txt"})"));
  // Dropped: nothing more for Bob's subscription.
  EXPECT_EQ(Call("DELETE", "/api/v2/events/sessions/" + bob_session + "/subscriptions/" + bob_sub, bob_).status, 204);
  link_broker_->Publish({.action = "updated", .drive_id = team_.id, .path = "x"});
  EXPECT_EQ(ann.NextOf(ann_sub).payload.at("payload"), json::parse(R"({"path":"/x"})"));
}

// Bob's session stops taking share-link events (its check of his rights hangs): its own
// queue fills and it is dropped, while Ann gets every event, in order, and the publisher
// never waits. Bob then gets what was queued for him, one error, and subscribes again.
TEST_F(EventChannel, ASlowShareLinkSubscriberIsDroppedWhileTheOthersGetEveryEvent) {
  WsClient ann(http_->port(), ann_), bob(http_->port(), bob_);
  ASSERT_TRUE(ann.ok() && bob.ok());
  const std::string ann_session = ann.Session(), bob_session = bob.Session();
  const auto sub = [&](const std::string& session, const std::string& user) {
    auto r = Call("POST", "/api/v2/events/sessions/" + session + "/subscriptions", user,
                  R"({"type":"file.shareLink.change","condition":{}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return IDOf(r);
  };
  const std::string ann_sub = sub(ann_session, ann_), bob_sub = sub(bob_session, bob_);
  const auto publish = [&](int n) {
    link_broker_->Publish({.action = "created", .drive_id = team_.id, .path = fmt::format("f{}", n)});
  };
  const auto path = [](int n) { return json::value(json::object{{"path", fmt::format("/f{}", n)}}); };

  HoldBob(true);
  publish(0);
  ASSERT_TRUE(Eventually([&] { return BobHeld() == 1; }));
  // Bob's session holds event 0; its queue takes 1..32, and 33 finds it full.
  constexpr int kLast = 40;
  for (int n = 0; n <= kLast; ++n) {
    if (n > 0) publish(n);
    Msg m = ann.NextOf(ann_sub);
    ASSERT_EQ(m.type, "event") << n;
    EXPECT_EQ(m.payload.at("payload"), path(n));
  }
  EXPECT_EQ(link_broker_->Len(), 1U);  // Ann's session only
  HoldBob(false);

  std::vector<json::value> got;
  Msg m = bob.Next();
  for (; m.type == "event"; m = bob.Next()) {
    EXPECT_EQ(m.payload.at("subscription_id"), json::value(bob_sub));
    got.push_back(m.payload.at("payload"));
  }
  ASSERT_EQ(m.type, "error");
  EXPECT_EQ(m.payload, json::parse(R"({"message":"subscription stream error","code":"internal_error"})"));
  ASSERT_EQ(got.size(), 33U);
  for (int n = 0; n <= 32; ++n) EXPECT_EQ(got[static_cast<std::size_t>(n)], path(n));

  // A new subscription gets what is published from then on.
  const std::string again = sub(bob_session, bob_);
  publish(kLast + 1);
  m = bob.NextOf(again);
  ASSERT_EQ(m.type, "event");
  EXPECT_EQ(m.payload.at("payload"), path(kLast + 1));
  EXPECT_EQ(ann.NextOf(ann_sub).payload.at("payload"), path(kLast + 1));
}

// Bob's rights cannot be read when a link changes: his session is told that its stream
// failed (not left without the change and without a word), Ann gets the change, and once
// Bob subscribes again he gets what follows.
TEST_F(EventChannel, AShareLinkChangeWhoseViewerCannotBeCheckedEndsThatViewersStream) {
  WsClient ann(http_->port(), ann_), bob(http_->port(), bob_);
  ASSERT_TRUE(ann.ok() && bob.ok());
  const std::string ann_session = ann.Session(), bob_session = bob.Session();
  const auto sub = [&](const std::string& session, const std::string& user) {
    auto r = Call("POST", "/api/v2/events/sessions/" + session + "/subscriptions", user,
                  R"({"type":"file.shareLink.change","condition":{}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return IDOf(r);
  };
  const std::string ann_sub = sub(ann_session, ann_), bob_sub = sub(bob_session, bob_);
  bob_unreadable_ = true;
  link_broker_->Publish({.action = "deleted", .drive_id = team_.id, .path = "docs/a.txt"});
  EXPECT_EQ(ann.NextOf(ann_sub).payload.at("payload"), json::parse(R"({"path":"/docs/a.txt"})"));
  ASSERT_TRUE(Eventually([&] { return bob_unread_ == 1; }));
  // The next change, which Bob may see: after the failure he is told of the failure first.
  bob_unreadable_ = false;
  link_broker_->Publish({.action = "created", .drive_id = team_.id, .path = "docs/b.txt"});
  EXPECT_EQ(ann.NextOf(ann_sub).payload.at("payload"), json::parse(R"({"path":"/docs/b.txt"})"));
  Msg m = bob.Next();
  ASSERT_EQ(m.type, "error") << json::serialize(m.payload);
  EXPECT_EQ(m.payload, json::parse(R"({"message":"subscription stream error","code":"internal_error"})"));
  // The failed stream is gone, its broker subscription with it, and so is its id.
  EXPECT_TRUE(Eventually([&] { return link_broker_->Len() == 1U; }));

  const std::string again = sub(bob_session, bob_);
  EXPECT_NE(again, bob_sub);
  link_broker_->Publish({.action = "updated", .drive_id = team_.id, .path = "docs/c.txt"});
  m = bob.Next();
  ASSERT_EQ(m.type, "event");
  EXPECT_EQ(m.payload.at("subscription_id"), json::value(again));
  EXPECT_EQ(m.payload.at("payload"), json::parse(R"({"path":"/docs/c.txt"})"));
  EXPECT_EQ(ann.NextOf(ann_sub).payload.at("payload"), json::parse(R"({"path":"/docs/c.txt"})"));
}

TEST_F(EventChannel, TheShareLinkSwitchReachesEverySubscriberUntilItsSubscriptionEnds) {
  WsClient ann(http_->port(), ann_), bob(http_->port(), bob_);
  ASSERT_TRUE(ann.ok() && bob.ok());
  const std::string ann_session = ann.Session(), bob_session = bob.Session();
  const auto sub = [&](const std::string& session, const std::string& user) {
    auto r = Call("POST", "/api/v2/events/sessions/" + session + "/subscriptions", user,
                  R"({"type":"fileSharing.feature.change","condition":{}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return IDOf(r);
  };
  const std::string ann_sub = sub(ann_session, ann_), bob_sub = sub(bob_session, bob_);
  feature_broker_->Publish({.enabled = false});
  for (const auto& [client, id] : {std::pair{&ann, &ann_sub}, std::pair{&bob, &bob_sub}}) {
    Msg m = client->NextOf(*id);
    EXPECT_EQ(m.payload.at("event_type"), "fileSharing.feature.change");
    EXPECT_EQ(m.payload.at("payload"), json::parse(R"({"enabled":false})"));
  }
  EXPECT_EQ(Call("DELETE", "/api/v2/events/sessions/" + bob_session + "/subscriptions/" + bob_sub, bob_).status, 204);
  EXPECT_EQ(feature_broker_->Len(), 1U);  // Ann's session only
  feature_broker_->Publish({.enabled = true});
  EXPECT_EQ(ann.NextOf(ann_sub).payload.at("payload"), json::parse(R"({"enabled":true})"));
}

TEST_F(EventChannel, ChangedAndRemovedInTheWatchedFolderOnly) {
  WsClient ws(http_->port(), ann_);
  ASSERT_TRUE(ws.ok());
  const std::string session = ws.Session();
  auto sub = Subscribe(session, ann_, team_, "/docs");
  ASSERT_EQ(sub.status, 200) << sub.body;
  const std::string id = IDOf(sub);

  Touch(Data(team_) / "docs" / "sub" / "deeper.txt");  // not directly inside: no event
  Touch(Data(team_) / "docs" / "a.txt");
  Msg m = ws.Next();
  ASSERT_EQ(m.type, "event");
  EXPECT_EQ(m.payload.at("subscription_id"), json::value(id));
  EXPECT_EQ(m.payload.at("event_type"), "file.change");
  EXPECT_EQ(m.payload.at("payload"),
            json::parse(R"({"type":"changed","path":"/docs/a.txt","file":{"name":"a.txt","isDir":false}})"));

  // Writing the file may report it once more (created, then closed after writing): as
  // changed, or as removed when it is gone by the time that event is worked out.
  fs::remove(Data(team_) / "docs" / "a.txt");
  for (m = ws.Next(); m.type == "event" && m.payload.at("payload").at("type") == "changed";) m = ws.Next();
  EXPECT_EQ(m.payload.at("payload"), json::parse(R"({"type":"removed","path":"/docs/a.txt"})"));

  // Dropped: nothing more from /docs. A second subscription shows the order of events.
  EXPECT_EQ(Call("DELETE", "/api/v2/events/sessions/" + session + "/subscriptions/" + id, ann_).status, 204);
  auto root = Subscribe(session, ann_, team_, "/");
  ASSERT_EQ(root.status, 200) << root.body;
  Touch(Data(team_) / "docs" / "b.txt");
  Touch(Data(team_) / "top.txt");
  m = ws.NextOf(IDOf(root));
  EXPECT_EQ(m.payload.at("payload").at("path"), "/top.txt");

  // Unknown ids are no failure; a folder watched twice in one session is.
  EXPECT_EQ(Call("DELETE", "/api/v2/events/sessions/" + session + "/subscriptions/" + id, ann_).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/v2/events/sessions/" + session + "/subscriptions/nope", ann_).status, 204);
  auto twice = Subscribe(session, ann_, team_, "/");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(json::parse(twice.body), json::parse(R"({"err":{"msg":"subscribe failed","code":"ErrConflict"}})"));

  // Closing the socket ends the session and its watches.
  ws.CloseNormally();
  EXPECT_TRUE(Eventually([&] { return channel_->Sessions() == 0 && changes_->Watches() == 0; }));
  EXPECT_EQ(Subscribe(session, ann_, team_, "/").status, 404);
}

// Entries follow the time format of the upgrade request; what the client sends is
// dropped and the session goes on.
TEST_F(EventChannel, TimeFormatOfTheUpgradeAndClientMessagesIgnored) {
  WsClient ws(http_->port(), ann_, "", 0, "/api/v2/events/ws?X-Time-Format=unix");
  ASSERT_TRUE(ws.ok());
  const std::string session = ws.Session();
  ws.Write("hello?");
  ASSERT_EQ(Subscribe(session, ann_, team_, "/docs").status, 200);
  Touch(Data(team_) / "docs" / "t.txt");
  Msg m = ws.Next();
  EXPECT_EQ(m.payload.at("payload").at("file").at("timeFormat"), "unix");
}

// A rename inside the folder is the old name removed, then the new one changed.
TEST_F(EventChannel, RenameIsRemovedThenChanged) {
  Touch(Data(team_) / "docs" / "old.txt");
  WsClient ws(http_->port(), ann_);
  const std::string session = ws.Session();
  ASSERT_EQ(Subscribe(session, ann_, team_, "/docs").status, 200);
  fs::rename(Data(team_) / "docs" / "old.txt", Data(team_) / "docs" / "new.txt");
  EXPECT_EQ(ws.Next().payload.at("payload"), json::parse(R"({"type":"removed","path":"/docs/old.txt"})"));
  EXPECT_EQ(ws.Next().payload.at("payload"),
            json::parse(R"({"type":"changed","path":"/docs/new.txt","file":{"name":"new.txt","isDir":false}})"));
}

// Deleting the watched folder reports the folder itself removed and ends its subscription.
TEST_F(EventChannel, WatchedFolderRemoved) {
  WsClient ws(http_->port(), ann_);
  const std::string session = ws.Session();
  ASSERT_EQ(Subscribe(session, ann_, team_, "/docs/sub").status, 200);
  fs::remove(Data(team_) / "docs" / "sub");
  for (int i = 0; i < 2; ++i) {
    Msg m = ws.Next();
    EXPECT_EQ(m.payload.at("payload"), json::parse(R"({"type":"removed","path":"/docs/sub"})"));
  }
  EXPECT_TRUE(Eventually([&] { return changes_->Watches() == 0; }));
}

TEST_F(EventChannel, RequestsOnTheChannelFailClearly) {
  WsClient ws(http_->port(), ann_);
  const std::string session = ws.Session();
  const std::string subs = "/api/v2/events/sessions/" + session + "/subscriptions";
  struct Case {
    std::string name, body;
    int status;
    std::string msg;
  } cases[] = {
      {"not JSON", "{", 400, "invalid payload"},
      {"not an object", "[1]", 400, "invalid payload"},
      // The subscription's refusals are the client's mistakes: 4xx "subscribe failed".
      {"unknown type", R"({"type":"nope"})", 400, "subscribe failed"},
      {"empty type", R"({"type":""})", 400, "subscribe failed"},
      {"no type", R"({"condition":{}})", 400, "subscribe failed"},
      {"condition not an object", R"({"type":"file.change","condition":"x"})", 400, "subscribe failed"},
      {"no drive", R"({"type":"file.change","condition":{"path":"/"}})", 400, "subscribe failed"},
      {"unknown drive", R"({"type":"file.change","condition":{"driveId":"x","path":"/"}})", 404, "subscribe failed"},
      {"missing folder", fmt::format(R"({{"type":"file.change","condition":{{"driveId":"{}","path":"/none"}}}})", team_.id),
       404, "subscribe failed"},
      {"a file, not a folder",
       fmt::format(R"({{"type":"file.change","condition":{{"driveId":"{}","path":"/f"}}}})", team_.id), 400,
       "subscribe failed"},
  };
  Touch(Data(team_) / "f");
  for (const auto& c : cases) {
    auto r = Call("POST", subs, ann_, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const char* code = c.status == 400 ? "ErrBadRequest" : c.status == 403 ? "ErrForbidden" : "ErrNotFound";
    EXPECT_EQ(json::parse(r.body), json::parse(fmt::format(R"({{"err":{{"msg":"{}","code":"{}"}}}})", c.msg, code)))
        << c.name;
  }
  EXPECT_EQ(changes_->Watches(), 0u);
  // An id that no manager of the session holds, a UUID or not, drops nothing and is no failure.
  auto drop = Call("DELETE", subs + "/not-a-uuid", ann_);
  EXPECT_EQ(drop.status, 204) << drop.body;
}

// A member who loses a drive hears nothing more of it over a subscription opened before:
// the subscription ends once the change is told (and at the next recheck when it is not),
// while his subscriptions of other drives and other users' of the same drive go on.
TEST_F(EventChannel, ASubscriptionEndsWhenItsUserLosesTheDrive) {
  bob_on_other_ = true;
  WsClient ann(http_->port(), ann_), bob(http_->port(), bob_);
  ASSERT_TRUE(ann.ok() && bob.ok());
  const std::string ann_session = ann.Session(), bob_session = bob.Session();
  auto ann_root = Subscribe(ann_session, ann_, team_, "/");
  auto bob_docs = Subscribe(bob_session, bob_, team_, "/docs");
  auto bob_secret = Subscribe(bob_session, bob_, other_, "/secret");
  ASSERT_EQ(ann_root.status, 200) << ann_root.body;
  ASSERT_EQ(bob_docs.status, 200) << bob_docs.body;
  ASSERT_EQ(bob_secret.status, 200) << bob_secret.body;
  EXPECT_EQ(changes_->Watches(), 3u);
  Touch(Data(team_) / "docs" / "before.txt");
  Msg m = bob.NextOf(IDOf(bob_docs));
  EXPECT_EQ(m.payload.at("payload").at("path"), "/docs/before.txt");

  // Removed from Team, told at once: his subscription of /docs ends.
  bob_on_team_ = false;
  changes_->AccessChanged();
  ASSERT_TRUE(Eventually([&] { return changes_->Watches() == 2u; }));
  Touch(Data(team_) / "docs" / "after.txt");
  Touch(Data(team_) / "top.txt");
  Touch(Data(other_) / "secret" / "marker.txt");
  // The events reach Bob in the order they happened: past what was told before the change
  // (writing before.txt may have been reported twice), the first one he gets is Other's.
  m = bob.Next();
  while (m.type == "event" && m.payload.at("payload").at("path") == "/docs/before.txt") m = bob.Next();
  ASSERT_EQ(m.type, "event");
  EXPECT_EQ(m.payload.at("subscription_id"), json::value(IDOf(bob_secret))) << json::serialize(m.payload);
  EXPECT_EQ(m.payload.at("payload").at("path"), "/secret/marker.txt");
  // Ann, who keeps Team, still hears of it.
  m = ann.NextOf(IDOf(ann_root));
  EXPECT_EQ(m.payload.at("subscription_id"), json::value(IDOf(ann_root)));

  // Given back, then taken away without a word: the periodic recheck ends it all the same.
  bob_on_team_ = true;
  auto again = Subscribe(bob_session, bob_, team_, "/docs");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(changes_->Watches(), 3u);
  bob_on_team_ = false;
  EXPECT_TRUE(Eventually([&] { return changes_->Watches() == 2u; }));
  // Nothing to subscribe to any more either.
  EXPECT_EQ(Subscribe(bob_session, bob_, team_, "/docs").status, 403);
}

// A session belongs to the user who opened it: to anyone else it does not exist, so its
// subscriptions can be neither added nor dropped by them.
TEST_F(EventChannel, OnlyTheOpenerChangesASession) {
  WsClient ws(http_->port(), ann_);
  const std::string session = ws.Session();
  auto sub = Subscribe(session, ann_, team_, "/docs");
  ASSERT_EQ(sub.status, 200);
  const std::string subs = "/api/v2/events/sessions/" + session + "/subscriptions";

  auto add = Subscribe(session, bob_, team_, "/");
  EXPECT_EQ(add.status, 404);
  EXPECT_EQ(json::parse(add.body), json::parse(R"({"err":{"msg":"session not found","code":"ErrNotFound"}})"));
  EXPECT_EQ(Call("DELETE", subs + "/" + IDOf(sub), bob_).status, 404);
  EXPECT_EQ(Subscribe(tvorm::ToString(tvorm::NewUuid()), ann_, team_, "/").status, 404);
  // Without a signed-in user the routes are not reached at all.
  EXPECT_EQ(Call("DELETE", subs + "/" + IDOf(sub), "").status, 401);

  // Ann's subscription still delivers, and Bob's attempt added nothing.
  Touch(Data(team_) / "docs" / "still.txt");
  Msg m = ws.Next();
  EXPECT_EQ(m.payload.at("subscription_id"), json::value(IDOf(sub)));
  EXPECT_EQ(changes_->Watches(), 1u);
}

// A folder is resolved beneath its drive's data root: nothing reaches another drive or
// anything outside, and a drive the user may not view is refused.
TEST_F(EventChannel, EscapesAreRefused) {
  pellix::testing::TempDir outside{"event-outside"};
  fs::create_directory_symlink(outside.path(), Data(team_) / "out");
  fs::create_directory_symlink(fs::relative(Data(other_) / "secret", Data(team_)), Data(team_) / "sibling");
  fs::create_directory_symlink("docs", Data(team_) / "inside");  // stays inside: followed

  WsClient ws(http_->port(), bob_);
  const std::string session = ws.Session();
  struct Case {
    std::string path;
    const drives::Drive* drive;
    int status;
  } cases[] = {
      {"/../Other/data/secret", &team_, 404},  // ".." stops at the root: no such folder in Team
      {"../../../../../../", &team_, 200},     // the root of Team itself
      {"/out", &team_, 403},
      {"/sibling", &team_, 403},
      {"/secret", &other_, 403},  // Bob may not view Other
  };
  for (const auto& c : cases) {
    auto r = Subscribe(session, bob_, *c.drive, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
  }
  auto inside = Subscribe(session, bob_, team_, "/inside");
  ASSERT_EQ(inside.status, 200) << inside.body;

  // Only Team's root and its docs folder are watched: writes elsewhere say nothing.
  Touch(outside.path() / "o.txt");
  Touch(Data(other_) / "secret" / "s.txt");
  Touch(Data(team_) / "docs" / "d.txt");
  Msg m = ws.Next();
  EXPECT_EQ(m.payload.at("subscription_id"), json::value(IDOf(inside)));
  EXPECT_EQ(m.payload.at("payload").at("path"), "/docs/d.txt");
  EXPECT_EQ(changes_->Watches(), 2u);
}

TEST_F(EventChannel, ForeignOriginRefused) {
  WsClient bad(http_->port(), ann_, "http://evil.example");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status(), 403);
  WsClient good(http_->port(), ann_, fmt::format("http://127.0.0.1:{}", http_->port()));
  EXPECT_TRUE(good.ok());
  EXPECT_FALSE(good.Session().empty());
}

// Clients cost no thread: a few hundred sessions on one folder share one watch, and each
// gets the folder's events.
TEST_F(EventChannel, ManyClientsWithoutThreadGrowth) {
  constexpr int kClients = 200;
  Options options = TestOptions();
  options.max_sessions_per_user = kClients;
  Start({}, options);
  {
    WsClient warm(http_->port(), ann_);  // the engine's and the pool's threads start
    ASSERT_EQ(Subscribe(warm.Session(), ann_, team_, "/docs").status, 200);
    Touch(Data(team_) / "docs" / "warm.txt");
    ASSERT_EQ(warm.Next().type, "event");
  }
  ASSERT_TRUE(Eventually([&] { return channel_->Sessions() == 0; }));
  const std::size_t before = Threads();
  std::deque<WsClient> clients;
  for (int i = 0; i < kClients; ++i) {
    auto& c = clients.emplace_back(http_->port(), ann_);
    ASSERT_TRUE(c.ok()) << i;
    ASSERT_EQ(Subscribe(c.Session(), ann_, team_, "/docs").status, 200) << i;
  }
  EXPECT_EQ(channel_->Sessions(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(changes_->Watches(), 1u);
  Touch(Data(team_) / "docs" / "all.txt");
  for (auto& c : clients) {
    Msg m = c.Next();
    ASSERT_EQ(m.type, "event");
    EXPECT_EQ(m.payload.at("payload").at("path"), "/docs/all.txt");
  }
  // The pool's workers and the HTTP engine's own bounded threads may still start; one
  // thread per client would be 200 more.
  EXPECT_LE(Threads(), before + 16);
}

// Past the watch limit a subscription fails clearly; the session and its other
// subscriptions go on.
TEST_F(EventChannel, WatchLimitIsAClearFailure) {
  Start({.max_watches = 1});
  WsClient ws(http_->port(), ann_);
  const std::string session = ws.Session();
  auto first = Subscribe(session, ann_, team_, "/docs");
  ASSERT_EQ(first.status, 200);
  auto second = Subscribe(session, ann_, team_, "/");
  EXPECT_EQ(second.status, 503) << second.body;
  EXPECT_EQ(json::parse(second.body).at("err").at("msg"), "subscribe failed");
  Touch(Data(team_) / "docs" / "x.txt");
  EXPECT_EQ(ws.Next().payload.at("subscription_id"), json::value(IDOf(first)));
}

// When the watcher's stream breaks, each session's "file.change" stream ends with one
// error message; the session stays open and can subscribe again.
TEST_F(EventChannel, BrokenWatcherEndsTheStreamWithOneError) {
  WsClient ws(http_->port(), ann_);
  const std::string session = ws.Session();
  ASSERT_EQ(Subscribe(session, ann_, team_, "/docs").status, 200);
  ASSERT_EQ(Subscribe(session, ann_, team_, "/").status, 200);
  watcher_->Close();
  Msg m = ws.Next();
  EXPECT_EQ(m.type, "error");
  EXPECT_EQ(m.payload, json::parse(R"({"message":"subscription stream error","code":"internal_error"})"));
  EXPECT_TRUE(Eventually([&] { return changes_->Watches() == 0; }));
  EXPECT_EQ(channel_->Sessions(), 1u);
}

// A session holds a bounded number of subscriptions, and a user a bounded number of
// sessions: one more of either is refused (each folder watched can cost a watch of the
// kernel, shared by every service of the host). A slot given back can be used again.
TEST_F(EventChannel, SubscriptionsAndSessionsAreBounded) {
  Options options = TestOptions();
  options.max_subscriptions = 3;
  options.max_sessions_per_user = 2;
  Start({}, options);
  for (int i = 0; i < 4; ++i) fs::create_directories(Data(team_) / fmt::format("d{}", i));

  // Each of Ann's two sessions takes three folders; a fourth is refused in both.
  std::deque<WsClient> ann;
  std::vector<std::string> sessions;
  std::vector<std::string> first_ids;
  for (int s = 0; s < 2; ++s) {
    auto& ws = ann.emplace_back(http_->port(), ann_);
    ASSERT_TRUE(ws.ok());
    sessions.push_back(ws.Session());
    for (int i = 0; i < 3; ++i) {
      auto r = Subscribe(sessions.back(), ann_, team_, fmt::format("/d{}", i));
      ASSERT_EQ(r.status, 200) << s << "/" << i << ": " << r.body;
      if (i == 0) first_ids.push_back(IDOf(r));
    }
    auto over = Subscribe(sessions.back(), ann_, team_, "/d3");
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(json::parse(over.body),
              json::parse(R"j({"err":{"msg":"too many subscriptions in this session (at most 3)","code":"ErrTooManyRequests"}})j"));
  }
  EXPECT_EQ(changes_->Watches(), 3u);  // the fourth folder was never watched

  // A third session of Ann is refused before it opens; Bob opens his own.
  WsClient third(http_->port(), ann_);
  EXPECT_FALSE(third.ok());
  EXPECT_EQ(third.status(), 429);
  EXPECT_EQ(channel_->Sessions(), 2u);
  WsClient bob(http_->port(), bob_);
  ASSERT_TRUE(bob.ok());
  EXPECT_EQ(Subscribe(bob.Session(), bob_, team_, "/d3").status, 200);

  // A dropped subscription frees its slot; a closed session frees the user's.
  EXPECT_EQ(Call("DELETE", "/api/v2/events/sessions/" + sessions[0] + "/subscriptions/" + first_ids[0], ann_).status, 204);
  EXPECT_EQ(Subscribe(sessions[0], ann_, team_, "/d3").status, 200);
  EXPECT_EQ(Subscribe(sessions[0], ann_, team_, "/docs").status, 429);
  ann.front().CloseNormally();
  ASSERT_TRUE(Eventually([&] { return channel_->Sessions() == 2; }));
  WsClient again(http_->port(), ann_);
  EXPECT_TRUE(again.ok());
  EXPECT_FALSE(again.Session().empty());
}

// The client's close frame ends the session at once, although the client keeps its TCP
// connection open: its id is gone before the server's close frame is read.
TEST_F(EventChannel, CloseFrameEndsTheSessionAtOnce) {
  WsClient ws(http_->port(), ann_);
  const std::string session = ws.Session();
  ASSERT_EQ(Subscribe(session, ann_, team_, "/docs").status, 200);
  // A masked close frame with the status 1000 (the mask of zeros leaves it as it is).
  const unsigned char close_frame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8};
  ASSERT_EQ(::send(ws.fd(), close_frame, sizeof close_frame, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof close_frame));
  unsigned char reply[2] = {};
  ASSERT_EQ(::recv(ws.fd(), reply, sizeof reply, MSG_WAITALL), 2);
  EXPECT_EQ(reply[0], 0x88);  // the server's close frame
  EXPECT_EQ(Subscribe(session, ann_, team_, "/").status, 404);
  EXPECT_EQ(channel_->Sessions(), 0u);
  EXPECT_TRUE(Eventually([&] { return changes_->Watches() == 0; }));
}

// ---- the session's queue, on a connection that records what is queued ----

class RecordingConn final : public pellix::websocket::server::Connection {
 public:
  pellix::Result<pellix::websocket::server::Message> ReadMessage() override { return pellix::Fail(pellix::Error("no")); }
  pellix::Status WriteMessage(int, std::string_view) override { return pellix::Ok(); }
  pellix::Status Ping(std::chrono::milliseconds) override { return pellix::Ok(); }
  void SetPongHandler(std::function<void()>) override {}
  void SetReadDeadline(std::chrono::steady_clock::time_point) override {}
  void Close() override { closed = true; }
  pellix::Status Queue(int, std::string data, std::chrono::steady_clock::time_point) override {
    if (closed || draining) return pellix::Fail(pellix::Error("connection closed"));
    sent.push_back(Decode(data));
    return pellix::Ok();
  }
  std::size_t Queued() const override { return unread; }
  void CloseWhenWritten(std::chrono::steady_clock::time_point) override { draining = true; }

  std::vector<Msg> sent;
  std::size_t unread = 0;  // what the client has not read yet
  bool closed = false, draining = false;
};

TEST(EventSession, SlowConsumerDroppedWithOneErrorMessage) {
  auto conn = std::make_shared<RecordingConn>();
  auto session = std::make_shared<Session>("s1", brevane::auth::User{.UniqueID = "u"}, "", conn,
                                           pellix::logger::Discard(), Options{});
  EXPECT_TRUE(session->Deliver("sub", "file.change", json::object{{"n", 1}}));
  conn->unread = kQueueCapacity - 1;
  EXPECT_TRUE(session->Deliver("sub", "file.change", json::object{{"n", 2}}));
  conn->unread = kQueueCapacity;
  EXPECT_FALSE(session->Deliver("sub", "file.change", json::object{{"n", 3}}));
  EXPECT_FALSE(session->Deliver("sub", "file.change", json::object{{"n", 4}}));
  ASSERT_EQ(conn->sent.size(), 3u);
  EXPECT_EQ(conn->sent[1].payload.at("payload"), json::parse(R"({"n":2})"));
  EXPECT_EQ(conn->sent[2].type, "error");
  EXPECT_EQ(conn->sent[2].payload, json::parse(R"({"message":"slow consumer","code":"slow_consumer"})"));
  // The error is written before the socket closes; the session is over.
  EXPECT_TRUE(conn->draining);
  EXPECT_FALSE(conn->closed);
  EXPECT_TRUE(session->Ended());
  EXPECT_TRUE(session->Context().Done());
}

// A real client that stops reading: its backlog grows until it is dropped, and what it
// reads at last ends with the one error message.
TEST_F(EventChannel, ClientThatStopsReadingIsDropped) {
  WsClient ws(http_->port(), ann_, "", 4096);
  const std::string session = ws.Session();
  ASSERT_EQ(Subscribe(session, ann_, team_, "/docs").status, 200);
  // Many events until the session is dropped (its watch goes); bounded in count.
  for (int i = 0; i < 200000 && changes_->Watches() == 1; ++i) Touch(Data(team_) / "docs" / fmt::format("f{}", i % 50));
  ASSERT_TRUE(Eventually([&] { return changes_->Watches() == 0; }));
  Msg last;
  int errors = 0;
  for (Msg m = ws.Next(); !m.type.empty(); m = ws.Next()) {
    errors += m.type == "error";
    last = m;
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(last.type, "error");
  EXPECT_EQ(last.payload, json::parse(R"({"message":"slow consumer","code":"slow_consumer"})"));
  EXPECT_TRUE(Eventually([&] { return channel_->Sessions() == 0; }));
}

}  // namespace
}  // namespace tavix::api::events
