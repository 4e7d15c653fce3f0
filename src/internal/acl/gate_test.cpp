#include "internal/acl/gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/acl/fake_test.h"
#include "internal/archive/archive.h"
#include "internal/archive/testing.h"
#include "internal/model/basic.h"
#include "pellix/fileio/beneath.h"

namespace tavix::acl {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const Uuid kDrive = *tvorm::ParseUuid("44444444-4444-4444-8444-444444444444");
const Uuid kAnn = *tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");
const Uuid kBob = *tvorm::ParseUuid("22222222-2222-4222-8222-222222222222");
const Uuid kCarol = *tvorm::ParseUuid("66666666-6666-4666-8666-666666666666");
const Uuid kStaff = *tvorm::ParseUuid("33333333-3333-4333-8333-333333333333");
constexpr char kAnnSID[] = "S-1-5-21-100-200-300-1001";
constexpr char kBobSID[] = "S-1-5-21-100-200-300-1002";
constexpr char kStaffSID[] = "S-1-5-21-100-200-300-100000007";

ntacl::ACE Allow(std::uint32_t mask, const std::string& sid) { return fake::Allow(mask, sid); }

// An ACL-managed drive: ann views the root and edits "docs"; "secret" is bob's alone,
// though ann holds full rights on "secret/x"; the group "staff" (ann is in it) owns
// "team"; carol is a manager.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model::SharedDrive d;
    d.id = kDrive;
    d.name = "Projects";
    d.acl_type = "acl";
    store_->drives[kDrive] = d;
    store_->service_enabled = true;
    store_->users = {{"ann", kAnn}, {"bob", kBob}, {"carol", kCarol}};
    store_->managers = {kCarol};
    store_->rid_of_group[kStaff] = 100000007;
    accounts_->users = {{"ann", 2001}, {"bob", 2002}, {"carol", 2003}};
    mapper_->uid_to_sid = {{2001, *ntacl::ParseSID(kAnnSID)},
                           {2002, *ntacl::ParseSID(kBobSID)},
                           {2003, *ntacl::ParseSID("S-1-5-21-100-200-300-1003")}};
    groups_->user_groups[kAnn] = {kStaff};
    smb_->sds["/"] = DACLOnly({Allow(0x001200A9, kAnnSID), Allow(0x001200A9, kBobSID)});
    smb_->sds["/docs"] = DACLOnly({Allow(0x001301BF, kAnnSID)});
    smb_->sds["/docs/a.txt"] = DACLOnly({Allow(0x001301BF, kAnnSID)});
    smb_->sds["/secret"] = DACLOnly({Allow(0x001F01FF, kBobSID)});
    smb_->sds["/secret/x"] = DACLOnly({Allow(0x001F01FF, kAnnSID)});
    smb_->sds["/team"] = DACLOnly({Allow(0x001F01FF, kStaffSID)});
    // For the walks: a file of docs only bob reads, a folder ann reads but may not
    // traverse, and a file in it she could read.
    smb_->sds["/docs/hidden.txt"] = DACLOnly({Allow(0x001F01FF, kBobSID)});
    smb_->sds["/docs/sealed"] = DACLOnly({Allow(0x00120089, kAnnSID)});
    smb_->sds["/docs/sealed/inner.txt"] = DACLOnly({Allow(0x001F01FF, kAnnSID)});
    smb_->sds["/team/t.txt"] = DACLOnly({Allow(0x001F01FF, kStaffSID)});

    auto c = fake::Wire(store_, smb_, mapper_, accounts_, std::make_shared<fake::Shares>(), groups_);
    auto s = CoreService::New(std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
    gate_ = std::make_unique<Gate>(*svc_);
  }
  pellix::Status Check(const Uuid& user, std::string_view path, std::uint32_t mask) {
    GateRequest r;
    return gate_->Require(pellix::Context::Background(), r, kDrive, tvorm::ToString(user), path, mask);
  }

