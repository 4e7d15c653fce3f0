// Host group creation, deletion, update and reads, sessions and interfaces in use,
// through the simulator's kernel target.
#include "internal/iscsi/errors.h"
#include "internal/iscsi/simtest_test.h"
#include "pellix/testing/matchers.h"

namespace tavix::iscsi::testing {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;

// The lower-case spellings are what the service is expected to keep: the creation test passes
// upper-case forms of kIQN and kInit2 and compares the results, and the kernel paths, with these
// values.
constexpr const char* kIQN = "iqn.2024-01.com.example:hg";
constexpr const char* kInit1 = "iqn.2024-01.com.example:i1";
constexpr const char* kInit2 = "iqn.2024-01.com.example:i2";

// The tests change host groups through svc_ and compare what that leaves in several places: the
// returned model, the kernel tree under Tpg(iqn), the database rows, the recorded targetcli calls
// and the reported events. Events come from background tasks, so WaitBackground must run before
// events_->Take(). Take also empties the record, so a test calls it once after its setup to see
// only the events of the step it checks.
class HostGroupTest : public SimServiceTest {
 protected:
  // The ACL's mapped LUN numbers with the target LUN each points to.
  std::map<std::string, std::string> AclMappings(const std::string& iqn, const std::string& init) {
    std::map<std::string, std::string> out;
    // With an error_code, opening a missing directory gives an empty walk instead of an exception.
    // An empty map therefore means either no mappings or no ACL at all; tests that must tell these
    // apart check the path with fs::exists or fs::is_empty.
    std::error_code ec;
    for (const auto& m : fs::directory_iterator(Tpg(iqn) + "/acls/" + init, ec)) {
      for (const auto& l : fs::directory_iterator(m.path(), ec)) {
        // The mapping is a symlink whose own name is ignored. The last component of its
        // destination is the target LUN, so a mapped LUN lun_2 pointing at .../lun/lun_2 yields
        // {"lun_2", "lun_2"}.
        out[m.path().filename()] = fs::read_symlink(l.path(), ec).filename();
      }
    }
    return out;
  }
  // Target LUN index -> object name.
  std::map<std::string, std::string> TargetLuns(const std::string& iqn) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& m : fs::directory_iterator(Tpg(iqn) + "/lun", ec)) {
      for (const auto& l : fs::directory_iterator(m.path(), ec)) {
        // Here the link leads to the storage object, so the value is that object's name, which the
        // tests compare with the LUN's id and not with its display name.
        out[m.path().filename()] = fs::read_symlink(l.path(), ec).filename();
      }
    }
    return out;
  }
  std::string Id(const LUN& l) { return tvorm::ToString(l.id); }
};

