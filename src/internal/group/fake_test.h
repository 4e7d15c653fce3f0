// Test support: the identity service's groups as a fake source with call counts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/group/cache.h"
#include "pkg/tvorm/codec.h"

namespace tavix::group::grouptest {

using model::Uuid;

inline Uuid U(std::string_view text) { return *tvorm::ParseUuid(text); }

inline const Uuid kA = U("aaaaaaaa-0000-0000-0000-000000000001");
inline const Uuid kB = U("bbbbbbbb-0000-0000-0000-000000000002");
inline const Uuid kAlice = U("11111111-0000-0000-0000-000000000001");
inline const Uuid kBob = U("22222222-0000-0000-0000-000000000002");
inline const Uuid kCarol = U("33333333-0000-0000-0000-000000000003");

inline model::TavosGroup G(const Uuid& id, std::string name, std::vector<Uuid> members) {
  model::TavosGroup g{.id = id, .name = std::move(name)};
  for (const auto& m : members) g.users.push_back(model::TavosUser{.id = m});
  g.member_count = static_cast<std::int64_t>(members.size());
  return g;
}

// The identity service's groups, with a count of calls and an optional gate that holds
// every listing until opened.
class FakeSource final : public GroupSource {
 public:
  pellix::Result<std::vector<model::TavosGroup>> AllGroups(const pellix::Context& ctx) const override {
    ++all_calls;
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
    if (fail) return pellix::Failf("identity down");
    return groups;
  }
  pellix::Result<std::vector<Uuid>> GroupUserIDs(const pellix::Context& ctx, const Uuid& id) const override {
    ++member_calls;
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    std::lock_guard lock(mu);
    if (fail) return pellix::Failf("identity down");
    for (const auto& g : groups) {
      if (g.id != id) continue;
      std::vector<Uuid> out;
      for (const auto& u : g.users) out.push_back(u.id);
      return out;
    }
    return pellix::Failf("group not found");
  }
  // The user with the groups that list the user; kNotFound for a user in no group and
  // not in `users`.
  pellix::Result<model::TavosUser> User(const pellix::Context& ctx, const Uuid& id) const override {
    ++user_calls;
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    std::lock_guard lock(mu);
    if (fail) return pellix::Failf("identity down");
    model::TavosUser u{.id = id};
    bool known = users.contains(id);
    if (known) u = users.at(id);
    for (const auto& g : groups) {
      for (const auto& m : g.users) {
        if (m.id == id) {
          known = true;
          u.groups.push_back(model::TavosGroup{.id = g.id, .name = g.name});
        }
      }
    }
    if (!known) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "user not found"));
    return u;
  }
  void Set(std::vector<model::TavosGroup> g) {
    std::lock_guard lock(mu);
    groups = std::move(g);
  }
  void Gate(bool is_open) {
    {
      std::lock_guard lock(mu);
      open = is_open;
    }
    cv.notify_all();
  }
  mutable std::atomic<int> all_calls{0}, member_calls{0}, user_calls{0};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool open = true;
  bool fail = false;
  std::vector<model::TavosGroup> groups;
  std::map<Uuid, model::TavosUser> users;  // names of users, by id
};

}  // namespace tavix::group::grouptest
