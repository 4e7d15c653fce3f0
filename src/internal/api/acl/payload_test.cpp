/*
 * Feeds JSON rows through parsing and building against a CoreService wired from fakes, then
 * compares the result with literal entries or with the HTTP form of the refusal. The fixture holds
 * one drive with a user, a group and two root entries that belong to neither. Build is the path
 * its tests share, and the size and read-only checks run on what Build returned. The other tests
 * need no service: they check that the names of rights and flags that are read, shown and
 * documented agree and map to the same bits.
 */
#include "internal/api/acl/payload.h"

#include <gtest/gtest.h>

#include "pellix/http/router/answer.h"

#include <boost/json/parse.hpp>

#include "internal/acl/errors.h"
#include "internal/acl/fake_test.h"
#include "internal/api/acl/acl.h"

namespace tavix::api::acl {
namespace {

namespace core = tavix::acl;
namespace fake = tavix::acl::fake;
namespace json = boost::json;
using model::Uuid;

const Uuid kAnn = *tvorm::ParseUuid("11111111-1111-4111-8111-111111111111");
const Uuid kStaff = *tvorm::ParseUuid("33333333-3333-4333-8333-333333333333");
const Uuid kDrive = *tvorm::ParseUuid("44444444-4444-4444-8444-444444444444");
constexpr char kAnnSID[] = "S-1-5-21-100-200-300-1001";
constexpr char kAnnShadowSID[] = "S-1-5-21-100-200-300-1101";
// The last number of this SID, 100000007, is the rid SetUp registers for the group in both
// directions, so the two have to change together.
constexpr char kStaffSID[] = "S-1-5-21-100-200-300-100000007";
constexpr char kForeignSID[] = "S-1-5-21-9-9-9-500";
const std::string kShadowName = "qxshd-" + std::string(26, 'a');

// Ann (with her shadow account) and the group "staff" are drive principals; the drive's
// root holds an explicit entry of Everyone and one of a foreign account.
class Payload : public ::testing::Test {
 protected:
  // Ann is found by a chain of lookups: store_ pairs her id with the name ann, accounts_ gives ann
  // uid 2001, and mapper_ ties 2001 to kAnnSID. Her shadow account runs through kShadowName and
  // uid 3001 to kAnnShadowSID.
  void SetUp() override {
    fake::ManageDrive(*store_, kDrive, "Projects");
    store_->users = {{"ann", kAnn}};
    store_->rid_of_group[kStaff] = 100000007;
    store_->group_rids[100000007] = kStaff;
    accounts_->users = {{"ann", 2001}, {kShadowName, 3001}};
    mapper_->uid_to_sid = {{2001, *ntacl::ParseSID(kAnnSID)}, {3001, *ntacl::ParseSID(kAnnShadowSID)}};
    mapper_->sid_to_uid = {{kAnnSID, 2001}, {kAnnShadowSID, 3001}};
    ntacl::ACE everyone = fake::Allow(ntacl::kMaskRead, "S-1-1-0");
    // 0x03 is object inherit (0x01) with container inherit (0x02); a read-only row has to name
    // both flags to match this entry.
    everyone.flags = ntacl::ACEFlags(0x03);
    smb_->sds["/"] = core::DACLOnly({everyone, fake::Allow(ntacl::kMaskFull, kForeignSID)});
    auto c = fake::Wire(store_, smb_, mapper_, accounts_, std::make_shared<fake::Shares>(), std::make_shared<fake::Groups>());
    auto shadows = std::make_shared<fake::Shadows>();
    shadows->sids[kAnn] = *ntacl::ParseSID(kAnnShadowSID);
    // The shadows go in after Wire has returned c and before New takes c by move.
    c.shadows = shadows;
    auto s = core::CoreService::New(std::move(c));
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
  }
  // A parse refusal is handed on as it is, so a case need not say which of the two steps refused
  // it. The text itself has to be well-formed JSON: json::parse throws on a syntax error instead
  // of returning a refusal.
  pellix::Result<SDWrite> Build(std::string_view aces) {
    auto rows = ParseACEWrites(json::parse(aces));
    if (!rows) return pellix::Fail(rows.error());
    return BuildSDForWrite(pellix::Context::Background(), *svc_, *rows, pellix::logger::Discard());
  }