TEST_F(HostGroupTest, CreateBuildsTheTargetFromTheOptions) {
  auto a = NewLUN("lun.a");
  auto b = NewLUN("lun.b");
  ASSERT_TRUE(a && b);
  // Both the target IQN and the second initiator are given in upper case, so the checks on
  // target_iqn, on initiators[1] and on the kernel paths all depend on the service lower-casing
  // them first.
  auto hg = NewHostGroup("hg", "IQN.2024-01.COM.EXAMPLE:HG", {{kInit1, "linux"}, {"IQN.2024-01.COM.EXAMPLE:I2", "windows"}},
                         {a->id, b->id});
  ASSERT_TRUE(hg) << hg.error().message();
  EXPECT_EQ(hg->target_iqn, kIQN);
  ASSERT_EQ(hg->interfaces.size(), 1u);
  EXPECT_EQ(hg->interfaces[0], (NetworkInterface{"eth0", "10.0.0.2", 3260, false}));
  EXPECT_EQ(hg->initiators[1].iqn, kInit2);
  EXPECT_TRUE(fs::exists(Tpg(kIQN) + "/np/10.0.0.2:3260"));
  EXPECT_EQ(ReadText(Tpg(kIQN) + "/enable"), "1");
  EXPECT_EQ(ReadText(Tpg(kIQN) + "/attrib/default_cmdsn_depth"), "128");
  EXPECT_EQ(ReadText(Tpg(kIQN) + "/param/MaxRecvDataSegmentLength"), "262144");
  // Indexes start at 1 and follow the order of lun_ids: a is first and gets lun_1, b gets lun_2.
  EXPECT_EQ(TargetLuns(kIQN), (std::map<std::string, std::string>{{"lun_1", Id(*a)}, {"lun_2", Id(*b)}}));
  for (const char* init : {kInit1, kInit2}) {
    // Each initiator sees a LUN under the same number the target uses, so both sides of every pair
    // are equal.
    EXPECT_EQ(AclMappings(kIQN, init), (std::map<std::string, std::string>{{"lun_1", "lun_1"}, {"lun_2", "lun_2"}})) << init;
  }
  // The reader's walk sees the same target.
  auto view = svc_->ConfigFS().GetAllTargets(pellix::Context::Background());
  ASSERT_TRUE(view) << view.error().message();
  ASSERT_TRUE(view->targets.contains(kIQN));
  const auto& t = view->targets.at(kIQN);
  EXPECT_TRUE(t.enable);
  EXPECT_EQ(t.luns, (std::map<int, std::string>{{1, Id(*a)}, {2, Id(*b)}}));
  EXPECT_EQ(t.portals.at("10.0.0.2:3260"), (ConfigfsPortal{"10.0.0.2", 3260}));
  EXPECT_EQ(t.acls.at(kInit1).lun_mappings, (std::vector<ConfigfsACLLUNMapping>{{1, 1}, {2, 2}}));
  EXPECT_EQ(view->luns.at(Id(*a)).provision_type, "thin");
  EXPECT_EQ(view->luns.at(Id(*a)).size, 1000000000);
  svc_->WaitBackground();
  EXPECT_EQ(events_->Take(), (std::vector<std::string>{"hgCreated hg", "lunCreated lun.a pool 3 groups 0",
                                                       "lunCreated lun.b pool 3 groups 0", "mapped lun.a hg",
                                                       "mapped lun.b hg"}));
  auto got = svc_->GetHostGroup(pellix::Context::Background(), hg->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->lun_ids, (std::vector<Uuid>{a->id, b->id}));
  EXPECT_EQ(got->interfaces, hg->interfaces);
}

TEST_F(HostGroupTest, DisabledGroupIsDisabledInTheKernel) {
  auto hg = NewHostGroup("off", kIQN, {}, {}, false);
  ASSERT_TRUE(hg);
  EXPECT_EQ(ReadText(Tpg(kIQN) + "/enable"), "0");
  // This overload of is_empty throws when the directory is missing, so the line also requires that
  // the target's acls directory was created, even for a group with no initiators.
  EXPECT_TRUE(fs::is_empty(Tpg(kIQN) + "/acls"));
}

TEST_F(HostGroupTest, RefusalsLeaveNoKernelTarget) {
  ASSERT_TRUE(NewHostGroup("taken", kIQN));
  auto name = NewHostGroup("taken", "iqn.2024-01.com.example:other");
  ASSERT_THAT(name, ErrorIs(kErrNameAlreadyExists));
  EXPECT_EQ(name.error().message(), "host group name already exists: taken");
  // The name is new here, so only the IQN can collide. Both collisions carry
  // kErrNameAlreadyExists, which leaves the message as the one way to tell which was hit.
  auto iqn = NewHostGroup("other", kIQN);
  ASSERT_THAT(iqn, ErrorIs(kErrNameAlreadyExists));
  EXPECT_EQ(iqn.error().message(), std::string("target IQN name already exists: ") + kIQN);
  CreateHostGroupOptions o{.name = "nic", .target_iqn = "iqn.2024-01.com.example:nic", .interfaces = {{.interface_name = "eth2"}}};
  auto nic = svc_->CreateHostGroup(pellix::Context::Background(), o);
  ASSERT_THAT(nic, ErrorIs(kErrInvalidOptions));
  EXPECT_EQ(nic.error().message(), "invalid options: network interface eth2 not found");
  // Listing the whole directory, rather than probing the refused IQNs one by one, also catches a
  // leftover target under an unexpected name.
  std::vector<std::string> targets;
  for (const auto& e : fs::directory_iterator(Target() + "/iscsi")) targets.push_back(e.path().filename());
  EXPECT_EQ(targets, std::vector<std::string>{kIQN});
}

