// Stand-ins shared by the peer-exchange tests: the ACL service's drive reader, the
// identity service's user list, the cloud relay between two consoles, and the required
// collaborators of a manager that a test does not look at.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "brevane/internal/cloudapi/cloudapi.h"
#include "internal/remotebackup/knav/knav.h"
#include "internal/model/user.h"
#include "internal/service/registry.h"
#include "pellix/database/database.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::knav {

namespace json = boost::json;
using pellix::Context;
using model::Uuid;

class FakeACL final : public ACLDriveReader {
 public:
  pellix::Result<std::vector<acl::ActiveDrive>> ActiveSharedDrives(const Context&) override {
    if (down) return pellix::Failf("acl store down");
    return drives;
  }
  pellix::Result<acl::DriveState> State(const Context&, const acl::Ref& ref) override {
    auto it = states.find(ref.drive_id);
    if (it == states.end()) return pellix::Failf("no state");
    return it->second;
  }
  void Add(std::string name, acl::DriveState s) {
    acl::ActiveDrive d{.id = tvorm::NewUuid(), .name = std::move(name), .acl_mode = s.state == acl::State::kACL};
    drives.push_back(d);
    states[d.id] = s;
  }
  std::vector<acl::ActiveDrive> drives;
  std::map<Uuid, acl::DriveState> states;
  bool down = false;
};

class FakeUsers final : public zulmgo::helper::UsersGetter {
 public:
  pellix::Result<zulmgo::helper::UserList> GetAllUsersWithCache() const override {
    if (down) return pellix::Failf("identity service down");
    return std::make_shared<const std::vector<model::TavosUser>>(users);
  }
  pellix::Result<zulmgo::helper::UserList> GetUsers(std::string_view) const override { return GetAllUsersWithCache(); }
  std::vector<model::TavosUser> users;
  bool down = false;
};

// The cloud relay between two consoles: the request reaches the peer's dispatcher; a
// failure status comes back as the core service's refusal with the peer's status.
class Relay final : public clouddm::Sender {
 public:
  explicit Relay(std::shared_ptr<clouddm::Manager> peer) : peer_(std::move(peer)) {}
  pellix::Result<brevane::cloudapi::Response> SendDM(const Context& ctx, const std::string&, const std::string& sso,
                                                     const json::object& payload) override {
    json::object message = payload;
    message["UserSsoID"] = sso;
    last = message;
    if (raw_answer) return brevane::cloudapi::Response{.result = *raw_answer};
    auto [status, body, err] = peer_->OnCloudDM(ctx, json::serialize(message));
    if (status != 200) {
      brevane::cloudapi::CloudError detail{status, err ? err->message() : body};
      return pellix::Fail(pellix::WithDetail(pellix::Error(brevane::cloudapi::kCloudRefused, detail.Text()), detail));
    }
    return brevane::cloudapi::Response{.result = body};
  }
  json::object last;
  std::optional<std::string> raw_answer;

 private:
  std::shared_ptr<clouddm::Manager> peer_;
};

// The members of `o` a test left unset that the manager requires: nobody known to the
// identity service, no file service registered, a console without a hardware record.
inline CommManagerOptions QuietCollaborators(CommManagerOptions o) {
  if (!o.users) o.users = std::make_shared<FakeUsers>();
  if (!o.services) o.services = service::New(nullptr, nullptr, {});
  if (!o.network_interfaces) {
    o.network_interfaces = [](const Context&) { return std::optional<std::vector<NetInterface>>(); };
  }
  return o;
}

// A drive user with a generated name, known to the identity service by that
// single-sign-on id with those scopes; returns the user's id and name.
inline std::pair<Uuid, std::string> AddDriveUser(pellix::database::Service& db, FakeUsers& users, std::string sso,
                                                 std::vector<std::string> scopes) {
  model::User u;
  u.id = tvorm::NewUuid();
  u.username = "u" + tvorm::ToString(u.id).substr(0, 8);
  auto conn = db.Acquire(Context::Background());
  EXPECT_TRUE(conn);
  if (conn) {
    auto st = tvorm::Insert(*conn, model::UserTable(), u);
    EXPECT_TRUE(st) << st.error().message();
  }
  model::TavosUser tu;
  tu.id = u.id;
  tu.sso_id = std::move(sso);
  tu.scopes = std::move(scopes);
  users.users.push_back(tu);
  return {u.id, u.username};
}

}  // namespace tavix::remotebackup::knav
