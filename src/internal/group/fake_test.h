// Test support: the identity service's groups as a fake source with call counts, and the
// configuration service's group calls recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "internal/group/cache.h"
#include "internal/group/identity.h"
#include "pkg/tvorm/codec.h"

namespace tavix::group::grouptest {

using model::Uuid;

// Dereferences the parse result unchecked, so the text must be a valid id. Tests that need a
// malformed id pass the raw string instead.
inline Uuid U(std::string_view text) { return *tvorm::ParseUuid(text); }

// The leading digits differ between the ids, which makes them easy to tell apart in failure output
// and gives sorted sets a known order: alice, bob, carol.
inline const Uuid kA = U("aaaaaaaa-0000-0000-0000-000000000001");
inline const Uuid kB = U("bbbbbbbb-0000-0000-0000-000000000002");
inline const Uuid kAlice = U("11111111-0000-0000-0000-000000000001");
inline const Uuid kBob = U("22222222-0000-0000-0000-000000000002");
inline const Uuid kCarol = U("33333333-0000-0000-0000-000000000003");

// Builds a group as the identity service lists it: members sit in users with their id alone, and
// member_count follows from the list.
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
    // Counted before the context check and the gate, so a test can see that a listing has begun
    // while it is still held.
    ++all_calls;
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    std::unique_lock lock(mu);
    // Waiting releases mu, so Set can replace the groups while a listing is held. The listing then
    // returns what is there after the gate opens, not what was there when it was called. fail is
    // likewise read after the wait.
    cv.wait(lock, [&] { return open; });
    if (fail) return pellix::Failf("identity down");
    return groups;
  }
  // Does not pass the gate, so members can be read while listings are held.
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
    // A plain failure, unlike User, which answers an unknown id with kNotFound.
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
    // A stored entry supplies the names; the memberships found below are added to whatever groups
    // it already holds.
    if (known) u = users.at(id);
    for (const auto& g : groups) {
      for (const auto& m : g.users) {
        if (m.id == id) {
          known = true;
          // The groups on a user carry id and name alone, without their members.
          u.groups.push_back(model::TavosGroup{.id = g.id, .name = g.name});
        }
      }
    }
    if (!known) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "user not found"));
    return u;
  }
  // Replaces the whole list, so a group left out of g is gone from the next listing.
  void Set(std::vector<model::TavosGroup> g) {
    std::lock_guard lock(mu);
    groups = std::move(g);
  }
  void Gate(bool is_open) {
    {
      std::lock_guard lock(mu);
      open = is_open;
    }
    // Notified after mu is released, so a woken listing can take it at once.
    cv.notify_all();
  }
  // Atomic because the calls are counted before mu is taken, and mutable because the interface's
  // methods are const.
  mutable std::atomic<int> all_calls{0}, member_calls{0}, user_calls{0};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Open from the start, so a test that never uses Gate is not held.
  bool open = true;
  bool fail = false;
  std::vector<model::TavosGroup> groups;
  std::map<Uuid, model::TavosUser> users;  // names of users, by id
};

// The configuration service's group calls, recorded; names in `conflicts` are answered
// with the conflict status.
class FakeProvisioner final : public Provisioner {
 public:
  pellix::Status GroupProvision(const pellix::Context&, std::uint32_t gid, const std::string& name,
                                const std::vector<std::string>& members) override {
    std::lock_guard lock(mu);
    // Recorded before the outcome is decided, so refused attempts are in the list too: a conflict
    // on "group_7" followed by success leaves two entries, "group_7" and "group_7_1".
    provisions.push_back({gid, name, members});
    cv.notify_all();
    // IsNameInUse looks for this very text. With all_conflict set, ProvisionLinuxGroup is refused
    // until it runs out of attempts.
    if (all_conflict || conflicts.contains(name)) return pellix::Failf("STATUS_CODE_CONFLICT");
    return pellix::Ok();
  }
  pellix::Status GroupMap(const pellix::Context&, std::uint32_t gid, const std::string& nt_name, std::uint32_t rid) override {
    std::lock_guard lock(mu);
    maps.push_back({gid, nt_name, rid});
    cv.notify_all();
    // The text does not contain the conflict status. MaterializeGroupGid logs this failure and
    // still returns the group's identity.
    if (fail_map) return pellix::Failf("STATUS_CODE_INTERNAL_SERVER_ERROR");
    return pellix::Ok();
  }
  pellix::Status GroupUnmap(const pellix::Context&, std::uint32_t gid) override {
    std::lock_guard lock(mu);
    unmaps.push_back(gid);
    cv.notify_all();
    return pellix::Ok();
  }
  pellix::Status GroupDeprovision(const pellix::Context&, std::uint32_t gid, const std::string& name) override {
    std::lock_guard lock(mu);
    deprovisions.emplace_back(gid, name);
    cv.notify_all();
    return pellix::Ok();
  }
  pellix::Result<Reconciled> GroupMapReconcile(const pellix::Context&, const std::vector<std::uint32_t>& live) override {
    std::lock_guard lock(mu);
    reconciles.push_back(live);
    cv.notify_all();
    // Fixed figures, whatever live holds; what a test can check is the recorded list.
    return Reconciled{.removed = 2, .failed = 0};
  }
  // The total over the five kinds of call, for tests that need to know whether anything was called
  // at all.
  [[nodiscard]] int Calls() {
    std::lock_guard lock(mu);
    return static_cast<int>(provisions.size() + maps.size() + unmaps.size() + deprovisions.size() + reconciles.size());
  }

  // Waits (at most 30 s) until the recorded calls satisfy `done`, which runs under the lock.
  template <class F>
  bool Await(F done) {
    std::unique_lock lock(mu);
    // done runs with mu held, so it must read the vectors directly; calling Calls or Clear from it
    // would lock mu twice. The result is false if the time runs out first.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return done(); });
  }
  // Empties the records and leaves conflicts, all_conflict and fail_map as set, so the configured
  // behaviour goes on.
  void Clear() {
    std::lock_guard lock(mu);
    provisions.clear();
    maps.clear();
    unmaps.clear();
    deprovisions.clear();
    reconciles.clear();
  }

  struct Provision {
    std::uint32_t gid;
    std::string name;
    std::vector<std::string> members;
  };
  struct Map {
    std::uint32_t gid;
    std::string nt_name;
    std::uint32_t rid;
  };
  std::mutex mu;
  std::condition_variable cv;
  // Linux names to refuse, matched exactly, suffix included.
  std::set<std::string> conflicts;
  bool all_conflict = false, fail_map = false;
  std::vector<Provision> provisions;
  std::vector<Map> maps;
  std::vector<std::uint32_t> unmaps;
  std::vector<std::pair<std::uint32_t, std::string>> deprovisions;
  std::vector<std::vector<std::uint32_t>> reconciles;
};

}  // namespace tavix::group::grouptest