TEST_F(HostGroupTest, FailureAtTheLastACLMappingUndoesTheCreation) {
  auto a = NewLUN("lun.a");
  ASSERT_TRUE(a);
  // The fault sits on the second initiator's ACL, so the creation fails only after earlier steps
  // have already changed the kernel, which gives the undo list real work to do.
  Fault("targetcli", std::string("/iscsi/") + kIQN + "/tpg1/acls/" + kInit2);
  // Drops the calls made while creating the LUN, so that the recorded list covers this creation
  // and its undo alone.
  ASSERT_TRUE(Sim()->Ctl({{"cmd", "tools.calls.clear"}}));
  auto hg = NewHostGroup("hg", kIQN, {{kInit1, "linux"}, {kInit2, "linux"}}, {a->id});
  ASSERT_FALSE(hg);
  EXPECT_NE(hg.error().message().find("targetcli map LUN to ACL failed: "), std::string::npos) << hg.error().message();
  EXPECT_FALSE(fs::exists(Target() + "/iscsi/" + kIQN));
  // The rows disappear with the rolled-back transaction, while the kernel target checked above has
  // to be removed by undo steps; the two are separate mechanisms and both are tested.
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_targets WHERE name = 'hg'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_target_acls"), 0);
  // The save must come after the undo steps: saved earlier, the stored configuration would still
  // hold parts of the target that were just removed.
  EXPECT_EQ(Calls("targetcli").back(), "saveconfig");
}

TEST_F(HostGroupTest, DeleteRemovesTargetAndRows) {
  auto a = NewLUN("lun.a");
  auto hg = NewHostGroup("hg", kIQN, {{kInit1, "linux"}}, {a->id});
  ASSERT_TRUE(a && hg);
  ASSERT_THAT(svc_->DeleteHostGroup(pellix::Context::Background(), {.host_group_id = hg->id}), IsOk());
  EXPECT_FALSE(fs::exists(Target() + "/iscsi/" + kIQN));
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_target_luns"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_target_portals"), 0);
  // Deleting twice is an error and not a silent success. The read below reports the same absence
  // in another way, through IsNotFound.
  EXPECT_THAT(svc_->DeleteHostGroup(pellix::Context::Background(), {.host_group_id = hg->id}), ErrorIs(kErrHostGroupNotFound));
  auto gone = svc_->GetHostGroup(pellix::Context::Background(), hg->id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));
}

TEST_F(HostGroupTest, LUNListKeepsIndexesAndTakesTheLowestFree) {
  auto a = NewLUN("lun.a");
  auto b = NewLUN("lun.b");
  auto c = NewLUN("lun.c");
  ASSERT_TRUE(a && b && c);
  auto hg = NewHostGroup("hg", kIQN, {{kInit1, "linux"}}, {a->id, b->id});
  ASSERT_TRUE(hg);
  svc_->WaitBackground();
  (void)events_->Take();
  // lun_ids is the complete wanted list, not a list of additions: going from {a, b} to {b, c}
  // keeps b, maps c and unmaps a.
  auto up = svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, {.lun_ids = std::vector<Uuid>{b->id, c->id}});
  ASSERT_TRUE(up) << up.error().message();
  // b keeps index 2. c gets 3 and not 1, because index 1 still belongs to a when c is mapped: with
  // 1 and 2 in use the lowest free index is 3. Mapping the new LUNs after unmapping the old ones
  // would change this result.
  EXPECT_EQ(TargetLuns(kIQN), (std::map<std::string, std::string>{{"lun_2", Id(*b)}, {"lun_3", Id(*c)}}));
  EXPECT_EQ(AclMappings(kIQN, kInit1), (std::map<std::string, std::string>{{"lun_2", "lun_2"}, {"lun_3", "lun_3"}}));
  svc_->WaitBackground();
  // b stays mapped throughout and so produces no event.
  EXPECT_EQ(events_->Take(), (std::vector<std::string>{"mapped lun.c hg", "unmapped lun.a hg"}));
  // The same list again changes nothing in the kernel.
  ASSERT_TRUE(Sim()->Ctl({{"cmd", "tools.calls.clear"}}));
  ASSERT_TRUE(svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, {.lun_ids = std::vector<Uuid>{b->id, c->id}}));
  // Even an update without differences saves the configuration once, so the expected list holds
  // that one command and is not empty.
  EXPECT_EQ(Calls("targetcli"), std::vector<std::string>{"saveconfig"});
  auto unknown = tvorm::NewUuid();
  // One known and one unknown id are sent together; the message must name only the unknown one.
  auto bad = svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, {.lun_ids = std::vector<Uuid>{b->id, unknown}});
  ASSERT_THAT(bad, ErrorIs(kErrUnknownLUNIDs));
  EXPECT_EQ(bad.error().message(), "unknown LUN ids: [" + tvorm::ToString(unknown) + "]");
}

