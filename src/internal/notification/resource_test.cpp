/*
 * Checks who gets a resource event and with what body, by running BuildEvents on a
 * ResourceNotifier made over fake dependencies. Notifier turns a table of masks by user and path
 * into the views that judge the item, Folder supplies the item that is sent, and ChildNames and
 * Masked read the resulting bodies. The tests go from places the ACLs do not judge, through failed
 * judgements, to recipients who are dropped or grouped by verdict, then to the cap on children and
 * the naming of mask bits. Each test builds its own notifier, so they share constants and helpers
 * but no state.
 */
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/acl/gate.h"
#include "internal/notification/notificationtest/quiet_deps.h"
#include "internal/notification/resource.h"
#include "internal/tvpath/drivepath.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;

// The same text serves as key in Masks and as the value expected from To(). Sorted as strings the
// order is ann, dan, cid, bob, so a result that came out sorted can be told from one in the order
// of the recipients.
const std::string kAnn = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a";
const std::string kBob = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
const std::string kCid = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
const std::string kDan = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
// Fourteen bits are set, nine in 0x1FF and five in 0x1F0000, but the tests expect 13 named rights
// from it. A count of the bits is therefore not the count of names.
constexpr std::uint32_t kFull = 0x1F01FF;
constexpr std::uint32_t kReadNoAttrs = 0x1 | 0x20;  // list and traverse, no attributes

// Both times lie 18250 days after model::Time{} and the callers pass sizes above zero, so an entry
// that was not masked cannot pass for a masked one in Masked.
model::Item Entry(std::string name, std::int64_t size) {
  model::Item i;
  i.name = name;
  i.path = "/shared/Team/docs/" + name;
  i.size = size;
  i.modify_time = model::Time{} + std::chrono::hours(24 * 365 * 50);
  i.birth_time = i.modify_time;
  return i;
}

model::Resource Folder() {
  model::Resource r;
  r.item = Entry("docs", 4096);
  r.item.is_dir = true;
  // Entry has just set "/shared/Team/docs/docs", as it puts every name under docs, so the folder's
  // own path has to be set again.
  r.item.path = "/shared/Team/docs";
  r.items = model::Items{Entry("a.txt", 10), Entry("secret.txt", 20)};
  r.num_files = 2;
  return r;
}

// Masks by user and in-drive path; unknown paths give 0.
using Masks = std::map<std::string, std::map<std::string, std::uint32_t>>;

// `opened` counts the events whose judgement was opened (the drive's mode read).
ResourceNotifier Notifier(Masks masks, bool drive_known = true, std::set<std::string> failing = {},
                          std::shared_ptr<int> opened = nullptr) {
  ResourceDeps d;
  d.drive_id = [drive_known](const std::string&) -> pellix::Result<model::Uuid> {
    if (!drive_known) return pellix::Fail(pellix::Error("no such drive"));
    // A fresh id on each call does no harm, because views_of below ignores the id it is given.
    return tvorm::NewUuid();
  };
  d.views_of = [masks = std::move(masks), failing = std::move(failing), opened](const pellix::Context&,
                                                                              const model::Uuid&) -> ViewOfUser {
    if (opened) ++*opened;
    // The inner function takes copies of both tables, so it stays valid after the outer call has
    // returned.
    return [masks, failing](const std::string& user) -> pellix::Result<std::shared_ptr<acl::DriveView>> {
    // Three outcomes are kept apart: an error for a failing user, a null view for a user without a
    // table, and a real view otherwise. The error wins if a user is in both tables. A user listed
    // with an empty table still gets a view, one that answers 0 for every path.
    if (failing.contains(user)) return pellix::Fail(pellix::Error("caller not resolved"));
    auto it = masks.find(user);
    if (it == masks.end()) return std::shared_ptr<acl::DriveView>();  // roles decide
    auto m = it->second;
    return std::make_shared<acl::DriveView>([m](std::string_view p) -> acl::ntacl::AccessMask {
      auto f = m.find(std::string(p));
      return f == m.end() ? 0u : f->second;
    });
    };
  };
  return ResourceNotifier(notificationtest::Quiet(std::move(d)));
}

// The path is given as "/docs" here, while the masks name the same place "docs", with "" for the
// drive's root.
tvpath::DriveFilePath TeamDocs() { return tvpath::NewSharedDrivePath("p1", "Team")->GetDataPath("/docs"); }