  std::shared_ptr<fake::Store> store_ = std::make_shared<fake::Store>();
  std::shared_ptr<fake::RecordingSMB> smb_ = std::make_shared<fake::RecordingSMB>();
  std::shared_ptr<fake::Mapper> mapper_ = std::make_shared<fake::Mapper>();
  std::shared_ptr<fake::Accounts> accounts_ = std::make_shared<fake::Accounts>();
  std::unique_ptr<core::CoreService> svc_;
};

// principal and mask are pasted in as JSON while type is put in quotes. extra follows the mask
// directly, so a non-empty extra has to start with its own comma.
std::string Row(std::string_view principal, std::string_view type, std::string_view mask, std::string_view extra = "") {
  return fmt::format(R"({{"principal": {}, "type": "{}", "mask": {}{}}})", principal, type, mask, extra);
}

// An entry reads sid:type:flags:mask, flags and mask in hex, such as S-1-1-0:0:0x3:0x1; for an
// allow entry of right 0x1 with both inherit flags. Entries keep their order, so comparing the
// strings also checks the order in which rows expand.
std::string Entries(const std::vector<ntacl::ACE>& aces) {
  std::string out;
  for (const auto& a : aces) out += fmt::format("{}:{}:{:#x}:{:#x};", a.sid.String(), a.type, a.flags.bits, a.mask.bits);
  return out;
}

TEST_F(Payload, RowsBecomeTheEntriesToWriteOrTheirRefusal) {
  const std::string ann = fmt::format(R"({{"kind": "user", "id": "{}"}})", tvorm::ToString(kAnn));
  const std::string staff = fmt::format(R"({{"kind": "group", "id": "{}"}})", tvorm::ToString(kStaff));
  const std::string read = R"({"listReadData": true})";
  const std::string oici = R"(, "flags": {"objectInherit": true, "containerInherit": true})";
  struct Case {
    std::string what;
    std::string aces;
    std::string entries;  // of the DACL, when it builds
    std::optional<HTTPErr> refusal;  // when it does not
    std::size_t read_only = 0, removals = 0, sids = 0;
  };
  // Type 0 is allow and 1 is deny. An allow mask gains synchronise, 0x100000: listReadData (0x1)
  // becomes 0x100001, and with traverseExecute (0x20) it becomes 0x100021, while the deny row
  // stays at 0x1. Ann's rows give the account's entry first and the shadow's second, also when she
  // is named by the account's SID, which then counts one in sids. An empty mask is refused for a
  // drive principal but accepted for a well-known SID, which is merely asserted.
  const std::vector<Case> cases{
      {"a user by kind and id: account and shadow, synchronise added", "[" + Row(ann, "allow", read, oici) + "]",
       fmt::format("{}:0:0x3:0x100001;{}:0:0x3:0x100001;", kAnnSID, kAnnShadowSID)},
      {"a deny row keeps its mask", "[" + Row(ann, "deny", read) + "]",
       fmt::format("{}:1:0x0:0x1;{}:1:0x0:0x1;", kAnnSID, kAnnShadowSID)},
      {"a group by kind and id", "[" + Row(staff, "allow", R"({"listReadData": true, "traverseExecute": true})") + "]",
       fmt::format("{}:0:0x0:0x100021;", kStaffSID)},
      {"a drive user named by SID", "[" + Row(fmt::format(R"({{"sid": "{}"}})", kAnnSID), "allow", read) + "]",
       fmt::format("{}:0:0x0:0x100001;{}:0:0x0:0x100001;", kAnnSID, kAnnShadowSID), {}, 0, 0, 1},
      {"a well-known SID asserted unchanged, with mask 0 allowed", "[" + Row(R"({"sid": "S-1-1-0"})", "allow", "{}") + "]",
       "", {}, 1},
      {"a foreign SID removed", "[" + Row(fmt::format(R"({{"sid": "{}"}})", kForeignSID), "allow", read, R"(, "remove": true)") + "]",
       "", {}, 0, 1},
      {"a row naming nobody is dropped", "[" + Row(R"({"kind": "user"})", "allow", read) + "]", ""},
      {"no right at all", "[" + Row(ann, "allow", "{}") + "]", "",
       HTTPErr{422, "ACL_INVALID_MASK", fmt::format("invalid ace for user \"{}\"", tvorm::ToString(kAnn))}},
      {"a kind that is neither user nor group", "[" + Row(fmt::format(R"({{"kind": "users", "id": "{}"}})", tvorm::ToString(kAnn)), "allow", read) + "]",
       "", HTTPErr{400, "ACL_BAD_REQUEST", "principal.kind must be user or group, got \"users\""}},
      {"a type that is neither allow nor deny", "[" + Row(ann, "grant", read) + "]", "",
       HTTPErr{400, "ACL_BAD_REQUEST", fmt::format("invalid ace for user \"{}\"", tvorm::ToString(kAnn))}},
      {"a managed row removed", "[" + Row(ann, "allow", read, R"(, "remove": true)") + "]", "",
       HTTPErr{400, "ACL_BAD_REQUEST", "remove is only valid on a sid-referenced (non-managed) row; managed rows are deleted by omission"}},
      {"a managed SID removed", "[" + Row(fmt::format(R"({{"sid": "{}"}})", kAnnSID), "allow", read, R"(, "remove": true)") + "]", "",
       HTTPErr{400, "ACL_BAD_REQUEST", fmt::format("permission entry for {} is Drive-managed; managed rows are deleted by omission", kAnnSID)}},
      {"a well-known SID removed", "[" + Row(R"({"sid": "S-1-1-0"})", "allow", read, R"(, "remove": true)") + "]", "",
       HTTPErr{400, "ACL_BAD_REQUEST", "permission entry for S-1-1-0 is read-only and cannot be removed from Drive"}},
      {"a shadow account by SID", "[" + Row(fmt::format(R"({{"sid": "{}"}})", kAnnShadowSID), "allow", read) + "]", "",
       HTTPErr{400, "ACL_BAD_REQUEST", fmt::format("principal.sid {} refers to a Drive-internal identity", kAnnShadowSID)}},
      {"a SID that does not parse", "[" + Row(R"({"sid": "S-x"})", "allow", read) + "]", "",
       HTTPErr{400, "ACL_BAD_REQUEST", "invalid principal.sid \"S-x\""}},
      {"a right of no name", "[" + Row(ann, "allow", R"({"everything": true})") + "]", "",
       HTTPErr{400, "ACL_BAD_REQUEST", "unknown right \"everything\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = Build(c.aces);
    if (c.refusal) {
      ASSERT_FALSE(w);
      // The answer's message opens with the refusal's own; a row's refusal goes on with
      // what was wrong with it.
      const HTTPErr got = ACLErrToHTTPErr(w.error());
      EXPECT_EQ(got.status, c.refusal->status);
      EXPECT_EQ(got.code, c.refusal->code);
      EXPECT_TRUE(got.message.starts_with(c.refusal->message)) << got.message;
      continue;
    }
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(Entries(w->sd.dacl.aces), c.entries);
    EXPECT_EQ(w->read_only.size(), c.read_only);
    EXPECT_EQ(w->removals.size(), c.removals);
    EXPECT_EQ(w->sids.size(), c.sids);
    // DACL present has to be set even when the rows give no entry: in Windows a descriptor without
    // a DACL lets everyone in, while one with an empty DACL grants nothing.
    EXPECT_TRUE(w->sd.control.Has(ntacl::SDControl(ntacl::kSelfRelative | ntacl::kDACLPresent)));
  }
}

TEST_F(Payload, RowsAndTheExpandedListAreBounded) {
  const std::string staff = fmt::format(
      R"({{"principal": {{"kind": "group", "id": "{}"}}, "type": "allow", "mask": {{"listReadData": true}}}})",
      tvorm::ToString(kStaff));
  auto list = [](const std::string& row, std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + row;
    return out + "]";
  };
  auto full = Build(list(staff, kMaxACERows));
  ASSERT_TRUE(full) << full.error().message();
  // Equal rows are not merged: 1,024 copies of the group's row give 1,024 entries, one per row
  // because the group has a single SID.
  EXPECT_EQ(full->sd.dacl.aces.size(), kMaxACERows);
  auto over = Build(list(staff, kMaxACERows + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(ACLErrToHTTPErr(over.error()), (HTTPErr{400, "ACL_BAD_REQUEST", "too many ACEs: 1025 (max 1024)"}));

  // 1,024 rows of a user expand to 2,048 entries of 36 bytes: past what one ACL can carry.
  const std::string ann = fmt::format(
      R"({{"principal": {{"kind": "user", "id": "{}"}}, "type": "allow", "mask": {{"listReadData": true}}}})",
      tvorm::ToString(kAnn));
  auto expanded = Build(list(ann, kMaxACERows));
  ASSERT_TRUE(expanded) << expanded.error().message();
  // Building passes because kMaxACERows counts rows, so the size needs this separate check: 2,048
  // times 36 is 73,728 bytes, and a 16-bit size ends at 65,535.
  auto st = CheckDACLSize(expanded->sd.dacl.aces, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(ACLErrToHTTPErr(st.error()).status, 400);
  EXPECT_EQ(ACLErrToHTTPErr(st.error()).code, "ACL_BAD_REQUEST");
  // The entries the write keeps count as well.
  std::vector<ntacl::ACE> half(expanded->sd.dacl.aces.begin(), expanded->sd.dacl.aces.begin() + 1000);
  // 1,000 entries take 36,000 bytes and fit; the same number again as kept entries makes 72,000,
  // which does not.
  EXPECT_TRUE(CheckDACLSize(half, {}));
  EXPECT_FALSE(CheckDACLSize(half, half));
}

TEST_F(Payload, ReadOnlyRowsMustMatchExplicitEntriesOnTheItem) {
  const core::Ref root{kDrive, "", false};
  struct Case {
    std::string what;
    std::string aces;
    std::string refusal;  // empty: passes
  };
  // The five rights in the first case are those SetUp stored for Everyone through kMaskRead.
  // Leaving rights out counts as a change, even though the row then asks for less. A row uses up
  // the entry it matches, so two equal rows need two equal entries on the item. Ann's SID is known
  // to the drive but has no entry on the root, and a row by SID cannot add one.
  const std::vector<Case> cases{
      {"Everyone's entry unchanged", R"([{"principal": {"sid": "S-1-1-0"}, "type": "allow",
        "mask": {"listReadData": true, "readExtendedAttributes": true, "traverseExecute": true, "readAttributes": true,
                 "readPermissions": true}, "flags": {"objectInherit": true, "containerInherit": true}}])", ""},
      {"Everyone's entry with another mask",
       R"([{"principal": {"sid": "S-1-1-0"}, "type": "allow", "mask": {"listReadData": true}, "flags": {"objectInherit": true, "containerInherit": true}}])",
       "permission entry for S-1-1-0 is read-only and cannot be modified from Drive"},
      {"Everyone's entry twice where it is once", R"([{"principal": {"sid": "S-1-1-0"}, "type": "allow",
        "mask": {"listReadData": true, "readExtendedAttributes": true, "traverseExecute": true, "readAttributes": true,
                 "readPermissions": true}, "flags": {"objectInherit": true, "containerInherit": true}},
        {"principal": {"sid": "S-1-1-0"}, "type": "allow",
        "mask": {"listReadData": true, "readExtendedAttributes": true, "traverseExecute": true, "readAttributes": true,
                 "readPermissions": true}, "flags": {"objectInherit": true, "containerInherit": true}}])",
       "permission entry for S-1-1-0 is read-only and cannot be modified from Drive"},
      {"a drive user by SID without an entry on the item",
       fmt::format(R"([{{"principal": {{"sid": "{}"}}, "type": "allow", "mask": {{"listReadData": true}}}}])", kAnnSID),
       fmt::format("no existing permission entry for {}; grant new principals by kind and id", kAnnSID)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = Build(c.aces);
    // Each of these rows has to build; the refusals come from the comparison with the item.
    ASSERT_TRUE(w) << w.error().message();
    auto st = VerifyReadOnlyRows(pellix::Context::Background(), *svc_, *w, root);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(ACLErrToHTTPErr(st.error()), (HTTPErr{400, "ACL_BAD_REQUEST", c.refusal}));
    }
  }
}

TEST(MaskBits, EveryNamedRightAndNoOther) {
  const json::object all = MaskBits(0xFFFFFFFF);
  // 0xF01FF has nine low bits (0x1FF) and four high ones (0xF0000), which makes the 13 names.
  // Synchronise, 0x100000, has none and is left out without an error, so 0x100001 shows as
  // listReadData alone.
  EXPECT_EQ(all.size(), 13u);
  EXPECT_FALSE(all.contains("synchronize"));
  EXPECT_EQ(MaskFromBits(all).value_or(0), 0xF01FFu);
  EXPECT_EQ(MaskBits(0x100001), (json::object{{"listReadData", true}}));
  EXPECT_TRUE(MaskBits(0x100000).empty());
}

// What the answers show of a mask and of flags reads back as the same bits, by the names
// the writes take: a right shown under another name would be lost on the next write.
TEST(ACLAnswers, MasksAndFlagsShowTheNamesTheWritesTake) {
  const auto write = ACEWriteSchema(true);
  const auto& props = write.at("properties").as_object();
  auto keys = [](const json::object& schema) {
    std::vector<std::string> out;
    // A Boost.JSON object iterates in insertion order, so the comparisons below hold the two lists
    // to the same order as well as the same names.
    for (const auto& [k, _] : schema.at("properties").as_object()) out.emplace_back(k);
    return out;
  };
  EXPECT_EQ(keys(pellix::http::router::AnswerSchemaOf<ACLMaskAnswer>()), keys(props.at("mask").as_object()));
  EXPECT_EQ(keys(pellix::http::router::AnswerSchemaOf<ACLFlagsAnswer>()), keys(props.at("flags").as_object()));
  // Shifting the top bit out leaves 0, which ends the loop after 32 rounds. Testing one bit at a
  // time catches two names swapped between showing and reading, which a full mask would hide.
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((bit & 0xF01FFu) == 0) continue;
    EXPECT_EQ(MaskFromBits(MaskBits(bit)).value_or(0), bit) << std::hex << bit;
  }
  for (std::uint8_t flag : {0x01, 0x02, 0x04, 0x08}) {
    EXPECT_EQ(FlagsFromJSON(FlagsToJSON(flag)).value_or(0), flag) << int(flag);
  }
  EXPECT_TRUE(FlagsToJSON(0x10).empty());
}

}  // namespace
}  // namespace tavix::api::acl