TEST_F(HostGroupTest, InterfacesAndInitiatorsChange) {
  auto a = NewLUN("lun.a");
  auto hg = NewHostGroup("hg", kIQN, {{kInit1, "linux"}}, {a->id});
  ASSERT_TRUE(a && hg);
  auto up = svc_->UpdateHostGroup(pellix::Context::Background(), hg->id,
                                  {.interfaces = std::vector<NetworkInterface>{{.interface_name = "eth1", .port = 3260}}});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_FALSE(fs::exists(Tpg(kIQN) + "/np/10.0.0.2:3260"));
  EXPECT_TRUE(fs::exists(Tpg(kIQN) + "/np/10.0.0.3:3260"));
  EXPECT_EQ(up->interfaces, (std::vector<NetworkInterface>{{"eth1", "10.0.0.3", 3260, false}}));
  // Without this, the commands that first set up kInit1 would still be in the record and fail the
  // search for its name below.
  ASSERT_TRUE(Sim()->Ctl({{"cmd", "tools.calls.clear"}}));
  up = svc_->UpdateHostGroup(pellix::Context::Background(), hg->id,
                             {.initiators = std::vector<HostInitiator>{{kInit1, "windows"}, {kInit2, "macos"}}});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->initiators, (std::vector<HostInitiator>{{kInit1, "windows"}, {kInit2, "macos"}}));
  // The update names no LUNs, yet the added initiator must get the LUN the group already has,
  // under its existing index 1.
  EXPECT_EQ(AclMappings(kIQN, kInit2), (std::map<std::string, std::string>{{"lun_1", "lun_1"}}));
  // kInit1 stays in the list and only its OS type changes, from linux to windows. That value is
  // kept in the database, so no command may mention this initiator.
  for (const auto& call : Calls("targetcli")) {
    EXPECT_EQ(call.find(kInit1), std::string::npos) << "a changed OS type touches no kernel setting: " << call;
  }
  // A present but empty list removes every initiator. Leaving the field unset means no change, as
  // in the LUN list test, where the ACL mappings survive an update that gives only lun_ids.
  up = svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, {.initiators = std::vector<HostInitiator>{}});
  ASSERT_TRUE(up);
  EXPECT_TRUE(fs::is_empty(Tpg(kIQN) + "/acls"));
}

