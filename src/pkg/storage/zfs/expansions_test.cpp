// Expansion enclosures as their stream reports them: the events of each message in their
// order, what a transient cable state keeps, the disks of an enclosure before it reads
// connected and after it goes away, the public records; and the reasons a disk fits its
// pool group badly.
#include "pkg/storage/zfs/expansions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/storage/events.h"

namespace tavix::pkg::storage::zfs {
namespace {

namespace subscriber = pellix::observer::subscriber;
using Link = accessory::StorageExpansionCableLinkState;
using Op = accessory::StorageExpansionOperationalState;

constexpr Link kLinkConnected = accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_CONNECTED;
constexpr Link kLinkDetecting = accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_DETECTING;
constexpr Link kLinkNotDetected = accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_LINK_NOT_DETECTED;
constexpr Op kRunning = accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_RUNNING;
constexpr Op kUpgrading = accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_UPGRADING;

// An absent enclosure carries neither status nor slots, whatever else is passed. Leaving `link`
// out keeps the cable field unset, which is a different message from one that says "unspecified".
// The slots are numbered from 1 to `disks`.
accessory::StorageExpansion Enclosure(std::uint32_t index, bool present, std::optional<Link> link = std::nullopt,
                                      Op op = kRunning, int disks = 0) {
  accessory::StorageExpansion e;
  e.set_index(index);
  e.set_is_present(present);
  if (present) {
    e.mutable_status()->set_state(op);
    if (link) e.mutable_status()->set_cable_link_state(*link);
    for (int i = 1; i <= disks; ++i) e.mutable_info()->add_slots()->set_index(static_cast<std::uint32_t>(i));
  }
  return e;
}

// Hooks and event subscribers write to one shared log, so a test can compare the order between the
// two kinds and not just within each. The cache lives as long as the fixture, so successive
// messages in a test build on each other.
class ExpansionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EventBus::Builder b;
    bus = AddZfsSubjects(b).Build();
    bus->Observable(events::kExpansionConnected)->Register(subscriber::New<ExpansionConnectedEvent>(
        [this](const auto& e) { log.push_back(fmt::format("connected {}", e.expansion_index)); }));
    bus->Observable(events::kExpansionDisconnected)->Register(subscriber::New<ExpansionDisconnectedEvent>(
        [this](const auto& e) { log.push_back(fmt::format("disconnected {}", e.expansion_index)); }));
    bus->Observable(events::kExpansionStatusChanged)->Register(subscriber::New<ExpansionStatusChangedEvent>(
        [this](const auto& e) {
          log.push_back(fmt::format("status {} {}->{}", e.expansion_index, e.old_status, e.new_status));
        }));
    bus->Observable(events::kExpansionConnectionStateChanged)
        ->Register(subscriber::New<ExpansionConnectionStateChangedEvent>([this](const auto& e) {
          log.push_back(fmt::format("link {} {}->{}", e.expansion_index, e.old_state, e.new_state));
        }));
    hooks.update_disks = [this](std::uint32_t index, const auto& slots) {
      log.push_back(fmt::format("disks {} x{}", index, slots.size()));
    };
    // Logs the count with the first and last id, which is enough to tell which slots were meant;
    // the empty checks are needed because front() and back() on an empty vector are undefined.
    hooks.remove_disks = [this](const std::vector<std::string>& ids) {
      log.push_back(fmt::format("remove {} {}..{}", ids.size(), ids.empty() ? "" : ids.front(),
                                ids.empty() ? "" : ids.back()));
    };
  }
  std::vector<std::string> Apply(std::vector<accessory::StorageExpansion> list) {
    google::protobuf::RepeatedPtrField<accessory::StorageExpansion> field(list.begin(), list.end());
    // Clears only the log, so the returned lines belong to this one message while the cache keeps
    // what earlier messages stored.
    log.clear();
    ApplyExpansions(cache, field, hooks, *bus);
    return log;
  }
  ExpansionInfo Info(std::uint32_t index) {
    for (const auto& i : cache.Infos())
      if (i.index == index) return i;
    // Marks the test as failed but returns a blank record, so the remaining checks still run.
    ADD_FAILURE() << "no enclosure " << index;
    return {};
  }

  std::shared_ptr<const EventBus> bus;
  ExpansionCache cache;
  ExpansionHooks hooks;
  std::vector<std::string> log;
};

using Log = std::vector<std::string>;