namespace tavix::api::acl {
namespace {

// The documented entry is the one the writes read: every right and flag the schema names
// is taken (and set), a row made of all of them parses, and no other right is documented.
TEST(ACEWriteSchema, NamesWhatTheWritesRead) {
  const auto schema = ACEWriteSchema(true);
  const auto& props = schema.at("properties").as_object();
  json::object mask, flags;
  for (const auto& [k, _] : props.at("mask").at("properties").as_object()) mask[k] = true;
  for (const auto& [k, _] : props.at("flags").at("properties").as_object()) flags[k] = true;
  auto m = MaskFromBits(mask);
  ASSERT_TRUE(m) << m.error().message();
  // Equal counts mean that each name sets a bit of its own; two names sharing a bit would give
  // fewer bits than names.
  EXPECT_EQ(__builtin_popcount(*m), static_cast<int>(mask.size()));
  auto f = FlagsFromJSON(flags);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f, 0x0F);
  // The id u is no UUID and still parses: this step reads the form of the row, and resolving the
  // principal is left to the later one.
  json::object row{{"principal", {{"kind", "user"}, {"id", "u"}, {"sid", ""}}}, {"type", "allow"}, {"mask", mask}, {"flags", flags},
                   {"remove", false}};
  auto rows = ParseACEWrites(json::array{row});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->front().type, "allow");
  // The route's own principal: no principal and no removal in the row.
  const auto own = ACEWriteSchema(false);
  EXPECT_FALSE(own.at("properties").as_object().contains("principal"));
  EXPECT_FALSE(own.at("properties").as_object().contains("remove"));
}

}  // namespace
}  // namespace tavix::api::acl