TEST_F(HostGroupTest, EnableAndRename) {
  auto hg = NewHostGroup("hg", kIQN, {}, {}, false);
  auto other = NewHostGroup("other", "iqn.2024-01.com.example:other");
  ASSERT_TRUE(hg && other);
  svc_->WaitBackground();
  (void)events_->Take();
  ASSERT_TRUE(svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, {.enabled = true}));
  EXPECT_EQ(ReadText(Tpg(kIQN) + "/enable"), "1");
  ASSERT_TRUE(svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, {.enabled = false}));
  EXPECT_EQ(ReadText(Tpg(kIQN) + "/enable"), "0");
  svc_->WaitBackground();
  // The expected events are in alphabetical order, not in the order they happened: the group was
  // enabled first and disabled second. This check therefore says nothing about their sequence.
  EXPECT_EQ(events_->Take(), (std::vector<std::string>{"hgDisabled hg", "hgEnabled hg"}));
  auto dup = svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, {.name = "other"});
  ASSERT_THAT(dup, ErrorIs(kErrNameAlreadyExists));
  EXPECT_EQ(dup.error().message(), "host group name already exists: other");
  // A group's own name must not count as taken, otherwise sending back an unchanged name would
  // fail.
  auto same = svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, {.name = "hg"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->name, "hg");
  EXPECT_THAT(svc_->UpdateHostGroup(pellix::Context::Background(), tvorm::NewUuid(), {.enabled = true}),
              ErrorIs(kErrHostGroupNotFound));
}

TEST_F(HostGroupTest, NewIQNRebuildsTheTargetWithItsIndexes) {
  auto a = NewLUN("lun.a");
  auto b = NewLUN("lun.b");
  auto c = NewLUN("lun.c");
  auto d = NewLUN("lun.d");
  ASSERT_TRUE(a && b && c && d);
  auto hg = NewHostGroup("hg", kIQN, {{kInit1, "linux"}}, {a->id, b->id, c->id});
  ASSERT_TRUE(hg);
  // Removing b leaves the indexes 1 and 3 with a gap at 2. The gap is what gives the test its
  // force: a rebuild that simply numbered the LUNs again would produce 1 and 2.
  ASSERT_TRUE(svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, {.lun_ids = std::vector<Uuid>{a->id, c->id}}));
  const std::string next = "iqn.2024-01.com.example:renamed";
  auto up = svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, {.target_iqn = next});
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_FALSE(fs::exists(Target() + "/iscsi/" + kIQN));
  EXPECT_EQ(ReadText(Tpg(next) + "/enable"), "1");
  EXPECT_TRUE(fs::exists(Tpg(next) + "/np/10.0.0.2:3260"));
  // A changed number would make a connected host see a different LUN under a number it already
  // knows, so the rebuilt target has to repeat both indexes exactly.
  EXPECT_EQ(TargetLuns(next), (std::map<std::string, std::string>{{"lun_1", Id(*a)}, {"lun_3", Id(*c)}}));
  EXPECT_EQ(AclMappings(next, kInit1), (std::map<std::string, std::string>{{"lun_1", "lun_1"}, {"lun_3", "lun_3"}}));
  // With a list: C keeps 3, A goes, D takes the lowest free index.
  const std::string third = "iqn.2024-01.com.example:third";
  up = svc_->UpdateHostGroup(pellix::Context::Background(), hg->id,
                             {.target_iqn = third, .lun_ids = std::vector<Uuid>{c->id, d->id}});
  ASSERT_TRUE(up) << up.error().message();
  // When the IQN changes together with the list, a's index 1 is already free as d is placed, so d
  // takes 1. This differs from an update that keeps the IQN, where a new LUN is mapped while the
  // removed one still holds its index.
  EXPECT_EQ(TargetLuns(third), (std::map<std::string, std::string>{{"lun_1", Id(*d)}, {"lun_3", Id(*c)}}));
  auto taken = NewHostGroup("other", "iqn.2024-01.com.example:other");
  ASSERT_TRUE(taken);
  // Creating the group "other" has just run targetcli, so the record must be cleared for the
  // emptiness check below to mean anything.
  ASSERT_TRUE(Sim()->Ctl({{"cmd", "tools.calls.clear"}}));
  EXPECT_THAT(svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, {.target_iqn = "iqn.2024-01.com.example:other"}),
              ErrorIs(kErrNameAlreadyExists));
  EXPECT_TRUE(Calls("targetcli").empty()) << "refused before any kernel change";
}

