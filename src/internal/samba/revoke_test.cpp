/*
 * Checks which share closings follow from a change to a shared drive or a user, and that those
 * closings reach the SMB tools. The first test compares the closings computed from single events.
 * The next two run CloseUserShares against a scripted smbstatus and smbcontrol. The others feed
 * events to a Revoker whose name lookup, role lookup and close are lambdas, so no process is
 * started and no database is read. Where a Revoker test expects closings, it calls Flush before it
 * looks at what was recorded, because the closings run on the revoker's thread.
 */
#include "internal/samba/revoke.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/tvorm/orm.h"

namespace tavix::samba {
namespace {

namespace event = shareddrive::event;
namespace process = pellix::process;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Meant for well-formed UUID literals: the parse result is dereferenced directly.
model::Uuid U(std::string_view s) { return *tvorm::ParseUuid(s); }
const model::Uuid kAnn = U("10000000-0000-4000-8000-0000000000a1"), kBob = U("10000000-0000-4000-8000-0000000000b2"),
                  kCid = U("10000000-0000-4000-8000-0000000000c3"), kDrive = U("30000000-0000-4000-8000-000000000001");
// Ends in the text of kDrive, so the two have to change together. It is the second share in the
// closings expected for the drive.
const std::string kTrash = ".trash-30000000-0000-4000-8000-000000000001";

// Fills in the user id and the role alone, so expected values can depend on nothing else of a
// member.
model::Member M(const model::Uuid& id, std::string role) {
  model::Member m;
  m.user.id = id;
  m.role = std::move(role);
  return m;
}

// The id and name are fixed, so a closing for a drive built here is expected on "Team" and kTrash
// unless the event is a rename.
model::SharedDrive Drive(std::vector<model::Member> members, std::string status = "active") {
  model::SharedDrive d;
  d.id = kDrive;
  d.name = "Team";
  d.status = std::move(status);
  d.members = std::move(members);
  return d;
}

// The drive is the state after the change. For members and names the extras hold the state before
// it, and what was lost is the difference between the two.
event::Event Update(model::SharedDrive d, event::UpdateExtras x) {
  return {.action = std::string(event::kUpdate), .shared_drive = std::move(d), .extras = std::move(x)};
}

// Copies the ids defined above at start-up, so it has to stay below them: objects in one source
// file are initialised in the order of their definitions.
const std::map<model::Uuid, std::string> kNames = {{kAnn, "ann"}, {kBob, "bob"}, {kCid, "cid"}};
// The accounts a user's sessions can run under. For ann that is "ann" and then the name
// GenPrefixedUsername builds from "qxshd-" and her id, which the end of the next test checks.
std::vector<std::string> Accounts(const std::string& name, const model::Uuid& id) { return AccountsOf(name, id); }

// What each change takes away: the removed and the demoted members' sessions (both their
// accounts) on the drive's shares; a gone, deactivated or renamed drive every session.
TEST(ClosingsOf, TheSessionsOfWhoeverLostTheShareOrItsWriteRight) {
  // The starting point of the membership cases. A case lists just the members after the change, so
  // anyone left out counts as removed.
  const std::vector<model::Member> before = {M(kAnn, "editor"), M(kBob, "viewer"), M(kCid, "editor")};
  auto members = [&](std::vector<model::Member> now) {
    event::UpdateExtras x;
    x.update_members = event::UpdateMembers{before};
    return Update(Drive(std::move(now)), std::move(x));
  };
  const std::vector<std::string> shares = {"Team", kTrash};
  // Ann's accounts come before bob's. The accounts are compared as a vector, so this order is part
  // of what is expected.
  std::vector<std::string> ann_and_bob = Accounts("ann", kAnn);
  for (const auto& a : Accounts("bob", kBob)) ann_and_bob.push_back(a);
  struct Case {
    const char* name;
    event::Event e;
    std::vector<Closing> want;
  };
  // The extras carry the old name while the drive already has the new one, "Team". The expected
  // closing therefore names "Old" next to kTrash.
  event::UpdateExtras renamed;
  renamed.update_name = event::UpdateName{"Old"};
  // A status change names the status the drive has now, as the drives' manager sends it.
  event::UpdateExtras off;
  off.update_status = event::UpdateStatus{"deactivated"};
  event::UpdateExtras on;
  on.update_status = event::UpdateStatus{"active"};
  // A change that takes no access from anybody, and so must give no closing.
  event::UpdateExtras quota;
  quota.update_quota = event::UpdateQuota{5};
  // With {cid editor} left of the three members, ann and bob are gone: one closing carries the
  // accounts of both, plus one entry per person. The flag in an entry is true for ann, an editor
  // before, and false for bob, a viewer before. An empty account list stands for every session on
  // the shares. In the demotion case ann stays a member but still gets an entry, because she lost
  // the write right.
  const std::vector<Case> cases = {
      {"nobody lost anything", members({M(kAnn, "editor"), M(kBob, "viewer"), M(kCid, "manager")}), {}},
      {"a viewer made an editor keeps everything", members({M(kAnn, "editor"), M(kBob, "editor"), M(kCid, "editor")}), {}},
      {"an editor made a viewer", members({M(kAnn, "viewer"), M(kBob, "viewer"), M(kCid, "editor")}),
       {{shares, Accounts("ann", kAnn), kDrive, {{kAnn, true, Accounts("ann", kAnn)}}}}},
      {"two removed", members({M(kCid, "editor")}),
       {{shares, ann_and_bob, kDrive, {{kAnn, true, Accounts("ann", kAnn)}, {kBob, false, Accounts("bob", kBob)}}}}},
      {"the drive deleted", {.action = std::string(event::kDelete), .shared_drive = Drive({})}, {{shares, {}}}},
      {"the drive deactivated", Update(Drive({}, "deactivated"), off), {{shares, {}}}},
      {"the drive activated", Update(Drive({}), on), {}},
      {"the drive renamed", Update(Drive({}), renamed), {{{"Old", kTrash}, {}}}},
      {"another change", Update(Drive({}), quota), {}},
      {"a creation", {.action = std::string(event::kCreate), .shared_drive = Drive({})}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ClosingsOf(c.e, kNames), c.want) << c.name;
  EXPECT_THAT(Accounts("ann", kAnn), ElementsAre("ann", model::GenPrefixedUsername("qxshd-", kAnn)));
}

// Ann is served by processes 3001 and 5001, bob by 4001. The "tcons" entries name no user, so they
// can be tied to ann only through the pid. Bob holds "Team" as well, so a close chosen by share
// name alone would wrongly hit 4001.
const std::string kStatus = R"({"sessions": {
    "1": {"username": "ann", "server_id": {"pid": "3001"}},
    "2": {"username": "bob", "server_id": {"pid": "4001"}},
    "3": {"username": "ann", "server_id": {"pid": "5001"}}},
  "tcons": {
    "a": {"service": "Team", "server_id": {"pid": "3001"}},
    "b": {"service": "Personal-Drive", "server_id": {"pid": "3001"}},
    "c": {"service": "Team", "server_id": {"pid": "4001"}},
    "d": {"service": "Lab", "server_id": {"pid": "5001"}}}})";