TEST_F(ExpansionsTest, EachMessagePublishesItsEventsInOrder) {
  // The steps run in order against one cache: "detecting keeps the state" expects "connected" only
  // because the step before it connected enclosure 1. The removal names 16 ids although the first
  // message listed 3 disks, since the ids come from the default layout and not from the slots
  // sent.
  struct Step {
    std::string name;
    accessory::StorageExpansion enclosure;
    // The complete log expected for the step, so an extra event fails it as surely as a missing
    // one.
    Log events;
    // What the public record reads after the step, which also covers steps that publish nothing.
    std::string status, link;
  } steps[] = {
      {"first connect, disks first", Enclosure(1, true, kLinkConnected, kRunning, 3),
       {"disks 1 x3", "connected 1", "status 1 offline->online", "link 1 disconnected->connected"}, "online",
       "connected"},
      {"detecting keeps the state", Enclosure(1, true, kLinkDetecting, kRunning, 3), {"disks 1 x3"}, "online",
       "connected"},
      {"upgrading", Enclosure(1, true, kLinkConnected, kUpgrading), {"status 1 online->updating"}, "updating",
       "connected"},
      {"not present", Enclosure(1, false),
       {"remove 16 exp-1-1..exp-1-16", "disconnected 1", "status 1 updating->offline",
        "link 1 connected->disconnected"},
       "offline", "disconnected"},
      {"back without a cable state", Enclosure(1, true),
       {"connected 1", "status 1 offline->online", "link 1 disconnected->connected"}, "online", "connected"},
      {"new enclosure without link", Enclosure(2, true, kLinkNotDetected),
       {"status 2 offline->online", "link 2 disconnected->linkNotDetected"}, "online", "linkNotDetected"},
      {"new enclosure detecting", Enclosure(3, true, kLinkDetecting),
       {"status 3 offline->online"}, "online", "disconnected"},
      {"new enclosure not present", Enclosure(0, false), {}, "offline", "disconnected"},
  };
  for (auto& s : steps) {
    EXPECT_EQ(Apply({s.enclosure}), s.events) << s.name;
    const auto info = Info(s.enclosure.index());
    EXPECT_EQ(info.status, s.status) << s.name;
    EXPECT_EQ(info.connection_state, s.link) << s.name;
  }
  // Listed by index, smallest first, with their layouts.
  std::vector<std::uint32_t> order;
  for (const auto& i : cache.Infos()) order.push_back(i.index);
  // Enclosure 0 came last and published nothing, yet it is listed, and first: an absent enclosure
  // is stored like the others, and the order follows the index.
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(Info(2).device_layout, GenerateDefaultExpansionDeviceLayout(2));
  EXPECT_EQ(Info(0).device_layout, (ExpansionDeviceLayout{.version = "unknown"}));
  // An index never reported gives an empty list, not an error.
  EXPECT_EQ(cache.SlotIDs(7), std::vector<std::string>{});
}

// Without the disk records' hooks an enclosure's disks would be left as they were: such
// hooks are refused before anything is applied or published.
TEST_F(ExpansionsTest, HooksWithoutTheDiskRecordsAreRefusedBeforeAnything) {
  for (std::string member : {"update_disks", "remove_disks"}) {
    // Run again in each round to restore both hooks, since the round before left one of them null,
    // and to start with a new bus.
    SetUp();
    if (member == "update_disks") {
      hooks.update_disks = nullptr;
    } else {
      hooks.remove_disks = nullptr;
    }
    try {
      // With complete hooks this message would log a disks line and three events, so an empty log
      // afterwards shows that the refusal came first.
      Apply({Enclosure(1, true, kLinkConnected, kRunning, 3)});
      // Reached only if nothing was thrown; it is what makes a missing exception fail the test.
      ADD_FAILURE() << member << " left unset was taken";
    } catch (const pellix::MissingDependency& e) {
      // The text has to name the struct and the member, so each round proves that its own hook was
      // the one found missing.
      EXPECT_NE(std::string(e.what()).find("zfs::ExpansionHooks." + member + " is required"), std::string::npos) << e.what();
    }
    EXPECT_EQ(log, Log{});
    // The cache check covers what the log cannot show: a record stored without any event.
    EXPECT_TRUE(cache.Infos().empty());
  }
}