// A change the database does not commit is rolled back whole: nothing is told of it, and a
// target whose IQN was to change is still there, as it was.
TEST_F(HostGroupTest, AnUncommittedUpdateTellsNothingAndKeepsTheOldTarget) {
  auto a = NewLUN("lun.a");
  ASSERT_TRUE(a);
  auto hg = NewHostGroup("hg", kIQN, {{kInit1, "linux"}}, {a->id});
  ASSERT_TRUE(hg);
  svc_->WaitBackground();
  (void)events_->Take();
  // Every commit that changed a host group fails at its end.
  Exec("CREATE OR REPLACE FUNCTION refuse_commit() RETURNS trigger LANGUAGE plpgsql AS "
       "$$ BEGIN RAISE EXCEPTION 'commit refused'; END $$");
  // A deferred constraint trigger fires at commit and not at the UPDATE itself. The whole body of
  // the change has run by then, so rolling back the transaction is not enough and any kernel
  // changes must be undone as well.
  Exec("CREATE CONSTRAINT TRIGGER refuse_commit AFTER UPDATE ON iscsi_targets DEFERRABLE INITIALLY DEFERRED "
       "FOR EACH ROW EXECUTE FUNCTION refuse_commit()");
  // Each case starts from the state the previous one had to restore, so an incomplete rollback can
  // also show up as a failure in a later case.
  struct Case {
    std::string name;
    UpdateHostGroupOptions opts;
  } cases[] = {
      {"disable", {.enabled = false}},
      {"new IQN", {.target_iqn = "iqn.2024-01.com.example:renamed"}},
      {"new IQN and LUNs", {.target_iqn = "iqn.2024-01.com.example:renamed", .lun_ids = std::vector<Uuid>{}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, c.opts);
    ASSERT_FALSE(up);
    EXPECT_NE(up.error().message().find("commit refused"), std::string::npos) << up.error().message();
    // An event reported late would be missed if the record were read at once, and the check for no
    // events would pass wrongly.
    svc_->WaitBackground();
    EXPECT_TRUE(events_->Take().empty());
    // The same three kernel checks hold for every case: the old target is enabled, still has a at
    // index 1, and no target exists under the new IQN.
    EXPECT_EQ(ReadText(Tpg(kIQN) + "/enable"), "1");
    EXPECT_EQ(TargetLuns(kIQN), (std::map<std::string, std::string>{{"lun_1", Id(*a)}}));
    EXPECT_FALSE(fs::exists(Target() + "/iscsi/iqn.2024-01.com.example:renamed"));
  }
  Exec("DROP TRIGGER refuse_commit ON iscsi_targets");
  // Committed, the old target goes and the change is told.
  auto up = svc_->UpdateHostGroup(pellix::Context::Background(), hg->id, {.enabled = false});
  ASSERT_TRUE(up) << up.error().message();
  svc_->WaitBackground();
  EXPECT_EQ(events_->Take(), (std::vector<std::string>{"hgDisabled hg"}));
}

// A LUN list longer than the logical indexes a target has is refused before anything changes.
TEST_F(HostGroupTest, ANewIQNWithMoreLUNsThanIndexesIsRefused) {
  auto hg = NewHostGroup("hg", kIQN);
  ASSERT_TRUE(hg);
  // The rows are inserted directly, since only their number matters: 256 is one more than the 255
  // indexes of a target. Nothing here creates storage for them, so the refusal has to come from
  // counting and not from mapping.
  Exec("INSERT INTO iscsi_luns (name, drive_name, storage_pool_id, quota_gb, provision_type, data_sync, record_size, "
       "compression_level) SELECT 'bulk' || g, 'bulk' || g, 'p1', 1, 'thin', 'standard', '128K', 'lz4' "
       "FROM generate_series(1, 256) g");
  auto conn = Db()->Acquire(pellix::Context::Background());
  ASSERT_TRUE(conn);
  auto ids = tvorm::Pluck<Uuid>(*conn, "SELECT id FROM iscsi_luns WHERE name LIKE 'bulk%' ORDER BY name");
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 256u);
  auto up = svc_->UpdateHostGroup(pellix::Context::Background(), hg->id,
                                  {.target_iqn = "iqn.2024-01.com.example:many", .lun_ids = *ids});
  ASSERT_FALSE(up);
  // The text is searched for within the message because the list, not an existing target, is what
  // exhausts the indexes; the group itself has no LUNs.
  EXPECT_NE(up.error().message().find("all logical indexes (1-255) are in use"), std::string::npos) << up.error().message();
  EXPECT_FALSE(fs::exists(Target() + "/iscsi/iqn.2024-01.com.example:many"));
  EXPECT_TRUE(fs::exists(Tpg(kIQN)));
  // The count is limited to this group and expects no rows at all, so indexes handed out before
  // the limit was reached must not remain.
  EXPECT_EQ(Count("SELECT count(*) FROM iscsi_target_luns WHERE target_id = '" + tvorm::ToString(hg->id) + "'"), 0);
}

