// Checks of the LUN and host group options: good and bad values with their messages, the
// order of the checks, the one-group rule of host group updates and IQN lower-casing.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/options.h"

namespace tavix::iscsi {
namespace {

// "" means the check passes.
std::string Msg(const pellix::Status& st) { return st ? "" : st.error().message(); }

// The messages are spelled out in full here, so a change of wording in the checks fails these
// tests.
const char* const kLUNNameMsg = "LUN name must be 3-63 characters, alphanumeric + hyphens + underscores + dots only";
const char* const kHGNameMsg =
    "host group name must be 1-128 characters, alphanumeric + hyphens + underscores + dots only";
const char* const kIQNLenMsg = "target IQN length must be 1-223 characters";
const char* const kIQNFmtMsg = "targetIqn must be in format 'iqn.yyyy-mm.naming-authority:unique-name' and max 255 chars";
const char* const kInitIQNMsg = "hostInitiator IQN must be in format 'iqn.yyyy-mm.naming-authority:unique-name'";

// An IQN matching the pattern, n bytes long.
std::string IQNOfLength(std::size_t n) {
  // The prefix is 24 bytes long, so n must be at least 24. A smaller n would wrap the unsigned
  // subtraction below into a huge count. For n = 223 it appends 199 times 'x'.
  std::string s = "iqn.2005-03.org.example:";
  s.append(n - s.size(), 'x');
  return s;
}

// Runs each name through both checks, since they accept the same characters and differ only in
// length. The rows sit on both sides of the limits: 2 and 3, 63 and 64 for LUNs, 0 and 1, 128 and
// 129 for host groups.
TEST(ISCSINameChecks, Table) {
  struct Case {
    std::string name;
    bool lun_ok;
    bool hg_ok;
  };
  const std::vector<Case> cases = {
      {"a", false, true},
      {"ab", false, true},
      {"a.b", true, true},
      {"A_b-1", true, true},
      {std::string(63, 'x'), true, true},
      {std::string(64, 'x'), false, true},
      {std::string(128, 'x'), false, true},
      {std::string(129, 'x'), false, false},
      {"has blank", false, false},
      {"caf\xc3\xa9", false, false},
      {"", false, false},
      {"a/b", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Msg(ValidateLUNName(c.name)), c.lun_ok ? "" : kLUNNameMsg) << c.name;
    EXPECT_EQ(Msg(ValidateHostGroupName(c.name)), c.hg_ok ? "" : kHGNameMsg) << c.name;
  }
}

TEST(ISCSIIQNChecks, Table) {
  struct Case {
    std::string iqn;
    std::string target_msg;  // "" passes
    // Kept apart from the target message because the two checks word the same failure differently,
    // and because the length limit applies to targets only.
    std::string initiator_msg;
  };
  // The failing rows near the top each break one part of the pattern: no dot before the colon, a
  // one-digit month, no colon at all, a line feed, and another prefix. The generated rows at the
  // end sit on the target limit: 223 bytes pass and 224 fail.
  const std::vector<Case> cases = {
      {"iqn.2005-03.org.example:disk1", "", ""},
      {"IQN.2005-03.ORG.EXAMPLE:X", "", ""},
      {"iqn.2005-03.example:disk1", kIQNFmtMsg, kInitIQNMsg},
      {"iqn.2024-1.com.example:x", kIQNFmtMsg, kInitIQNMsg},
      {"iqn.2024-01.com.example", kIQNFmtMsg, kInitIQNMsg},
      {"iqn.2024-01.com.exa\nmple:x", kIQNFmtMsg, kInitIQNMsg},
      {"eui.02004567A425678D", kIQNFmtMsg, kInitIQNMsg},
      {"", kIQNLenMsg, kInitIQNMsg},
      // Fits the pattern, but would leave its folder of the kernel target or split into
      // more words of the target shell's command line.
      {"iqn.2025-01.com.example:t/../../../core", kIQNFmtMsg, kInitIQNMsg},
      {"iqn.2025-01.com.example:t enable", kIQNFmtMsg, kInitIQNMsg},
      {"iqn.2025-01.com.example:t\tx", kIQNFmtMsg, kInitIQNMsg},
      {"iqn.2025-01.com.example:'t'", kIQNFmtMsg, kInitIQNMsg},
      {"iqn.2025-01.com.example:t;x", kIQNFmtMsg, kInitIQNMsg},
      {"iqn.2025-01.com.example:t=x", kIQNFmtMsg, kInitIQNMsg},
      {"iqn.2025-01.com.ex\xc3\xa4mple:t", kIQNFmtMsg, kInitIQNMsg},
      {"iqn.1991-05.com.microsoft:win_host-01.corp.example", "", ""},
      {IQNOfLength(223), "", ""},
      {IQNOfLength(224), kIQNLenMsg, ""},
      {IQNOfLength(300), kIQNLenMsg, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Msg(ValidateTargetIQN(c.iqn)), c.target_msg) << c.iqn;
    EXPECT_EQ(Msg(ValidateHostInitiatorIQN(c.iqn)), c.initiator_msg) << c.iqn;
  }
}

// A value that passes every check, so that each case below has to spoil only the fields it is
// about.
CreateLunOptions GoodLun() {
  CreateLunOptions o;
  o.name = "lun1";
  o.storage_pool_id = "pool-1";
  o.quota_gb = 10;
  o.provision_type = "thin";
  return o;
}

// Cases that break several fields at once pin the order of the checks: "name first" also has an
// empty pool and a zero quota, yet only the name message may come back.
TEST(ISCSICreateLunOptions, ChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(CreateLunOptions&)> edit;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {"good", [](CreateLunOptions&) {}, ""},
      {"thick", [](CreateLunOptions& o) { o.provision_type = "thick"; }, ""},
      {"name first", [](CreateLunOptions& o) { o.name = "x"; o.storage_pool_id = ""; o.quota_gb = 0; }, kLUNNameMsg},
      {"pool before quota", [](CreateLunOptions& o) { o.storage_pool_id = ""; o.quota_gb = 0; }, "empty storagePoolID"},
      {"quota 0", [](CreateLunOptions& o) { o.quota_gb = 0; }, "quota must be >= 1 GB"},
      {"quota negative", [](CreateLunOptions& o) { o.quota_gb = -5; }, "quota must be >= 1 GB"},
      // The size in bytes must fit 64 bits: 9223372036 GB does, one more does not.
      {"quota largest", [](CreateLunOptions& o) { o.quota_gb = 9223372036; }, ""},
      {"quota too large", [](CreateLunOptions& o) { o.quota_gb = 9223372037; }, "quota must be <= 9223372036 GB"},
      {"quota far too large", [](CreateLunOptions& o) { o.quota_gb = std::numeric_limits<std::int64_t>::max(); },
       "quota must be <= 9223372036 GB"},
      {"provision", [](CreateLunOptions& o) { o.provision_type = "Thin"; }, "provisionType must be 'thin' or 'thick'"},
      {"provision empty", [](CreateLunOptions& o) { o.provision_type = ""; }, "provisionType must be 'thin' or 'thick'"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh value, so an edit cannot leak into the next case.
    auto o = GoodLun();
    c.edit(o);
    EXPECT_EQ(Msg(o.Validate()), c.msg) << c.what;
  }
  auto o = GoodLun();
  o.drive_prop.data_sync = "sometimes";
  // Only the failure is asserted, not its text, because the message comes from DriveProp's own
  // check.
  EXPECT_FALSE(o.Validate()) << "a bad dataset property fails";
  o.drive_prop.data_sync = "disabled";
  o.drive_prop.compression_level = "high";
  EXPECT_TRUE(o.Validate());
}

// Each block sets a single field, which shows that one field is enough to count as a change and
// that absent fields are not checked.
TEST(ISCSIUpdateLUNOptions, Checks) {
  UpdateLUNOptions none;
  EXPECT_EQ(Msg(none.Validate()), "no changes to update");
  UpdateLUNOptions only_groups;
  // Makes the set present but empty. That differs from leaving it out and has to pass as a change.
  only_groups.host_group_ids.emplace();
  EXPECT_EQ(Msg(only_groups.Validate()), "");
  UpdateLUNOptions bad_name;
  bad_name.name = "ab";
  EXPECT_EQ(Msg(bad_name.Validate()), kLUNNameMsg);
  UpdateLUNOptions zero;
  // A present zero must fail as a bad quota. If it were read as absent, the message would be "no
  // changes to update".
  zero.quota_gb = 0;
  EXPECT_EQ(Msg(zero.Validate()), "quota must be >= 1 GB");
  UpdateLUNOptions huge;
  huge.quota_gb = 9223372037;
  EXPECT_EQ(Msg(huge.Validate()), "quota must be <= 9223372036 GB");
  UpdateLUNOptions sync;
  sync.data_sync = "standard";
  EXPECT_EQ(Msg(sync.Validate()), "");
  UpdateLUNOptions bad_sync;
  bad_sync.compression_level = "max";
  EXPECT_FALSE(bad_sync.Validate());
}

// The smallest valid host group: one interface with the default port 0, and no initiators.
CreateHostGroupOptions GoodHostGroup() {
  CreateHostGroupOptions o;
  o.name = "hg";
  o.target_iqn = "iqn.2005-03.org.example:hg";
  o.interfaces = {{.interface_name = "eth0"}};
  return o;
}

TEST(ISCSICreateHostGroupOptions, Checks) {
  using HG = CreateHostGroupOptions;
  struct Case {
    const char* what;
    std::function<void(HG&)> edit;
    std::string msg;
  };
  // The interface rows append a second entry to the good one, so the expected index is 1. This
  // shows that the message names the offending entry and not simply the first.
  const std::vector<Case> cases = {
      {"good", [](HG&) {}, ""},
      {"no initiators is fine", [](HG& o) { o.initiators.clear(); }, ""},
      {"name", [](HG& o) { o.name = ""; }, kHGNameMsg},
      {"iqn", [](HG& o) { o.target_iqn = "iqn.2024-01.com.example"; }, kIQNFmtMsg},
      {"no interface", [](HG& o) { o.interfaces.clear(); }, "at least 1 interface is required"},
      {"blank name", [](HG& o) { o.interfaces.push_back({.interface_name = " \t"}); },
       "interfaces[1].interfaceName cannot be empty"},
      {"names compared as given", [](HG& o) { o.interfaces.push_back({.interface_name = " eth0"}); }, ""},
      {"duplicate name", [](HG& o) { o.interfaces.push_back({.interface_name = "eth0"}); },
       "interfaces[1].interfaceName duplicated"},
      {"port 3260", [](HG& o) { o.interfaces[0].port = 3260; }, ""},
      {"port 3261", [](HG& o) { o.interfaces[0].port = 3261; }, "interfaces[0].port: invalid port number"},
      {"interfaces before initiators",
       [](HG& o) {
         // Both lists are bad here. The port message has to win, because interfaces are checked
         // before initiators.
         o.interfaces[0].port = 1;
         o.initiators = {{.iqn = "bad", .os_type = "linux"}};
       },
       "interfaces[0].port: invalid port number"},
      {"initiator iqn", [](HG& o) { o.initiators = {{.iqn = "bad", .os_type = "linux"}}; },
       std::string("hostInitiators[0].iqn: ") + kInitIQNMsg},
      {"os type",
       [](HG& o) {
         // The first entry is valid, so the error must carry index 1. It also shows that OS types
         // are matched with their case.
         o.initiators = {{.iqn = "iqn.2000-01.a.b:c", .os_type = "linux"}, {.iqn = "iqn.2000-01.a.b:d", .os_type = "Linux"}};
       },
       "hostInitiators[1].osType: osType must be one of: vmware_esxi, windows, windows_failover_cluster, linux, macos, "
       "citrix_hypervisor, others"},
      {"initiator case differs",
       [](HG& o) {
         o.initiators = {{.iqn = "iqn.2000-01.a.b:c", .os_type = "linux"}, {.iqn = "IQN.2000-01.A.B:C", .os_type = "macos"}};
       },
       ""},
      {"initiator duplicated",
       [](HG& o) {
         // The OS types differ on purpose: the IQN alone decides whether two initiators are
         // duplicates.
         o.initiators = {{.iqn = "iqn.2000-01.a.b:c", .os_type = "linux"}, {.iqn = "iqn.2000-01.a.b:c", .os_type = "others"}};
       },
       "hostInitiators[1].iqn duplicated"},
  };
  for (const auto& c : cases) {
    auto o = GoodHostGroup();
    c.edit(o);
    EXPECT_EQ(Msg(o.Validate()), c.msg) << c.what;
  }
  // Walks the list itself, so a type added to kOSTypes is covered without a new case.
  for (auto os : kOSTypes) {
    auto o = GoodHostGroup();
    // The conversion is written out because a std::string is not implicitly built from a
    // string_view.
    o.initiators = {{.iqn = "iqn.2000-01.a.b:c", .os_type = std::string(os)}};
    EXPECT_TRUE(o.Validate()) << os;
  }
}

TEST(ISCSIHostGroupOptions, NormalizeLowerCasesIQNs) {
  auto o = GoodHostGroup();
  o.target_iqn = "IQN.2005-03.ORG.Example:HG";
  o.initiators = {{.iqn = "iqn.2000-01.a.b:c", .os_type = "linux"}, {.iqn = "IQN.2000-01.A.B:C", .os_type = "macos"}};
  // Mixed-case input has to pass Validate as it stands, since lower-casing comes only afterwards.
  // ASSERT stops the test here, because the results below mean nothing for invalid options.
  ASSERT_TRUE(o.Validate());
  o.Normalize();
  EXPECT_EQ(o.target_iqn, "iqn.2005-03.org.example:hg");
  EXPECT_EQ(o.initiators[0].iqn, "iqn.2000-01.a.b:c");
  EXPECT_EQ(o.initiators[1].iqn, "iqn.2000-01.a.b:c");

  // With neither IQN field set, Normalize must leave both absent. Filling them in would turn an
  // update of enabled alone into one of several groups.
  UpdateHostGroupOptions u;
  u.enabled = true;
  u.Normalize();
  EXPECT_FALSE(u.target_iqn);
  EXPECT_FALSE(u.initiators);
  u.initiators = std::vector<HostInitiator>{{.iqn = "IQN.2000-01.X.Y:Z", .os_type = "others"}};
  u.target_iqn = "IQN.2000-01.X.Y:T";
  u.Normalize();
  EXPECT_EQ(*u.target_iqn, "iqn.2000-01.x.y:t");
  EXPECT_EQ((*u.initiators)[0].iqn, "iqn.2000-01.x.y:z");
}

// Covers the two rules that follow the field checks: at least one group must be changed, and no
// more than one.
TEST(ISCSIUpdateHostGroupOptions, OneGroupOfFieldsAtATime) {
  using U = UpdateHostGroupOptions;
  struct Case {
    const char* what;
    std::function<void(U&)> edit;
    std::string msg;
  };
  // Fields count by being present, not by their value: enabled set to false and an empty initiator
  // list are both changes. An empty interface list fails earlier, in its own field check.
  const std::vector<Case> cases = {
      {"nothing", [](U&) {}, "no changes to update"},
      {"enabled only", [](U& u) { u.enabled = false; }, ""},
      {"name and lun ids", [](U& u) { u.name = "hg2"; u.lun_ids.emplace(); }, ""},
      {"empty initiators", [](U& u) { u.initiators.emplace(); }, ""},
      {"empty interfaces", [](U& u) { u.interfaces.emplace(); }, "at least 1 interface is required"},
      {"name and interfaces",
       [](U& u) {
         u.name = "hg2";
         u.interfaces = std::vector<NetworkInterface>{{.interface_name = "eth0"}};
       },
       "can not change name/targetIqn/lunIds, interfaces together"},
      {"interfaces and enabled",
       [](U& u) {
         u.interfaces = std::vector<NetworkInterface>{{.interface_name = "eth0"}};
         u.enabled = true;
       },
       "can not change interfaces, enabled together"},
      {"all four",
       [](U& u) {
         // Sets one field of every group, so the message has to list all four names in the fixed
         // order.
         u.target_iqn = "iqn.2005-03.org.example:x";
         u.interfaces = std::vector<NetworkInterface>{{.interface_name = "eth0"}};
         u.initiators.emplace();
         u.enabled = true;
       },
       "can not change name/targetIqn/lunIds, interfaces, hostInitiators, enabled together"},
      {"field check before the group rule",
       [](U& u) {
         // Breaks both rules at once: the empty name is a bad value, and name with enabled spans
         // two groups. The name message must win.
         u.name = "";
         u.enabled = true;
       },
       kHGNameMsg},
  };
  for (const auto& c : cases) {
    U u;
    c.edit(u);
    EXPECT_EQ(Msg(u.Validate()), c.msg) << c.what;
  }
}

TEST(ISCSIErrors, InvalidOptionsKeepsBothIdentitiesAndText) {
  // Default options fail at the first check, the empty name, which is why the host group name
  // message is expected below.
  auto st = CreateHostGroupOptions{}.Validate();
  ASSERT_FALSE(st);
  auto err = InvalidOptions(st.error());
  // The result must still be recognised as kErrInvalidOptions while its text keeps the original
  // message behind the "invalid options: " prefix.
  EXPECT_TRUE(pellix::Is(err, kErrInvalidOptions));
  EXPECT_EQ(err.message(), std::string("invalid options: ") + kHGNameMsg);
  // Wrapping with more context must not hide the error's identity from IsNotFound.
  EXPECT_TRUE(IsNotFound(pellix::Wrap(pellix::Error(kErrLUNNotFound), "get LUN")));
  EXPECT_TRUE(IsNotFound(pellix::Error(kErrHostGroupNotFound)));
  EXPECT_FALSE(IsNotFound(pellix::Error(kErrNameAlreadyExists)));
  EXPECT_EQ(pellix::Error(kErrLUNNotFound).message(), "LUN not found");
}

}  // namespace
}  // namespace tavix::iscsi