TEST(ExpansionConversion, CableLinkAndOperationalStates) {
  // The link and the operational state are expected side by side because they are derived
  // separately: the value 42 spoils only the link, while absence empties the operational state as
  // well.
  struct Case {
    std::string name;
    accessory::StorageExpansion e;
    std::string link, operational;
  } cases[] = {
      {"present without cable state", Enclosure(1, true), "connected", "running"},
      {"unspecified cable state", Enclosure(1, true, accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_UNSPECIFIED),
       "connected", "running"},
      {"link not detected", Enclosure(1, true, kLinkNotDetected), "linkNotDetected", "running"},
      {"a value of no name", Enclosure(1, true, static_cast<Link>(42)), "unknown", "running"},
      {"not present", Enclosure(1, false), "disconnected", ""},
  };
  for (const auto& c : cases) {
    auto r = ConvertExpansion(&c.e);
    EXPECT_EQ(r.connection_state, c.link) << c.name;
    EXPECT_EQ(r.operational_state, c.operational) << c.name;
  }
  // Built by hand because the helper gives every present enclosure a status; here the whole status
  // message is missing, and the state must read "unspecified" and not be empty.
  accessory::StorageExpansion no_status;
  no_status.set_index(4);
  no_status.set_is_present(true);
  EXPECT_EQ(ConvertExpansion(&no_status).operational_state, "unspecified");
  // Compares whole records, so index 0, not present and the empty operational state are checked
  // through the defaults.
  EXPECT_EQ(ConvertExpansion(nullptr), (ExpansionRecord{.connection_state = "disconnected",
                                                        .device_layout = {.version = "unknown"}}));
}

TEST(IncompatibleReasons, MembersAreJudgedAgainstTheirGroup) {
  // The recommended size of group g1. Disks "b" and "c" lie one byte above and below it, which
  // pins the exact comparison.
  constexpr std::uint64_t kTB = 4000000000000;
  // The healthy members of g1 set its profile: four HDDs with format 512e, three of them at 7200
  // rpm and one at 5400, so 7200 is expected and "slow" falls below it. The members of g2 differ
  // in rpm, which would show if the group were judged. Disk "s2" has an rpm although it is an SSD,
  // to prove that the value is ignored there.
  const std::vector<DiskProfile> disks = {
      {.key = "a", .group = "g1", .type = "HDD", .rpm = 7200, .sector_format = "512e", .size = kTB},
      {.key = "b", .group = "g1", .type = "HDD", .rpm = 7200, .sector_format = "512e", .size = kTB + 1},
      {.key = "c", .group = "g1", .type = "HDD", .rpm = 7200, .sector_format = "512e", .size = kTB - 1},
      {.key = "slow", .group = "g1", .type = "HDD", .rpm = 5400, .sector_format = "512e", .size = kTB},
      // Faulted members do not shape the group's profile, but are judged.
      {.key = "faulted", .group = "g1", .type = "SSD", .sector_format = "4kn", .size = kTB, .faulted = true},
      {.key = "fast", .group = "g1", .type = "HDD", .rpm = 10000, .sector_format = "512e", .size = kTB, .faulted = true},
      // A group without a recommended size, and a disk of no group.
      {.key = "z1", .group = "g2", .type = "HDD", .rpm = 5400, .size = 1},
      {.key = "z2", .group = "g2", .type = "HDD", .rpm = 7200, .size = 1},
      {.key = "free", .type = "HDD", .rpm = 5400, .size = 1},
      // SSD groups have no rpm to compare.
      {.key = "s1", .group = "g3", .type = "SSD", .sector_format = "4kn", .size = 100},
      {.key = "s2", .group = "g3", .type = "SSD", .rpm = 1, .sector_format = "4kn", .size = 100},
  };
  // The zero for g2 stands for a size that is not known, which must silence all its reasons, not
  // only the one about size.
  auto got = CalculateIncompatibleReasons(disks, {{"g1", kTB}, {"g2", 0}, {"g3", 100}});
  // Every disk appears, also those without a reason. Order within a list counts: "faulted" gets
  // its type before its sector format, and no size reason because its size matches.
  const std::map<std::string, std::vector<std::string>> want = {
      {"a", {}},
      {"b", {"DISK_INCOMPATIBLE_REASON_LARGER_SIZE"}},
      {"c", {"DISK_INCOMPATIBLE_REASON_SMALLER_SIZE"}},
      {"slow", {"DISK_INCOMPATIBLE_REASON_LOWER_RPM"}},
      {"faulted", {"DISK_INCOMPATIBLE_REASON_DIFFERENT_TYPE", "DISK_INCOMPATIBLE_REASON_SECTOR_FORMAT"}},
      {"fast", {"DISK_INCOMPATIBLE_REASON_HIGHER_RPM"}},
      {"z1", {}},
      {"z2", {}},
      {"free", {}},
      {"s1", {}},
      {"s2", {}},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tavix::pkg::storage::zfs