TEST_F(HostGroupTest, NextLogicalIndex) {
  auto hg = NewHostGroup("hg", kIQN);
  ASSERT_TRUE(hg);
  std::vector<LUN> luns;
  for (int i = 0; i < 4; ++i) {
    auto l = NewLUN("idx" + std::to_string(i));
    ASSERT_TRUE(l);
    luns.push_back(*l);
  }
  auto conn = Db()->Acquire(pellix::Context::Background());
  ASSERT_TRUE(conn);
  EXPECT_EQ(svc_->GetNextLogicalIndex(*conn, hg->id), 1);
  // Leaves a gap at 3. Each index takes its own LUN through luns[idx - 1], so index 4 uses luns[3]
  // and luns[2] stays unmapped.
  for (int idx : {1, 2, 4}) {
    Exec("INSERT INTO iscsi_target_luns (target_id, lun_id, logical_index) VALUES ($1::uuid, $2::uuid, $3)",
         tvorm::ToString(hg->id), tvorm::ToString(luns[idx - 1].id), idx);
  }
  // The answer is the first gap and not the highest index plus one, which would be 5.
  EXPECT_EQ(svc_->GetNextLogicalIndex(*conn, hg->id), 3);
  // Fills 3 and 5 to 255, 252 rows that with the three above make 255. Index 4 is left out because
  // it is already taken. One LUN is used for all of them, as the search looks only at the indexes
  // of the target.
  Exec("INSERT INTO iscsi_target_luns (target_id, lun_id, logical_index) SELECT $1::uuid, $2::uuid, g FROM "
       "generate_series(3, 255) g WHERE g <> 4",
       tvorm::ToString(hg->id), tvorm::ToString(luns[3].id));
  auto full = svc_->GetNextLogicalIndex(*conn, hg->id);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "all logical indexes (1-255) are in use for target " + tvorm::ToString(hg->id));
}