// Records each command as one line and lets it succeed; the list call is answered with kStatus.
// The function in Get captures this, so the object has to outlive the Tools it hands out.
struct Ran {
  std::mutex mu;
  std::vector<std::string> lines;
  Tools Get() {
    return {.search_dirs = {"/usr/bin"},
            .run = [this](const pellix::Context&, const process::Command& cmd,
                          process::Streams) -> pellix::Result<process::Finished> {
              std::lock_guard lock(mu);
              lines.push_back(fmt::format("{} {}", cmd.name, fmt::join(cmd.args, " ")));
              process::Finished f;
              f.status.code = 0;
              // The arguments are "-n", the tool's path, then the tool's own first argument. Index
              // 2 therefore tells a list call ("--json") from a close, where it is a pid.
              if (cmd.args.size() > 2 && cmd.args[2] == "--json") f.out = kStatus;
              return f;
            }};
  }
};

// A deactivated or deleted user loses every share its sessions hold, in each of its
// server processes; other users' sessions are left alone.
TEST(CloseUserShares, ClosesEveryShareTheUsersSessionsHold) {
  Ran r;
  // "ann" matches sessions 1 and 3, which gives pids 3001 and 5001 and the three shares they hold.
  // No session runs under "qxshd-x", and that name must neither fail the call nor add a close.
  ASSERT_TRUE(CloseUserShares(pellix::Context::Background(), r.Get(), {"ann", "qxshd-x"}));
  // The order of the commands is left open. There is one list call, since no close failed and so
  // nothing has to be read again.
  EXPECT_THAT(r.lines, UnorderedElementsAre("sudo -n /usr/bin/smbstatus --json",
                                            "sudo -n /usr/bin/smbcontrol 3001 close-share Team",
                                            "sudo -n /usr/bin/smbcontrol 3001 close-share Personal-Drive",
                                            "sudo -n /usr/bin/smbcontrol 5001 close-share Lab"));
}

