/*
 * Tests Evaluate against expected masks from three sources: a table worked out by hand, a second
 * implementation run on generated DACLs, and recorded results read from a file. One more test
 * covers the refusal of a zero user SID. FirstMatch, the second implementation, depends on entry
 * order while Evaluate does not, so the two are compared on lists that CanonicalDACL has arranged.
 * S, A, D and WithDACL build the inputs the tests share.
 */
#include "internal/acl/eval/eval.h"

#include <fstream>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace tavix::acl::eval {
namespace {

using ntacl::ACE;
using ntacl::SecurityDescriptor;
using ntacl::SID;
using pellix::testing::ErrorIs;

// The text must be a well-formed SID: the parse result is dereferenced without a check, so a
// typing error in a test constant does not show up as a failed expectation.
SID S(std::string_view text) { return *ntacl::ParseSID(text); }

const SID kUser = S("S-1-5-21-1-2-3-1001");
const SID kGroup = S("S-1-5-21-1-2-3-100000001");
const SID kEveryone = S("S-1-1-0");
const SID kOther = S("S-1-5-21-1-2-3-1002");

// Marks the DACL as present even when the list is empty, which is what separates "grants nothing"
// from the no-DACL case that grants everything. Owner and group stay at their defaults.
SecurityDescriptor WithDACL(std::vector<ACE> aces) {
  SecurityDescriptor sd;
  sd.revision = 1;
  sd.control = ntacl::kSelfRelative | ntacl::kDACLPresent;
  sd.dacl.revision = 2;
  sd.dacl.aces = std::move(aces);
  return sd;
}

// With flags left at 0 the entry is explicit. The cases below pass 0x10 to make it inherited and
// set bit 0x08 to make it inherit-only.
ACE A(const SID& sid, std::uint32_t mask, std::uint8_t flags = 0) { return ACE{ntacl::kAccessAllowed, flags, mask, sid}; }
ACE D(const SID& sid, std::uint32_t mask, std::uint8_t flags = 0) { return ACE{ntacl::kAccessDenied, flags, mask, sid}; }

TEST(ACLEvaluate, Rules) {
  const Principal user{kUser, {kGroup}, false};
  struct Case {
    std::string name;
    SecurityDescriptor sd;
    Principal who;
    std::uint32_t want;
  };
  // The control word leaves out kDACLPresent while the list still holds a full deny. The expected
  // full mask therefore proves that the control bit decides, not whether entries exist.
  SecurityDescriptor no_dacl;
  no_dacl.control = ntacl::kSelfRelative;
  no_dacl.dacl.aces = {D(kUser, 0x1F01FF)};  // not present: ignored
  // The expected masks follow from clearing bits: 0x1F01FF without 0x2 is 0x1F01FD, 0x1301BF
  // without 0x10000 is 0x1201BF, and 0x1200A9 without 0x1 is 0x1200A8.
  const std::vector<Case> cases{
      {"no DACL grants everything", no_dacl, user, 0x1F01FF},
      {"an empty DACL grants nothing", WithDACL({}), user, 0},
      {"administrators get full access", WithDACL({D(kUser, 0x1F01FF)}), Principal{kUser, {}, true}, 0x1F01FF},
      {"explicit deny beats explicit allow", WithDACL({A(kUser, 0x1F01FF), D(kUser, 0x2)}), user, 0x1F01FD},
      {"explicit deny beats allow in any order", WithDACL({D(kUser, 0x2), A(kUser, 0x1F01FF)}), user, 0x1F01FD},
      {"explicit allow beats inherited deny", WithDACL({A(kUser, 0x1301BF), D(kUser, 0x10000, 0x10)}), user, 0x1301BF},
      {"inherited deny beats inherited allow", WithDACL({A(kUser, 0x1301BF, 0x10), D(kUser, 0x10000, 0x10)}), user, 0x1201BF},
      {"explicit deny beats inherited allow", WithDACL({A(kGroup, 0x1200A9, 0x10), D(kUser, 0x1, 0)}), user, 0x1200A8},
      {"inherit-only entries are skipped", WithDACL({A(kUser, 0x1F01FF, 0x0B), A(kUser, 0x1, 0x03)}), user, 0x1},
      {"inherit-only denies are skipped too", WithDACL({A(kUser, 0x3), D(kUser, 0x3, 0x09)}), user, 0x3},
      {"group entries count", WithDACL({A(kGroup, 0x1200A9)}), user, 0x1200A9},
      {"other principals do not", WithDACL({A(kOther, 0x1F01FF)}), user, 0},
      {"Everyone counts only when listed", WithDACL({A(kEveryone, 0x1200A9)}), user, 0},
      {"Everyone listed", WithDACL({A(kEveryone, 0x1200A9)}), Principal{kUser, {kEveryone}, false}, 0x1200A9},
      {"other entry types are ignored", WithDACL({ACE{5, 0, 0x1F01FF, kUser}, ACE{2, 0, 0x1, kUser}}), user, 0},
      {"unnamed bits pass through", WithDACL({A(kUser, 0x10000001)}), user, 0x10000001},
      {"the owner gets nothing of its own",
       [] {
         // The user owns the item and the DACL is empty, so a right implied by ownership would
         // show up as a mask other than 0.
         auto sd = WithDACL({});
         sd.owner = kUser;
         return sd;
       }(),
       user, 0},
  };
  for (const auto& c : cases) {
    auto got = Evaluate(c.sd, c.who);
    // A failed call ends the test here, because reading got->bits needs a value. A wrong mask is
    // only recorded, so the remaining cases still run.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->bits, c.want) << c.name << ": got " << std::hex << got->bits;
  }
}

TEST(ACLEvaluate, AZeroUserSIDIsRefusedEvenForAdministrators) {
  // The valid group and the administrator flag show that neither one makes up for a missing user
  // SID.
  EXPECT_THAT(Evaluate(WithDACL({}), Principal{SID{}, {kGroup}, true}), ErrorIs(kUnknownPrincipal));
  auto got = Evaluate(WithDACL({}), Principal{SID{}, {}, false});
  ASSERT_FALSE(got);
  // Pins the whole text: the sentinel's message followed by the detail that says what was wrong
  // with the principal.
  EXPECT_EQ(got.error().message(), "acl/eval: unknown principal: principal user SID is zero");
  EXPECT_TRUE((Principal{SID{}, {}, true}).IsEmpty());
  EXPECT_FALSE((Principal{SID{}, {kGroup}, false}).IsEmpty());
}

// The access check of MS-DTYP over an ordered DACL: each bit is decided by the first
// entry that applies to the principal and holds it.
std::uint32_t FirstMatch(const std::vector<ACE>& aces, const Principal& p) {
  // A bit in decided is settled and later entries cannot change it. Deny 0x2 followed by allow 0x6
  // grants 0x4; in the opposite order the result is 0x6, so the function suits ordered lists only.
  // It does not look at is_admin.
  std::uint32_t granted = 0, decided = 0;
  for (const auto& ace : aces) {
    if ((ace.flags.bits & ntacl::kInheritOnly) != 0) continue;
    bool match = ace.sid == p.user_sid;
    for (const auto& g : p.group_sids) match = match || ace.sid == g;
    if (!match) continue;
    const std::uint32_t fresh = ace.mask.bits & ~decided;
    if (ace.type == ntacl::kAccessAllowed) granted |= fresh;
    // A deny settles its bits without granting them. Entry types other than allow and deny settle
    // nothing, so later entries can still decide those bits.
    if (ace.type == ntacl::kAccessAllowed || ace.type == ntacl::kAccessDenied) decided |= fresh;
  }
  return granted;
}

// Canonical DACLs made from a fixed seed: on them the ordered check and Evaluate agree.
TEST(ACLEvaluate, AgreesWithTheOrderedAccessCheckOnCanonicalDACLs) {
  // The standard fixes the output of mt19937, and plain remainders are used instead of library
  // distributions, whose results differ between implementations. A reported case number thus means
  // the same list on each run.
  std::mt19937 rng(20261219);
  const std::vector<SID> sids{kUser, kGroup, kEveryone, kOther, S("S-1-5-32-544")};
  const std::vector<std::uint32_t> masks{0x1F01FF, 0x1301BF, 0x1200A9, 0x1, 0x2, 0x10000, 0x40000, 0x100000, 0x6};
  // Bit 0x10 makes an entry inherited; 0x0B and 0x19 also carry the inherit-only bit, so some
  // entries must be skipped by both implementations.
  const std::vector<std::uint8_t> flags{0x00, 0x03, 0x10, 0x13, 0x0B, 0x19, 0x01, 0x02};
  const std::vector<Principal> who{{kUser, {kGroup, kEveryone}, false}, {kUser, {}, false}, {kOther, {kEveryone}, false}};
  for (int n = 0; n < 300; ++n) {
    std::vector<ACE> aces;
    // Gives 0 to 11 entries, so empty lists are covered too.
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      aces.push_back(ACE{static_cast<std::uint8_t>(rng() % 2), flags[rng() % flags.size()], masks[rng() % masks.size()],
                         sids[rng() % sids.size()]});
    }
    const auto canonical = ntacl::CanonicalDACL(aces);
    for (const auto& p : who) {
      auto got = Evaluate(WithDACL(canonical), p);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->bits, FirstMatch(canonical, p)) << "case " << n;
      // The order of the entries does not change the result.
      auto unordered = Evaluate(WithDACL(aces), p);
      ASSERT_TRUE(unordered);
      EXPECT_EQ(unordered->bits, got->bits) << "case " << n;
    }
  }
}