  std::shared_ptr<fake::Store> store_ = std::make_shared<fake::Store>();
  std::shared_ptr<fake::RecordingSMB> smb_ = std::make_shared<fake::RecordingSMB>();
  std::shared_ptr<fake::Mapper> mapper_ = std::make_shared<fake::Mapper>();
  std::shared_ptr<fake::Accounts> accounts_ = std::make_shared<fake::Accounts>();
  std::shared_ptr<fake::Groups> groups_ = std::make_shared<fake::Groups>();
  std::unique_ptr<CoreService> svc_;
  std::unique_ptr<Gate> gate_;
};

TEST_F(GateTest, RightsComeFromTheItemAndTraverseFromEveryFolderAbove) {
  struct Case {
    const char* name;
    Uuid user;
    const char* path;
    std::uint32_t mask;
    bool allowed;
  };
  const Case cases[] = {
      {"viewer reads the root", kAnn, "/", kGateRead, true},
      {"viewer may not delete in the root", kAnn, "/", ntacl::kDelete, false},
      {"editor reads a file", kAnn, "/docs/a.txt", kGateRead, true},
      {"editor deletes a file", kAnn, "/docs/a.txt", ntacl::kDelete, true},
      {"editor adds a folder", kAnn, "/docs", ntacl::kAppendData, true},
      {"no entry, no right", kBob, "/docs", kGateRead, false},
      {"the delete family needs every bit", kAnn, "/docs/a.txt", ntacl::kDelete | ntacl::kWriteDAC, false},
      {"rights below a folder without traverse", kAnn, "/secret/x", kGateRead, false},
      {"owner of the folder", kBob, "/secret", ntacl::kDelete, true},
      {"through a group", kAnn, "/team", ntacl::kWriteDAC, true},
      {"a manager holds everything", kCarol, "/secret/x", ntacl::kDelete, true},
      {"an item that cannot be read", kAnn, "/docs/missing", kGateRead, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Check(c.user, c.path, c.mask);
    EXPECT_EQ(static_cast<bool>(st), c.allowed) << (st ? "" : st.error().message());
    if (!st) {
      EXPECT_EQ(pellix::KindOf(st.error()), pellix::Kind::kPermission);
    }
  }
}

TEST_F(GateTest, OneCallerResolutionAndOneSessionPerCheck) {
  GateRequest r;
  const int sessions = smb_->sessions.load();
  ASSERT_TRUE(gate_->Require(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/docs/a.txt", kGateRead));
  EXPECT_EQ(smb_->sessions.load(), sessions + 1) << "the file and both folders above it in one session";
  ASSERT_TRUE(gate_->Require(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/docs", kGateRead));
  ASSERT_FALSE(gate_->Require(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/secret", kGateRead));
  EXPECT_EQ(r.caller_resolutions, 1);
  // A listing in the same request reads descriptors no check read yet, its attribute
  // rights and a view of the drive more: all through the request's one session.
  auto visible = gate_->ReadableChildren(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/docs");
  ASSERT_TRUE(visible);
  EXPECT_FALSE(visible("hidden.txt"));
  EXPECT_TRUE(visible("sealed"));
  auto hidden = gate_->AttributesHidden(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn),
                                        {"team", "team/t.txt"});
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_EQ(smb_->sessions.load(), sessions + 1) << "one session for the whole request";
  EXPECT_EQ(r.caller_resolutions, 1);
}

TEST_F(GateTest, TheModeDecidesBeforeAnyRight) {
  // Service off or a drive still on roles: the roles already checked decide.
  store_->service_enabled = false;
  EXPECT_TRUE(Check(kBob, "/docs", ntacl::kDelete));
  store_->service_enabled = true;
  store_->drives[kDrive].acl_type = "rbac";
  EXPECT_TRUE(Check(kBob, "/docs", ntacl::kDelete));

  // While the drive is migrated, writes wait and reads go on.
  Job j;
  j.id = tvorm::NewUuid();
  j.type = JobType(kJobDriveMigration);
  j.drive_id = kDrive;
  j.status = RunStatus(kStatusInProgress);
  store_->jobs[j.id] = j;
  auto write = Check(kAnn, "/docs/a.txt", ntacl::kWriteData);
  ASSERT_FALSE(write);
  EXPECT_TRUE(IsErrCode(write.error(), kDriveMigrating));
  EXPECT_TRUE(Check(kAnn, "/docs/a.txt", kGateRead));
  EXPECT_TRUE(Check(kBob, "/docs", kGateRead)) << "still on roles during the migration";
}

// During a migration a read-only demand is not evaluated at all: what the entries would
// refuse passes, listings and walks are not filtered, and no descriptor is read; any
// right beyond reading waits.
TEST_F(GateTest, ReadsDuringAMigrationAreNotEvaluated) {
  fake::AddRunningJob(*store_, kDrive, kJobDriveMigration, "");
  const int sessions = smb_->sessions.load();
  struct Case {
    const char* name;
    const char* path;
    std::uint32_t mask;
    bool allowed;
  };
  const Case cases[] = {
      {"read of a folder without an entry", "/docs", kGateRead, true},
      {"read below a folder without traverse", "/secret/x", kGateRead, true},
      {"every read-only right at once", "/secret",
       ntacl::kReadData | ntacl::kReadNamedAttrs | ntacl::kExecute | ntacl::kReadAttributes | ntacl::kReadControl, true},
      {"write data", "/docs", ntacl::kWriteData, false},
      {"delete", "/secret", ntacl::kDelete, false},
      {"write extended attributes", "/docs", ntacl::kWriteNamedAttrs, false},
      {"synchronize is no read", "/docs", ntacl::kSynchronize, false},
      {"a read with a write bit", "/docs", kGateRead | ntacl::kAppendData, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Check(kBob, c.path, c.mask);
    EXPECT_EQ(static_cast<bool>(st), c.allowed) << (st ? "" : st.error().message());
    if (!st) {
      EXPECT_TRUE(IsErrCode(st.error(), kDriveMigrating)) << st.error().message();
    }
  }
  GateRequest r;
  EXPECT_FALSE(gate_->ReadableChildren(pellix::Context::Background(), r, kDrive, tvorm::ToString(kBob), "/"))
      << "a listing shows every child";
  auto view = gate_->ViewOf(pellix::Context::Background(), r, kDrive, tvorm::ToString(kBob));
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_FALSE(*view) << "a walk prunes nothing";
  auto hidden = gate_->AttributesHidden(pellix::Context::Background(), r, kDrive, tvorm::ToString(kBob), {"secret"});
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_TRUE(hidden->empty());
  EXPECT_EQ(r.caller_resolutions, 0);
  EXPECT_EQ(smb_->sessions.load(), sessions) << "no descriptor read";
}

TEST_F(GateTest, AnUnknownCallerIsRefused) {
  auto st = Check(*tvorm::ParseUuid("77777777-7777-4777-8777-777777777777"), "/docs", kGateRead);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsErrCode(st.error(), kNotFound));
}

TEST_F(GateTest, AListingShowsOnlyTheChildrenTheCallerMayReadWithOneSession) {
  GateRequest r;
  auto visible = gate_->ReadableChildren(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/");
  ASSERT_TRUE(visible);
  const int sessions = smb_->sessions.load();
  std::vector<std::string> shown;
  for (const char* name : {"docs", "secret", "team", "gone"}) {
    if (visible(name)) shown.emplace_back(name);
  }
  EXPECT_THAT(shown, ElementsAre("docs", "team"));
  EXPECT_EQ(smb_->sessions.load(), sessions + 1);
  EXPECT_EQ(r.caller_resolutions, 1);
  // In a folder: the names are joined beneath it.
  auto in_docs = gate_->ReadableChildren(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/docs");
  ASSERT_TRUE(in_docs);
  EXPECT_TRUE(in_docs("a.txt"));
  EXPECT_EQ(r.caller_resolutions, 1);

  // A manager and a drive still on roles see everything: no filter at all.
  GateRequest m;
  EXPECT_FALSE(gate_->ReadableChildren(pellix::Context::Background(), m, kDrive, tvorm::ToString(kCarol), "/"));
  store_->drives[kDrive].acl_type = "rbac";
  GateRequest rbac;
  EXPECT_FALSE(gate_->ReadableChildren(pellix::Context::Background(), rbac, kDrive, tvorm::ToString(kAnn), "/"));
}

// Which shown items hide their size and times: those the caller may read without the
// read-attributes right, and those whose descriptor cannot be read. A page asks once:
// one session for all its items, the caller resolved once with the listing's filter.
TEST_F(GateTest, ItemsReadableWithoutReadAttributesHideThem) {
  // Read data, read control and synchronize, but not read-attributes.
  smb_->sds["/docs/bare.txt"] = DACLOnly({Allow(0x00120001, kAnnSID)});
  // Everything but read-attributes.
  smb_->sds["/docs/most.txt"] = DACLOnly({Allow(0x001F017F, kAnnSID)});
  // Read-attributes alone.
  smb_->sds["/docs/attrs.txt"] = DACLOnly({Allow(0x00000080, kAnnSID)});
  struct Case {
    const char* path;
    bool hidden;
  };
  const Case cases[] = {
      {"docs/a.txt", false},       // the editor's rights hold read-attributes
      {"docs/bare.txt", true},     // readable, attributes not
      {"docs/most.txt", true},     // every other right does not stand in for it
      {"docs/attrs.txt", false},   // read-attributes is all it takes
      {"docs/missing", true},      // no descriptor, no attributes
      {"/docs/bare.txt", true},    // a leading slash names the same item
      {"team", false},             // through the group
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) paths.emplace_back(c.path);
  GateRequest r;
  auto visible = gate_->ReadableChildren(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/docs");
  ASSERT_TRUE(visible);
  EXPECT_TRUE(visible("bare.txt")) << "listed, though its attributes are hidden";
  const int sessions = smb_->sessions.load();
  auto hidden = gate_->AttributesHidden(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), paths);
  ASSERT_TRUE(hidden) << hidden.error().message();
  ASSERT_EQ(hidden->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ((*hidden)[i], cases[i].hidden) << cases[i].path;
  EXPECT_LE(smb_->sessions.load(), sessions + 1) << "one session for the page";
  EXPECT_EQ(r.caller_resolutions, 1);
}

// A listing's page asks for the items its filter just judged: the attribute flags and the
// views take what the filter read, and only children of the listed folder it showed.
TEST_F(GateTest, APageReusesWhatItsListingFilterRead) {
  GateRequest r;
  auto visible = gate_->ReadableChildren(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/docs");
  ASSERT_TRUE(visible);
  EXPECT_TRUE(visible("a.txt"));
  EXPECT_FALSE(visible("hidden.txt"));
  EXPECT_TRUE(visible("sealed"));
  auto known = Gate::Known(r, kDrive);
  ASSERT_TRUE(known);
  struct Case {
    const char* path;
    bool known;
  };
  const Case cases[] = {
      {"docs/a.txt", true},       {"/docs/hidden.txt", false},      // shown; hidden: on no page
      {"docs/sealed", true},      {"docs/sealed/inner.txt", false},  // below a child: not met
      {"docs/never.txt", false},  {"team", false},                   // not asked by the filter
      {"docsx/a.txt", false},     {"docs", false},                   // other folders
  };
  for (const auto& c : cases) EXPECT_EQ(known(c.path) != nullptr, c.known) << c.path;
  EXPECT_FALSE(Gate::Known(r, kStaff)) << "another drive";
  EXPECT_FALSE(Gate::Known(GateRequest{}, kDrive)) << "nothing listed";

  // The views and flags are those of a page read afresh.
  const std::vector<std::string> paths = {"docs/a.txt", "docs/sealed", "docs/never.txt"};
  auto with = svc_->GetFilesACL(pellix::Context::Background(), kDrive, paths, tvorm::ToString(kAnn), false, known);
  auto fresh = svc_->GetFilesACL(pellix::Context::Background(), kDrive, paths, tvorm::ToString(kAnn), false);
  ASSERT_TRUE(with && fresh);
  ASSERT_EQ(with->size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ((*with)[i]->effective, (*fresh)[i]->effective) << paths[i];
    EXPECT_EQ((*with)[i]->aces.size(), (*fresh)[i]->aces.size()) << paths[i];
  }
  auto hidden = gate_->AttributesHidden(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), paths);
  GateRequest other;
  auto hidden_fresh = gate_->AttributesHidden(pellix::Context::Background(), other, kDrive, tvorm::ToString(kAnn), paths);
  ASSERT_TRUE(hidden && hidden_fresh);
  EXPECT_EQ(*hidden, *hidden_fresh);
}

// A listing of a large folder keeps what its filter read for a bounded number of shown
// children; the page's items past that are read again, from the descriptor cache.
TEST_F(GateTest, AListingKeepsWhatItsFilterReadForBoundedlyManyShownChildren) {
  const std::size_t shown = GateRequest::Listed::kMaxItems + 100;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < shown; ++i) {
    names.push_back("f" + std::to_string(i));
    smb_->sds["/big/" + names.back()] = DACLOnly({Allow(0x001301BF, kAnnSID)});
  }
  for (int i = 0; i < 50; ++i) {
    names.push_back("h" + std::to_string(i));
    smb_->sds["/big/" + names.back()] = DACLOnly({Allow(0x001F01FF, kBobSID)});
  }
  GateRequest r;
  auto visible = gate_->ReadableChildren(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), "/big");
  ASSERT_TRUE(visible);
  const int before = smb_->gets.load();
  std::size_t seen = 0;
  for (const auto& n : names) seen += visible(n) ? 1 : 0;
  EXPECT_EQ(seen, shown);
  EXPECT_EQ(smb_->gets.load() - before, static_cast<int>(names.size())) << "each child read once";
  ASSERT_TRUE(r.listed);
  EXPECT_EQ(r.listed->items.size(), GateRequest::Listed::kMaxItems);
  auto known = Gate::Known(r, kDrive);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known("big/f0"));
  EXPECT_FALSE(known("big/h0")) << "hidden children are not kept";

  // A page from the start and one from the end: right answers, and no child read again
  // over SMB.
  for (const std::vector<std::string>& page :
       {std::vector<std::string>{"big/f0", "big/f1", "big/f2"},
        std::vector<std::string>{"big/f" + std::to_string(shown - 2), "big/f" + std::to_string(shown - 1)}}) {
    const int asked = smb_->gets.load();
    auto hidden = gate_->AttributesHidden(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn), page);
    ASSERT_TRUE(hidden) << hidden.error().message();
    EXPECT_EQ(*hidden, std::vector<bool>(page.size(), false)) << page[0];
    auto views = svc_->GetFilesACL(pellix::Context::Background(), kDrive, page, tvorm::ToString(kAnn), false, known);
    ASSERT_TRUE(views) << views.error().message();
    ASSERT_EQ(views->size(), page.size());
    for (const auto& v : *views) EXPECT_TRUE(v->effective.Has(ntacl::kReadData)) << page[0];
    EXPECT_EQ(smb_->gets.load(), asked) << page[0];
  }
}

// Managers and drives on roles hide nothing (no flags at all, no descriptor read); a
// caller that cannot be resolved is a failure the route answers for.
TEST_F(GateTest, AttributesHiddenOnlyWhereTheCallersMasksDecide) {
  smb_->sds["/docs/bare.txt"] = DACLOnly({Allow(0x00120001, kAnnSID)});
  const std::vector<std::string> paths = {"docs/bare.txt", "secret"};
  const int before = smb_->sessions.load();
  GateRequest manager;
  auto m = gate_->AttributesHidden(pellix::Context::Background(), manager, kDrive, tvorm::ToString(kCarol), paths);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->empty());

  GateRequest unknown;
  EXPECT_FALSE(gate_->AttributesHidden(pellix::Context::Background(), unknown, kDrive,
                                       "77777777-7777-4777-8777-777777777777", paths));

  store_->drives[kDrive].acl_type = "rbac";
  GateRequest rbac;
  auto roles = gate_->AttributesHidden(pellix::Context::Background(), rbac, kDrive, tvorm::ToString(kAnn), paths);
  ASSERT_TRUE(roles) << roles.error().message();
  EXPECT_TRUE(roles->empty());
  EXPECT_EQ(smb_->sessions.load(), before);
}

// The drive's tree on disk, as the fakes' descriptors describe it, for archive walks.
class GateWalkTest : public GateTest {
 protected:
  void SetUp() override {
    GateTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("acl-walk-" + tvorm::ToString(tvorm::NewUuid()));
    for (const char* d : {"docs/sealed", "secret", "team"}) std::filesystem::create_directories(dir_ / d);
    for (const char* f : {"docs/a.txt", "docs/hidden.txt", "docs/sealed/inner.txt", "secret/x", "team/t.txt"}) {
      std::ofstream(dir_ / f) << f;
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The archive of the selection under the walk filters of `user`.
  std::vector<archive::Entry> Pack(const Uuid& user, std::vector<std::string> selected, std::string common = "/") {
    GateRequest r;
    auto view = gate_->ViewOf(pellix::Context::Background(), r, kDrive, tvorm::ToString(user));
    EXPECT_TRUE(view) << view.error().message();
    auto f = WalkFiltersOf(view ? *view : nullptr, !view);
    auto root = pellix::fileio::OpenRoot(dir_.string());
    EXPECT_TRUE(root);
    archive::Selection sel{.root = root->get(), .common_dir = std::move(common), .selected = std::move(selected),
                           .filter = f.filter, .traversable = f.traversable};
    std::string bytes;
    auto st = archive::Write(archive::Format::kTar, sel, [&](std::string_view b) {
      bytes.append(b);
      return pellix::Ok();
    });
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    return archive::Decode(bytes);
  }
  std::filesystem::path dir_;
};

TEST_F(GateWalkTest, AnArchiveLeavesOutWhatTheCallerMayNotReadOrTraverse) {
  const int sessions = smb_->sessions.load();
  // "secret" (unreadable) is left out whole, "docs/hidden.txt" (unreadable) too;
  // "docs/sealed" (readable, no traverse) keeps its own entry but is not entered;
  // "docs/a.txt" and "team" (through the group) stay.
  EXPECT_THAT(Pack(kAnn, {"/"}),
              UnorderedElementsAre(archive::Entry{"docs/", "/"}, archive::Entry{"docs/sealed/", "/"},
                                   archive::Entry{"team/", "/"}, archive::Entry{"docs/a.txt", "docs/a.txt"},
                                   archive::Entry{"team/t.txt", "team/t.txt"}));
  EXPECT_EQ(smb_->sessions.load(), sessions + 1) << "the three reads of the tree share one session";

  // A manager, and a drive still on roles, get no filters: everything is packed.
  GateRequest m;
  auto manager = gate_->ViewOf(pellix::Context::Background(), m, kDrive, tvorm::ToString(kCarol));
  ASSERT_TRUE(manager);
  EXPECT_FALSE(*manager);
  EXPECT_FALSE(WalkFiltersOf(nullptr).filter);
  EXPECT_EQ(Pack(kCarol, {"/docs"}).size(), 5u);  // docs/, docs/sealed/ and the three files
  store_->drives[kDrive].acl_type = "rbac";
  const int before = smb_->sessions.load();
  EXPECT_EQ(Pack(kAnn, {"/docs"}).size(), 5u);
  EXPECT_EQ(smb_->sessions.load(), before) << "a drive on roles reads no descriptor";
}

TEST_F(GateWalkTest, ACallerThatCannotBeResolvedGetsNothing) {
  GateRequest r;
  auto view = gate_->ViewOf(pellix::Context::Background(), r, kDrive, "77777777-7777-4777-8777-777777777777");
  ASSERT_FALSE(view);
  auto f = WalkFiltersOf(nullptr, true);
  EXPECT_FALSE(f.traversable("/"));
  EXPECT_TRUE(f.filter("/", {"docs"})->empty());
  EXPECT_FALSE(f.selectable("/docs/a.txt"));
}

TEST_F(GateWalkTest, AViewShowsItemsBelowTraversableFoldersAndReadsFoldersOnce) {
  GateRequest r;
  auto view = gate_->ViewOf(pellix::Context::Background(), r, kDrive, tvorm::ToString(kAnn));
  ASSERT_TRUE(view);
  ASSERT_TRUE(*view);
  const int sessions = smb_->sessions.load();
  auto& v = **view;
  EXPECT_TRUE(v.Allows("docs/a.txt", kGateRead));
  EXPECT_FALSE(v.Allows("docs/hidden.txt", kGateRead)) << "unreadable";
  EXPECT_FALSE(v.Allows("docs/sealed/inner.txt", kGateRead)) << "below a folder without traverse";
  EXPECT_FALSE(v.Allows("secret/x", kGateRead)) << "below an unreadable, untraversable folder";
  EXPECT_TRUE(v.Allows("team/t.txt", kGateRead)) << "through the group";
  EXPECT_FALSE(v.Allows("docs/gone.txt", kGateRead)) << "no descriptor: nothing readable";
  EXPECT_THAT(v.Readable("/docs", {"a.txt", "hidden.txt", "sealed"}), UnorderedElementsAre("a.txt", "sealed"));
  // The mask of an item reached through traversable folders is its own; below a folder
  // without traverse nothing is reached, whatever the item grants.
  struct Case {
    const char* path;
    std::uint32_t want;
  };
  for (const auto& c : {Case{"/docs/a.txt", 0x001301BF}, Case{"docs/sealed", 0x00120089}, Case{"docs/sealed/inner.txt", 0},
                        Case{"secret/x", 0}, Case{"", 0x001200A9}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(v.Reach(c.path), ntacl::AccessMask(c.want));
  }
  EXPECT_EQ(smb_->sessions.load(), sessions + 1);
  EXPECT_EQ(r.caller_resolutions, 1);
}

// An SMB server that, as a real one, reads nothing for a request whose context has ended.
class ContextSMB final : public fake::RecordingSMB {
 public:
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context& ctx, const Target& t) override {
    PX_TRY(ctx.Check());
    return RecordingSMB::Get(ctx, t);
  }
};

class GateWalkContextTest : public GateTest {
 protected:
  GateWalkContextTest() { smb_ = std::make_shared<ContextSMB>(); }
};

// A walk that outlives its request (a background archive) reads under its own context:
// the request's end does not turn every item unreadable.
TEST_F(GateWalkContextTest, AViewUnderItsOwnContextOutlivesTheRequest) {
  // The request's first: what it cannot read is not cached for the other.
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "under its own context" : "under the request's");
    auto [request, cancel] = pellix::WithCancel(pellix::Context::Background());
    const pellix::Context walk = pellix::Context::Background();
    GateRequest r;
    auto view = gate_->ViewOf(request, r, kDrive, tvorm::ToString(kAnn), own ? &walk : nullptr);
    ASSERT_TRUE(view);
    ASSERT_TRUE(*view);
    cancel();  // the request was answered
    EXPECT_EQ((*view)->Allows("docs/a.txt", kGateRead), own);
  }
}

// What a listing filter kept is found by name whatever order the filter met the children
// in and whatever order the page asks for them (by name, backwards, from the middle); a
// child met twice keeps its last read, and only children of the listed folder are found.
TEST(GateListed, FindsEachKeptChildInAnyOrder) {
  GateRequest::Listed l;
  l.folder = "docs";
  const std::vector<std::pair<std::string, std::uint32_t>> met = {
      {"b.txt", 1}, {"a.txt", 2}, {"c", 3}, {"B.txt", 4}, {"a.txt", 5}, {"a", 6}, {"ä.txt", 7}};
  for (const auto& [name, mask] : met) l.Add(name, CoreService::MaskRead{ntacl::AccessMask(mask), nullptr});
  const std::map<std::string, std::uint32_t> want = {{"docs/B.txt", 4}, {"docs/a", 6},     {"docs/a.txt", 5},
                                                     {"docs/b.txt", 1}, {"docs/c", 3},     {"docs/ä.txt", 7}};
  std::vector<std::string> by_name;
  for (const auto& [path, mask] : want) by_name.push_back(path);
  const std::vector<std::string> backwards(by_name.rbegin(), by_name.rend());
  const std::vector<std::string> from_middle = {"docs/b.txt", "docs/c", "docs/ä.txt", "/docs/a/", "docs/B.txt"};
  for (const auto& page : {by_name, backwards, from_middle}) {
    for (const auto& p : page) {
      const auto* got = l.Find(p);
      ASSERT_NE(got, nullptr) << p;
      std::string key(p);
      if (key.front() == '/') key.erase(0, 1);
      if (key.back() == '/') key.pop_back();
      EXPECT_EQ(got->mask.bits, want.at(key)) << p;
    }
  }
  EXPECT_EQ(l.items.size(), want.size()) << "a child met twice is kept once";
  for (const char* absent : {"docs/d", "docs/a.tx", "docs/c/inner", "docsx/a.txt", "a.txt", "docs", ""}) {
    EXPECT_EQ(l.Find(absent), nullptr) << absent;
  }
  // Children met after a look-up are found too, also once their names outgrew the room
  // the first ones had, and a child met again after a look-up keeps its last read.
  l.Add("0", CoreService::MaskRead{ntacl::AccessMask(8), nullptr});
  const auto* late = l.Find("docs/0");
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->mask.bits, 8u);
  for (int i = 0; i < 200; ++i) {
    l.Add("more-" + std::to_string(i), CoreService::MaskRead{ntacl::AccessMask(100 + i), nullptr});
  }
  l.Add("c", CoreService::MaskRead{ntacl::AccessMask(9), nullptr});
  for (int i = 0; i < 200; i += 37) {
    const auto* got = l.Find("docs/more-" + std::to_string(i));
    ASSERT_NE(got, nullptr) << i;
    EXPECT_EQ(got->mask.bits, 100u + i);
  }
  ASSERT_NE(l.Find("docs/c"), nullptr);
  EXPECT_EQ(l.Find("docs/c")->mask.bits, 9u);
  EXPECT_EQ(l.Find("docs/b.txt")->mask.bits, 1u);
  EXPECT_EQ(l.items.size(), want.size() + 1 + 200);
}

TEST(GateAncestors, RootFirst) {
  EXPECT_THAT(AncestorsOf("/a/b/c"), ElementsAre("", "a", "a/b"));
  EXPECT_THAT(AncestorsOf("a"), ElementsAre(""));
  EXPECT_TRUE(AncestorsOf("/").empty());
  EXPECT_TRUE(AncestorsOf("").empty());
}

}  // namespace
}  // namespace tavix::acl