// A process that ended between the list and its close (the server ended the session
// itself) is no failure; one still serving the user is.
TEST(CloseUserShares, AProcessGoneBeforeItsCloseIsNoFailure) {
  struct Case {
    std::string name;
    std::string after;  // the list read once a close failed
    bool ok;
  };
  // In the first case the second list has bob alone, so 5001 no longer serves ann and its failure
  // is dropped. In the second case the list is unchanged, and the failure has to be reported.
  const std::vector<Case> cases = {
      {"gone", R"({"sessions": {"2": {"username": "bob", "server_id": {"pid": "4001"}}}})", true},
      {"still there", kStatus, false},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    int lists = 0;
    Tools tools{.search_dirs = {"/usr/bin"},
                .run = [&](const pellix::Context&, const process::Command& cmd,
                           process::Streams) -> pellix::Result<process::Finished> {
                  std::lock_guard lock(mu);
                  process::Finished f;
                  f.status.code = 0;
                  if (cmd.args.size() > 2 && cmd.args[2] == "--json") {
                    // The first list finds the processes to close in. A later one answers whether
                    // the process that failed is still there.
                    f.out = lists++ == 0 ? kStatus : c.after;
                  } else if (cmd.args[2] == "5001") {
                    // Process 5001 alone refuses. The closes on 3001 succeed, so "Lab" is the one
                    // failure the second list has to decide on.
                    f.status.code = 1;
                    f.out = "Can't find pid 5001";
                  }
                  return f;
                }};
    auto st = CloseUserShares(pellix::Context::Background(), tools, {"ann"});
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_THAT(st.error().message(), HasSubstr("close-share \"Lab\" on pid 5001: exit status 1")) << c.name;
    }
    // One list before the closes and one after the failed close, whichever way the case ends.
    EXPECT_EQ(lists, 2) << c.name;
  }
}