TEST_F(HostGroupTest, SessionsMarkInterfacesAndInitiators) {
  auto a = NewLUN("lun.a");
  ASSERT_TRUE(a);
  CreateHostGroupOptions o{.name = "hg",
                           .target_iqn = kIQN,
                           .enabled = true,
                           .interfaces = {{.interface_name = "eth0"}, {.interface_name = "eth1"}},
                           .initiators = {{kInit1, "linux"}},
                           .lun_ids = {a->id}};
  auto hg = svc_->CreateHostGroup(pellix::Context::Background(), o);
  ASSERT_TRUE(hg) << hg.error().message();
  // Two sessions of the known initiator arrive on eth1's address, and one of an initiator outside
  // the group arrives on eth0's address. Together they separate being connected from being
  // connected as a member of the group.
  boost::json::array sessions{
      boost::json::object{{"target", kIQN}, {"initiator", kInit1}, {"remote", "10.0.0.9"}, {"local", "10.0.0.3"}},
      boost::json::object{{"target", kIQN}, {"initiator", kInit1}, {"remote", "10.0.0.8"}, {"local", "10.0.0.3"}},
      boost::json::object{{"target", kIQN}, {"initiator", "iqn.2024-01.com.example:stranger"}, {"remote", "10.0.0.7"},
                          {"local", "10.0.0.2"}}};
  ASSERT_TRUE(Sim()->Ctl({{"cmd", "iscsi.sessions"}, {"sessions", sessions}}));
  auto all = svc_->GetAllSessions(pellix::Context::Background());
  // Two layers are tested: the result may be an error, and the value inside it is itself optional.
  ASSERT_TRUE(all && *all);
  ASSERT_EQ((*all)->size(), 3u);
  EXPECT_EQ((**all)[0].remote_address, "10.0.0.9");
  EXPECT_EQ((**all)[0].local_address, "10.0.0.3");
  auto got = svc_->GetHostGroup(pellix::Context::Background(), hg->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->interfaces, (std::vector<NetworkInterface>{{"eth0", "10.0.0.2", 3260, false}, {"eth1", "10.0.0.3", 3260, true}}));
  auto lun = svc_->GetLUN(pellix::Context::Background(), a->id);
  ASSERT_TRUE(lun);
  // One entry per session, not per initiator: kInit1 appears twice with its two remote addresses,
  // in the order the sessions were given, and the stranger is left out.
  EXPECT_EQ(lun->active_host_initiators, (std::vector<ActiveHostInitiator>{{kInit1, "linux", "10.0.0.9"}, {kInit1, "linux", "10.0.0.8"}}));
  EXPECT_EQ(lun->host_group_ids, std::vector<Uuid>{hg->id});
  // An interface that lost its address leaves the portal without a name.
  SetInterfaces({{.interface = "ethernet", .interface_name = "eth0", .connected = true, .address = "10.0.0.2"}});
  auto list = svc_->ListHostGroups(pellix::Context::Background());
  ASSERT_TRUE(list && *list);
  // The group is looked up by id, so the test does not depend on its position or on which other
  // groups the list holds.
  const auto mine = std::ranges::find((**list), hg->id, &HostGroup::id);
  ASSERT_NE(mine, (**list).end());
  EXPECT_EQ(mine->interfaces[1].interface_name, "");
  EXPECT_EQ(mine->interfaces[1].ip, "10.0.0.3");
}

// The LUN list reads who is connected once for the whole list, not once per LUN.
TEST_F(HostGroupTest, LUNListReadsTheSessionsOnce) {
  auto a = NewLUN("lun.a");
  auto b = NewLUN("lun.b");
  ASSERT_TRUE(a && b);
  auto hg = NewHostGroup("hg", kIQN, {{kInit1, "linux"}}, {a->id, b->id});
  ASSERT_TRUE(hg) << hg.error().message();
  boost::json::array sessions{
      boost::json::object{{"target", kIQN}, {"initiator", kInit1}, {"remote", "10.0.0.9"}, {"local", "10.0.0.2"}}};
  ASSERT_TRUE(Sim()->Ctl({{"cmd", "iscsi.sessions"}, {"sessions", sessions}}));
  svc_->WaitBackground();  // the creation's event reports read LUNs too
  // Must follow the wait above: cleared earlier, the record could still receive session reads from
  // the events of the creation.
  ASSERT_TRUE(Sim()->Ctl({{"cmd", "tools.calls.clear"}}));
  // Both expansions are requested because the filled-in initiators are what needs the session
  // list; two mapped LUNs are enough to make a read per LUN visible as a count of 2.
  auto list = svc_->ListLUNs(pellix::Context::Background(), ListLunsOptions{.expand_active_host_initiators = true,
                                                                            .expand_host_group_ids = true});
  ASSERT_TRUE(list && *list);
  ASSERT_EQ((*list)->size(), 2u);
  for (const auto& l : **list) {
    EXPECT_EQ(l.active_host_initiators, (std::vector<ActiveHostInitiator>{{kInit1, "linux", "10.0.0.9"}})) << l.name;
    EXPECT_EQ(l.host_group_ids, std::vector<Uuid>{hg->id}) << l.name;
  }
  std::size_t reads = 0;
  // Only calls that begin with the session subcommand count, so other uses of the same script
  // during the listing do not disturb the result.
  for (const auto& call : Calls("configfs.sh")) reads += call.starts_with("get-session-info") ? 1 : 0;
  EXPECT_EQ(reads, 1u);
}

}  // namespace
}  // namespace tavix::iscsi::testing