// Canonical DACLs with the masks Samba's access check grants (testdata/masks.txt of the
// descriptor package, made by its make_oracles.py).
TEST(ACLEvaluate, GrantsWhatSambasAccessCheckGrantsOnCanonicalDACLs) {
  std::ifstream in(std::string(TAVIX_NTACL_TESTDATA) + "/masks.txt");
  ASSERT_TRUE(in);
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // A line reads "descriptor in hex | SIDs | mask in hex". With a single separator, or with
    // none, both searches return the same position and the assertion below stops the test.
    const auto bar1 = line.find(" | "), bar2 = line.rfind(" | ");
    ASSERT_NE(bar1, bar2) << line;
    const std::string hex = line.substr(0, bar1), sids = line.substr(bar1 + 3, bar2 - bar1 - 3);
    const std::uint32_t want = static_cast<std::uint32_t>(std::stoul(line.substr(bar2 + 3), nullptr, 16));
    ntacl::Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    auto sd = ntacl::DecodeSD(bytes);
    ASSERT_TRUE(sd) << line;
    Principal p;
    // The first SID of the comma-separated list becomes the user and the rest become groups:
    // "X,Y,Z" gives user X with groups Y and Z. A zero user_sid marks that the user has not been
    // read yet.
    for (std::size_t start = 0; start <= sids.size();) {
      const auto comma = sids.find(',', start);
      const auto sid = S(sids.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (p.user_sid.IsZero()) {
        p.user_sid = sid;
      } else {
        p.group_sids.push_back(sid);
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    auto got = Evaluate(*sd, p);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bits, want) << "case " << cases << ": " << sids;
    ++cases;
  }
  // Without this check a file holding nothing but comments would pass with no comparison made.
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace tavix::acl::eval