// The revoker turns the events into closings on its own thread, in order: a member
// removed, then a user deactivated and one deleted; a user merely updated ends nothing.
TEST(Revoker, ClosesWhatEachChangeTookAway) {
  // Both are declared before the Revoker and so destroyed after it. Its close lambda uses them by
  // reference from the revoker's thread, which is also why the mutex is needed.
  std::mutex mu;
  std::vector<Closing> closed;
  Revoker r({.usernames =
                 [](const std::vector<model::Uuid>& ids) -> pellix::Result<std::map<model::Uuid, std::string>> {
               std::map<model::Uuid, std::string> out;
               for (const auto& id : ids) {
                 // An id without a known name is left out of the map, and this is not an error.
                 if (kNames.contains(id)) out[id] = kNames.at(id);
               }
               return out;
             },
             .role_of = [](const model::Uuid&, const model::Uuid& user) -> pellix::Result<std::optional<std::string>> {
               // Bob still has a role when the closing runs. Ann has none, so nothing spares her
               // session.
               if (user == kBob) return std::optional<std::string>("editor");
               return std::optional<std::string>();
             },
             .close = [&](const Closing& c) {
               std::lock_guard lock(mu);
               closed.push_back(c);
               return pellix::Ok();
             }});
  event::UpdateExtras x;
  // Ann and bob were members before and bob alone is one now, so the closing must be for ann.
  x.update_members = event::UpdateMembers{{M(kAnn, "editor"), M(kBob, "editor")}};
  r.OnSharedDriveChanged(Update(Drive({M(kBob, "editor")}), x));
  r.OnUserChanged("update", kBob, boost::json::object{{"status", "deactivated"}});
  r.OnUserChanged("update", kCid, boost::json::object{{"status", "active"}});
  // This id is not in kNames, so the lookup above cannot supply a name for it. The "dan" expected
  // below has to come from the object passed with the event.
  r.OnUserChanged("delete", U("10000000-0000-4000-8000-0000000000d4"), boost::json::object{{"username", "dan"}});
  // The check below needs all the queued work done. Without this wait the vector could still be
  // short.
  r.Flush();
  std::lock_guard lock(mu);
  // ElementsAre also fixes the order, which must be that of the events. A user's closing has an
  // empty share list and no drive: it covers whatever shares the sessions hold.
  EXPECT_THAT(closed, ElementsAre(Closing{{"Team", kTrash}, Accounts("ann", kAnn), kDrive, {{kAnn, true, Accounts("ann", kAnn)}}},
                                  Closing{{}, Accounts("bob", kBob)},
                                  Closing{{}, Accounts("dan", U("10000000-0000-4000-8000-0000000000d4"))}));
}

// A queued closing asks each member again when it comes to run: one who has the share
// back by then, with all the session held, keeps the session opened since; one who has
// it back with less (an editor added again as a viewer) or who is still out loses it, and
// a role that cannot be read closes as the change asked.
TEST(Revoker, AMemberWhoHasTheShareBackWhenTheClosingRunsKeepsTheSession) {
  std::mutex mu;
  std::vector<Closing> closed;
  // Stands for the database at the moment a closing runs, which can differ from what the event
  // says. It is read on the revoker's thread, hence under mu.
  std::map<model::Uuid, std::string> roles_now;  // none: no member
  bool roles_fail = false;
  Revoker r({.usernames =
                 [](const std::vector<model::Uuid>&) -> pellix::Result<std::map<model::Uuid, std::string>> { return kNames; },
             .role_of = [&](const model::Uuid& drive, const model::Uuid& user) -> pellix::Result<std::optional<std::string>> {
               std::lock_guard lock(mu);
               EXPECT_EQ(drive, kDrive);
               // An error means the role is unknown, while an empty optional means the user is no
               // member. The two must stay distinct, even though both end in a close here.
               if (roles_fail) return pellix::Failf("database gone");
               auto it = roles_now.find(user);
               if (it == roles_now.end()) return std::optional<std::string>();
               return std::optional<std::string>(it->second);
             },
             .close = [&](const Closing& c) {
               std::lock_guard lock(mu);
               closed.push_back(c);
               return pellix::Ok();
             }});
  // Sends one membership change, waits for it to be worked off and returns the account list of
  // each closing recorded. It empties the record afterwards, because all the cases share one
  // Revoker.
  auto change = [&](std::vector<model::Member> before, std::vector<model::Member> now) {
    event::UpdateExtras x;
    x.update_members = event::UpdateMembers{std::move(before)};
    r.OnSharedDriveChanged(Update(Drive(std::move(now)), std::move(x)));
    r.Flush();
    // Locked only after Flush has returned. The role and close lambdas take the same mutex, so
    // holding it during the wait would block the work being waited for.
    std::lock_guard lock(mu);
    std::vector<std::vector<std::string>> out;
    for (const auto& c : closed) out.push_back(c.accounts);
    closed.clear();
    return out;
  };
  using Lists = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    // The roles found when the closing runs, as opposed to now, which is the membership carried by
    // the event.
    std::map<model::Uuid, std::string> roles_when_run;
    bool fail;
    std::vector<model::Member> before, now;
    Lists want;
  };
  auto ann_and_bob = Accounts("ann", kAnn);
  for (const auto& a : Accounts("bob", kBob)) ann_and_bob.push_back(a);
  // Taking "with less": ann was an editor, the event removes her, and at run time she is a viewer,
  // so her session is closed. In "demoted and promoted again" the event makes her a viewer, but at
  // run time she is a manager and keeps it. In "one of two back" bob's accounts drop out and ann's
  // remain. With unreadable roles both are closed, although ann's entry says editor.
  const std::vector<Case> cases = {
      {"removed and added again as before", {{kAnn, "editor"}}, false, {M(kAnn, "editor")}, {}, {}},
      {"removed and added again with more", {{kAnn, "editor"}}, false, {M(kAnn, "viewer")}, {}, {}},
      {"removed and added again with less", {{kAnn, "viewer"}}, false, {M(kAnn, "editor")}, {}, {Accounts("ann", kAnn)}},
      {"demoted and promoted again", {{kAnn, "manager"}}, false, {M(kAnn, "editor")}, {M(kAnn, "viewer")}, {}},
      {"still out", {}, false, {M(kAnn, "editor")}, {}, {Accounts("ann", kAnn)}},
      {"one of two back", {{kBob, "viewer"}}, false, {M(kAnn, "editor"), M(kBob, "viewer")}, {}, {Accounts("ann", kAnn)}},
      {"roles unreadable", {{kAnn, "editor"}}, true, {M(kAnn, "editor"), M(kBob, "viewer")}, {}, {ann_and_bob}},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases the mutex before change is called, which locks it again;
      // std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(mu);
      roles_now = c.roles_when_run;
      roles_fail = c.fail;
    }
    EXPECT_EQ(change(c.before, c.now), c.want) << c.name;
  }
}

