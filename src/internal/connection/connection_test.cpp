#include "internal/connection/connection.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace tavix::connection {
namespace {

class FakeWeb final : public brevane::notification::Manager {
 public:
  std::vector<std::string> keys;
  std::vector<std::string> Clients() const override { return keys; }
  pellix::Result<brevane::ws::ClientInfo> GetClientInfoFromKey(std::string_view key) const override {
    return brevane::ws::GetClientInfoFromKey(key);
  }
  pellix::Result<std::string> GetUserIDFromKey(std::string_view key) const override {
    PX_ASSIGN_OR_RETURN(auto info, brevane::ws::GetClientInfoFromKey(key));
    return info.user_id;
  }
  bool KeyBelongsToUser(std::string_view, std::string_view) const override { return false; }
  void Notify(const std::string&, std::string_view) override {}
  void NotifyAll(std::string_view) override {}
};

class FakeFiles final : public fileservice::SambaSessionService, public fileservice::NFSConnectionService {
 public:
  fileservice::SambaSessionList sessions;
  std::vector<std::string> nfs;
  fileservice::SambaSessionList SambaSessionList() const override { return sessions; }
  std::vector<std::string> NFSConnections() const override { return nfs; }
};

std::string Key(const std::string& user, const std::string& from, const std::string& platform) {
  return user + "_" + from + "_" + platform + "_2026-01-02T03:04:05.000000001Z";
}

TEST(ActiveConnections, CountsPerFigure) {
  struct Case {
    std::string name;
    std::vector<std::string> keys;
    std::vector<fileservice::SambaSession> sessions;
    std::vector<std::string> nfs;
    ActiveConnections want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}, {0, 0, 0}},
      {"two tabs of one user from one address", {Key("u1", "10.0.0.5", "web"), Key("u1", "10.0.0.5", "web")}, {}, {}, {1, 0, 0}},
      {"one user from two addresses", {Key("u1", "10.0.0.5", "web"), Key("u1", "10.0.0.6", "")}, {}, {}, {2, 0, 0}},
      {"identity apps", {Key("u1", "a", "tavcore-ios"), Key("u2", "a", "tavcore-windows"), Key("u3", "a", "tavcore-IOS")}, {}, {}, {1, 2, 0}},
      {"a key that does not read", {"garbage", Key("u1", "a", "web")}, {}, {}, {1, 0, 0}},
      {"SMB sessions by user and machine's first word",
       {},
       {{"ann", "", "pc1 (ipv4:10.0.0.5:1)", "", "", ""}, {"ann", "", "pc1 (ipv4:10.0.0.5:2)", "", "", ""}, {"", "", "pc9", "", "", ""},
        {"bob", "", "pc1", "", "", ""}},
       {},
       {0, 0, 2}},
      {"NFS clients by address", {}, {}, {"10.0.0.9", "10.0.0.9", "10.0.0.9", "fe80::1"}, {0, 0, 2}},
      {"SMB and NFS together", {}, {{"ann", "", "pc1", "", "", ""}}, {"10.0.0.9"}, {0, 0, 2}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto web = std::make_shared<FakeWeb>();
    web->keys = tc.keys;
    auto files = std::make_shared<FakeFiles>();
    files->sessions.sessions = tc.sessions;
    files->nfs = tc.nfs;
    Manager m({.web = web, .smb = files, .nfs = files});
    EXPECT_EQ(m.Current(), tc.want);
  }
}

TEST(ActiveConnections, CountsAreReusedForFiveSeconds) {
  auto web = std::make_shared<FakeWeb>();
  web->keys = {Key("u1", "a", "web")};
  pellix::clock::FakeClock clock;
  Manager m({.web = web, .clock = &clock});
  EXPECT_EQ(m.Current().web, 1);
  web->keys.push_back(Key("u2", "a", "web"));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(m.Current().web, 1);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(m.Current().web, 2);
}

TEST(ActiveConnections, TheWireForm) {
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(ActiveConnections{1, 2, 3})),
            R"({"web":1,"identity":2,"fileServices":3})");
}

}  // namespace
}  // namespace tavix::connection