const json::object& Item(const event::Event& e) { return e.Body().as_object(); }
std::vector<std::string> ChildNames(const event::Event& e) {
  std::vector<std::string> out;
  for (const auto& c : e.Body().at("items").as_array()) out.emplace_back(c.at("name").as_string());
  return out;
}
// The name is left out of the check because masked children keep theirs: a.txt is both named and
// masked in EachVerdictGroupGetsItsOwnBody.
bool Masked(const json::value& item) {
  return item.at("size") == 0 && item.at("modifyTime") == "1970-01-01T00:00:00Z" &&
         item.at("birthTime") == "1970-01-01T00:00:00Z";
}

TEST(ResourceEvents, ItemsOutsideACLManagedDataGoOutWhole) {
  struct Case {
    std::string what;
    tvpath::DriveFilePath path;
  };
  const std::vector<Case> cases = {
      {"a personal drive", tvpath::NewPersonalDrivePath("p1", "ann")->GetDataPath("/docs")},
      {"a shared drive's trash", tvpath::NewSharedDrivePath("p1", "Team")->GetTrashPath("/docs")},
  };
  // Even a recipient the ACLs would deny everything: these places are not judged by them.
  auto n = Notifier({{kAnn, {}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto events = n.BuildEvents("RESOURCE_CREATED", c.path, {kAnn, kBob}, Folder(), "");
    // ASSERT rather than EXPECT, since the next lines index events[0] and must not run on an empty
    // vector.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].To(), (std::vector<std::string>{kAnn, kBob}));
    EXPECT_FALSE(Item(events[0]).contains("acl"));
    EXPECT_FALSE(Masked(events[0].Body()));
    EXPECT_EQ(ChildNames(events[0]), (std::vector<std::string>{"a.txt", "secret.txt"}));
  }
}

TEST(ResourceEvents, WhereRolesDecideEveryoneSharesTheWholeItem) {
  // No view for anyone: the drive is not ACL-managed, a migration runs, or managers.
  auto events = Notifier({}).BuildEvents("RESOURCE_UPDATED", TeamDocs(), {kAnn, kBob}, Folder(), "/shared/Team/old");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].To(), (std::vector<std::string>{kAnn, kBob}));
  EXPECT_FALSE(Item(events[0]).contains("acl"));
  EXPECT_EQ(Item(events[0]).at("oldPath"), "/shared/Team/old");
}

TEST(ResourceEvents, WithoutAJudgementTheItemIsMaskedWithoutACL) {
  struct Case {
    std::string what;
    bool drive_known;
    std::set<std::string> failing;
  };
  for (const auto& c : std::vector<Case>{{"the drive's id cannot be found", false, {}},
                                         {"the recipients cannot be resolved", true, {kAnn, kBob}}}) {
    SCOPED_TRACE(c.what);
    // Nobody is dropped for want of a verdict: both recipients stay in one event, and it is the
    // sizes and times that are withheld.
    auto events = Notifier({}, c.drive_known, c.failing).BuildEvents("RESOURCE_CREATED", TeamDocs(), {kAnn, kBob}, Folder(), "");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].To(), (std::vector<std::string>{kAnn, kBob}));
    EXPECT_FALSE(Item(events[0]).contains("acl"));
    EXPECT_TRUE(Masked(events[0].Body()));
    for (const auto& child : events[0].Body().at("items").as_array()) {
      EXPECT_TRUE(Masked(child));
      EXPECT_FALSE(child.as_object().contains("acl"));
    }
  }
}