// A delivery that took the subscriber list before the revoker let go of it (the drive
// events come on the shared-drive manager's threads, and the revoker stops before it):
// the event reaches a revoker that is gone, and finds it gone.
struct HeldDrives final : pellix::observer::subject::Observable<event::Event> {
  // Keeps the subscriber so that the test can deliver an event to it by hand at a moment of its
  // choosing.
  void Register(pellix::observer::subscriber::SubscriberPtr<event::Event> s) override { held = std::move(s); }
  // Leaves held in place, as a delivery already under way would still have its own copy of the
  // list.
  void Unregister(const pellix::observer::subscriber::SubscriberPtr<event::Event>&) override {}
  pellix::observer::subscriber::SubscriberPtr<event::Event> held;
};

TEST(Revoker, AnEventDeliveredAfterTheRevokerIsGoneIsDropped) {
  HeldDrives drives;
  int closed = 0;
  {
    // Lives in an inner block, so that it is destroyed before the event below is delivered.
    Revoker r({.usernames = [](const std::vector<model::Uuid>&) -> pellix::Result<std::map<model::Uuid, std::string>> {
                 return std::map<model::Uuid, std::string>{};  // nobody is known by name
               },
               .role_of = [](const model::Uuid&, const model::Uuid&) -> pellix::Result<std::optional<std::string>> {
                 return std::optional<std::string>();
               },
               .close = [&](const Closing&) {
                 ++closed;
                 return pellix::Ok();
               }});
    r.Follow(drives);
    // Stops the test here if nothing was registered, since the pointer is dereferenced later.
    ASSERT_TRUE(drives.held);
  }
  event::UpdateExtras x;
  x.update_members = event::UpdateMembers{{M(kAnn, "editor")}};
  // The subscriber is still a live object although its Revoker is gone. The call has to return
  // without reaching the close lambda, which would have raised the count.
  drives.held->Invoke(Update(Drive({}), x));
  EXPECT_EQ(closed, 0);
}

}  // namespace
}  // namespace tavix::samba