TEST(ResourceEvents, ARecipientTheListingWouldNotShowTheItemGetsNothing) {
  // A folder made in "docs": who would see it listed there?
  const auto path = tvpath::NewSharedDrivePath("p1", "Team")->GetDataPath("/docs/new");
  const Masks masks = {
      // ann: everything.
      {kAnn, {{"", kFull}, {"docs", kFull}, {"docs/new", kFull}}},
      // bob: "docs" itself is denied him.
      {kBob, {{"", kFull}, {"docs", 0}, {"docs/new", kFull}}},
      // cid: may not pass through the drive's root to reach "docs".
      {kCid, {{"", 0x1}, {"docs", kFull}, {"docs/new", kFull}}},
      // dan: may list "docs" but not read the new folder.
      {kDan, {{"", kFull}, {"docs", kFull}, {"docs/new", 0x20}}},
  };
  // Each recipient who is refused differs from ann in one mask: bob has 0 on "docs", cid has 0x1
  // on the root (list without traverse), and dan has 0x20 on the new folder (traverse without
  // list). A check that skipped one of these levels would let that recipient through.
  auto events = Notifier(masks).BuildEvents("RESOURCE_CREATED", path, {kAnn, kBob, kCid, kDan}, Folder(), "");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].To(), std::vector<std::string>{kAnn});
  EXPECT_EQ(Item(events[0]).at("acl").at("effectivePermissions").as_object().size(), 13u);
  EXPECT_FALSE(Masked(events[0].Body()));
}

TEST(ResourceEvents, EachVerdictGroupGetsItsOwnBody) {
  const Masks masks = {
      {kAnn, {{"", kFull}, {"docs", kFull}, {"docs/a.txt", kFull}, {"docs/secret.txt", kFull}}},
      // bob and cid: may list docs, read a.txt without its attributes, and not see secret.txt.
      {kBob, {{"", kFull}, {"docs", kFull}, {"docs/a.txt", kReadNoAttrs}}},
      {kCid, {{"", kFull}, {"docs", kFull}, {"docs/a.txt", kReadNoAttrs}}},
  };
  auto opened = std::make_shared<int>(0);
  // bob comes first although his id sorts last, which shows that groups follow the recipients'
  // order. He and cid have equal masks and share an event. Their tables have no "docs/secret.txt",
  // so its mask is 0 and the child is left out of their body.
  auto events = Notifier(masks, true, {}, opened).BuildEvents("RESOURCE_CREATED", TeamDocs(), {kBob, kAnn, kCid},
                                                               Folder(), "");
  // One judgement per event, whatever the number of recipients.
  EXPECT_EQ(*opened, 1);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].To(), (std::vector<std::string>{kBob, kCid})) << "groups in the order of their first member";
  EXPECT_EQ(events[1].To(), std::vector<std::string>{kAnn});
  EXPECT_EQ(ChildNames(events[0]), std::vector<std::string>{"a.txt"});
  const auto& a = events[0].Body().at("items").as_array()[0];
  EXPECT_TRUE(Masked(a));
  EXPECT_EQ(a.at("acl").at("effectivePermissions"), (json::object{{"listReadData", true}, {"traverseExecute", true}}));
  EXPECT_EQ(ChildNames(events[1]), (std::vector<std::string>{"a.txt", "secret.txt"}));
  EXPECT_FALSE(Masked(events[1].Body().at("items").as_array()[0]));
  EXPECT_EQ(events[1].Body().at("items").as_array()[1].at("size"), 20);
}

TEST(ResourceEvents, AFolderPastTheListingCapGoesWithoutItsChildren) {
  auto r = Folder();
  // The two entries from Folder stay and copies of "x" fill the rest, which gives one child more
  // than the cap allows.
  r.items->resize(kListingCap + 1, Entry("x", 1));
  r.num_files = static_cast<std::int64_t>(kListingCap + 1);
  auto events = Notifier({}).BuildEvents("RESOURCE_CREATED", TeamDocs(), {kAnn}, r, "");
  ASSERT_EQ(events.size(), 1u);
  // The children become null, not an empty array, and numFiles keeps the real count, so a folder
  // that is too long does not look like an empty one.
  EXPECT_TRUE(Item(events[0]).at("items").is_null());
  EXPECT_EQ(Item(events[0]).at("numFiles"), static_cast<std::int64_t>(kListingCap + 1));
}

TEST(ResourceEvents, MaskBitsNameEachRightHeld) {
  EXPECT_EQ(ACLMaskBits(0).size(), 0u);
  EXPECT_EQ(ACLMaskBits(kFull).size(), 13u);
  // One bit comes from the low nine and one from the upper group. boost::json compares objects
  // without regard to the order of their members, so the order of the names is not tested.
  EXPECT_EQ(ACLMaskBits(0x80 | 0x10000), (json::object{{"readAttributes", true}, {"delete", true}}));
}

}  // namespace
}  // namespace tavix::notification
