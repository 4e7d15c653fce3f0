// The version-2 state streams and the accessory service as a client sees them, and the
// I/O statistics and temperatures the disks and spaces carry while statistics are on.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <grpcpp/grpcpp.h>

#include "pellix/testing/eventually.h"
#include "sim/core/image.h"
#include "sim/fwstorage/picture.h"
#include "sim/testing/sim.h"
#include "tavix/firmware/accessory/v1/api.grpc.pb.h"
#include "tavix/firmware/storage/v2/api.grpc.pb.h"

namespace tavsim::fwstorage {
namespace {

using boost::json::array;
using boost::json::object;
using namespace std::chrono_literals;

// The serial and byId are built from the id, so "d1" gives "Sd1" and "ata-d1", the values the
// stream tests compare with. With an empty pool argument the record has no "pool" member at all,
// which makes a disk that belongs to no pool.
object Disk(std::string id, int slot, std::string device, std::string pool = "") {
  object d{{"id", id},           {"slot", slot},          {"device", device},          {"model", "WD40EFRX"},
           {"serial", "S" + id}, {"size", 4000787030016}, {"type", "HDD"},             {"health", "healthy"},
           {"byId", "ata-" + id}};
  if (!pool.empty()) d["pool"] = pool;
  return d;
}

// The starting state the tests count on: d1 and d2 mirror one pool in bays 1 and 2, d3 sits at
// risk in bay 3 outside any pool, and bay 4 has no record. The pool record has no "state" and the
// disks have no "raidState" or "temperature", so what the streams show for these are defaults.
object State() {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  object pool{{"id", uuid}, {"fsType", "btrfs"}, {"level", "raid1"}, {"totalBytes", 1000}, {"usedBytes", 10}};
  object ssd = Disk("c1", 1, "nvme0n1");
  ssd["type"] = "SSD";
  // c1 has slot number 1 just as d1 does. This flag moves it to the list of cache slots, so the
  // two do not compete for the console's first bay.
  ssd["cache"] = true;
  object risky = Disk("d3", 3, "sdc");
  risky["health"] = "atRisk";
  // One reason is a full value name and the other lacks the DISK_RISK_REASON_ prefix; the first
  // test expects both to be understood.
  risky["riskReasons"] = array{"DISK_RISK_REASON_SMART_CHECK_FAILED", "SMART_QUERY_FAILED"};
  return object{{"pools", array{pool}},
                {"disks", array{Disk("d1", 1, "sda", uuid), Disk("d2", 2, "sdb", uuid), risky, ssd}}};
}

// Reads one stream on a thread of its own and keeps every message.
template <typename Resp>
class Reader {
 public:
  // The callable gets the context and returns the opened stream. It runs on the reader's thread,
  // possibly after the constructor has returned, so it is copied, and whatever it points to must
  // outlive the reader.
  template <typename Open>
  explicit Reader(Open open) {
    // The lambda keeps this, so a reader must stay at one address for its whole life. Starting the
    // thread in the body means that the members it uses have all been constructed.
    thread_ = std::thread([this, open] {
      auto stream = open(&ctx_);
      Resp m;
      // Read blocks until a message arrives or the stream is over. The lock is taken only to store
      // a message, so the test can look at the list while the thread waits.
      while (stream->Read(&m)) {
        std::lock_guard lock(mu_);
        got_.push_back(m);
      }
      // Finish gives the final status once Read has returned false. The status and done_ change
      // under one lock, so status() cannot see the stream as done with the status still unset.
      auto st = stream->Finish();
      std::lock_guard lock(mu_);
      status_ = st;
      done_ = true;
    });
  }
  // Cancelling comes first: it makes a blocked Read return false, so the thread can end. Without
  // it the join would wait for as long as the server keeps the stream open.
  ~Reader() {
    ctx_.TryCancel();
    thread_.join();
  }
  // Returns a copy made under the lock. A reference into the result dies with that temporary, so
  // copy a message into a local before keeping references to its parts.
  std::vector<Resp> got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::size_t count() { return got().size(); }
  std::optional<grpc::Status> status() {
    std::lock_guard lock(mu_);
    // A default grpc::Status is OK, so without this check a stream still running would look like
    // one that ended normally.
    if (!done_) return std::nullopt;
    return status_;
  }

 private:
  grpc::ClientContext ctx_;
  std::mutex mu_;
  std::vector<Resp> got_;
  grpc::Status status_;
  bool done_ = false;
  std::thread thread_;
};

// Tests change the simulator through its control commands and watch the effect through gRPC.
// Readers are locals of the test bodies, so they are cancelled and joined before TearDown stops
// the simulator and before the stubs they use are destroyed.
class StateStreamsTest : public ::testing::Test {
 protected:
  // Derived fixtures override this to start with another state or other arguments. SetUp may call
  // it, since the object is complete by then and the override is the one that runs.
  virtual testing::Options SimOptions() { return {.state = State()}; }
  void SetUp() override {
    auto sim = testing::Sim::Start(SimOptions());
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    // The gRPC address is known only from the running simulator, so the channel and the stubs are
    // made after it has answered.
    auto info = sim_->Ctl({{"cmd", "fwstorage.info"}});
    ASSERT_TRUE(info) << info.error().message();
    channel_ = grpc::CreateChannel(std::string(info->at("address").as_string()), grpc::InsecureChannelCredentials());
    storage_ = v2::StorageAPI::NewStub(channel_);
    accessory_ = accessory::AccessoryAPI::NewStub(channel_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed or skipped before a simulator was stored, which leaves
    // sim_ null.
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }
  // The simulator's own count of open streams for one call. A failed command gives -1, so a
  // comparison with 0 or 1 cannot succeed by accident.
  int Open(const std::string& call) {
    auto r = sim_->Ctl({{"cmd", "fwstorage.streams"}});
    return r ? static_cast<int>(r->at("streams").at(call).as_int64()) : -1;
  }
  // Without paths the request carries no mask and asks for whole elements. The paths are captured
  // by value because the request is built on the reader's thread, when the argument may be gone;
  // the reader is held by pointer because it cannot be moved.
  std::unique_ptr<Reader<v2::DiskStateResponse>> Disks(std::vector<std::string> paths = {}) {
    return std::make_unique<Reader<v2::DiskStateResponse>>([this, paths](grpc::ClientContext* ctx) {
      v2::DiskStateRequest req;
      for (const auto& p : paths) req.mutable_mask()->add_paths(p);
      return storage_->DiskState(ctx, req);
    });
  }

  // Members are destroyed in reverse order, so the stubs and the channel go before the simulator
  // they talk to.
  std::unique_ptr<testing::Sim> sim_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v2::StorageAPI::Stub> storage_;
  std::unique_ptr<accessory::AccessoryAPI::Stub> accessory_;
};

// Both streams are opened on the same state, then one change is made that concerns both: removing
// d2 must empty bay 2 in one list and take a member from the array in the other.
TEST_F(StateStreamsTest, FullListsAtOnceAndAfterEveryChange) {
  auto disks = Disks({"slot.index", "slot.state", "slot.disk.device", "slot.disk.status", "slot.disk.info", "slot.disk.stats"});
  Reader<v2::SpaceStateResponse> spaces([this](grpc::ClientContext* ctx) {
    v2::SpaceStateRequest req;
    for (const char* p : {"space.device", "space.state", "space.type", "space.info", "space.stats"}) req.mutable_mask()->add_paths(p);
    return storage_->SpaceState(ctx, req);
  });
  ASSERT_TRUE(pellix::testing::Eventually([&] { return disks->count() == 1 && spaces.count() == 1; }));

  auto first = disks->got().front();
  ASSERT_EQ(first.slot_size(), 4);  // every bay of the console, empty ones included
  EXPECT_EQ(first.slot(0).index(), 1u);
  EXPECT_EQ(first.slot(0).disk().device(), "sda");
  EXPECT_EQ(first.slot(0).disk().info().smart_info().serial(), "Sd1");
  EXPECT_EQ(first.slot(0).disk().info().smart_info().size_bytes(), 4000787030016u);
  // The record of d1 has no "raidState", so ACTIVE is the default for this disk of the pool.
  EXPECT_EQ(first.slot(0).disk().info().raid_state(), v2::DISK_RAID_STATE_ACTIVE);
  // The mask leaves out the identifier; it is sent all the same.
  EXPECT_EQ(first.slot(0).disk().identifier().by_id(), "ata-d1");
  EXPECT_EQ(first.slot(2).disk().status(), v2::DEVICE_HEALTH_STATUS_AT_RISK);
  ASSERT_EQ(first.slot(2).disk().info().abnormal_info().risk_reasons_size(), 2);
  EXPECT_EQ(first.slot(2).disk().info().abnormal_info().risk_reasons(1), v2::DISK_RISK_REASON_SMART_QUERY_FAILED);
  // Bay 4 has no disk record, yet it is sent as an element, marked empty and without a disk
  // message.
  EXPECT_EQ(first.slot(3).state(), v2::SLOT_STATE_EMPTY_SLOT);
  EXPECT_FALSE(first.slot(3).has_disk());

  auto space = spaces.got().front();
  ASSERT_EQ(space.space_size(), 1);
  EXPECT_EQ(space.space(0).type(), v2::SPACE_TYPE_DATA);
  EXPECT_EQ(space.space(0).info().filesystem().uuid(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(space.space(0).info().filesystem().total_bytes(), 1000u);
  ASSERT_EQ(space.space(0).info().raid_size(), 1);
  EXPECT_EQ(space.space(0).info().raid(0).info().current_level(), v2::RAID_LEVEL_1);
  EXPECT_EQ(space.space(0).info().raid(0).members().names_size(), 2);
  // A member's name is the disk's device with 5 appended, so d2 on "sdb" appears as "sdb5".
  EXPECT_EQ(space.space(0).info().raid(0).members().names(1), "sdb5");

  ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.remove"}, {"id", "d2"}}));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return disks->count() == 2 && spaces.count() == 2; }));
  auto after = disks->got().back();
  ASSERT_EQ(after.slot_size(), 4);
  EXPECT_EQ(after.slot(1).state(), v2::SLOT_STATE_EMPTY_SLOT);
  EXPECT_FALSE(after.slot(1).has_disk());
  EXPECT_EQ(after.slot(0).disk().device(), "sda");
  // The pool itself stays in the list; its array goes from two members to one, as d2 is no longer
  // there to name the pool.
  EXPECT_EQ(spaces.got().back().space(0).info().raid(0).members().names_size(), 1);

  // A change that does not touch a list sends nothing on it.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "isConfigured"}, {"value", false}}));
  // There is no event to wait for when no message should come, so the test allows a fixed time for
  // an unwanted one to arrive.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(disks->count(), 2u);
  // Both streams must still be open, or the silence just checked could come from a stream that had
  // ended.
  EXPECT_EQ(Open("DiskState"), 1);
  EXPECT_EQ(Open("SpaceState"), 1);
}

TEST_F(StateStreamsTest, ARemovedPoolIsReportedAsARemovedSpaceUntilItComesBack) {
  Reader<v2::SpaceStateResponse> spaces([this](grpc::ClientContext* ctx) {
    return storage_->SpaceState(ctx, v2::SpaceStateRequest());
  });
  ASSERT_TRUE(pellix::testing::Eventually([&] { return spaces.count() == 1; }));
  // State() returns a temporary, so the record is copied out of it. The same record is added again
  // later, and its unchanged id is what ties the new pool to the removed space.
  const object pool = State().at("pools").as_array().at(0).as_object();
  const std::string device = spaces.got().front().space(0).device();

  ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.remove"}, {"id", pool.at("id")}}));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return spaces.count() == 2; }));
  auto gone = spaces.got().back();
  ASSERT_EQ(gone.space_size(), 1);
  EXPECT_EQ(gone.space(0).state(), v2::SPACE_STATE_REMOVED);
  // The removed space is still recognised by the device it had while the pool existed, though its
  // file system is gone.
  EXPECT_EQ(gone.space(0).device(), device);
  EXPECT_FALSE(gone.space(0).info().has_filesystem());
  // Still removed after an unrelated change.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.remove"}, {"id", "d2"}}));
  // The disk that goes had named the removed pool, and a third message on the space stream is
  // expected for it. The space must not drop out of that list or change its state.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return spaces.count() == 3; }));
  EXPECT_EQ(spaces.got().back().space(0).state(), v2::SPACE_STATE_REMOVED);

  ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.add"}, {"pool", pool}}));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return spaces.count() == 4; }));
  auto back = spaces.got().back();
  // One space and not two: the returning pool takes the place of the removed entry instead of
  // standing beside it.
  ASSERT_EQ(back.space_size(), 1);
  // d2 is still missing at this point, so the loss of a mirror disk does not by itself change the
  // state of the space.
  EXPECT_EQ(back.space(0).state(), v2::SPACE_STATE_HEALTHY);
  EXPECT_EQ(back.space(0).info().filesystem().uuid(), pool.at("id").as_string());
}

TEST_F(StateStreamsTest, MasksApplyToEachElement) {
  auto slim = Disks({"slot.index", "slot.disk.device"});
  ASSERT_TRUE(pellix::testing::Eventually([&] { return slim->count() == 1; }));
  auto m = slim->got().front();
  ASSERT_EQ(m.slot_size(), 4);
  EXPECT_EQ(m.slot(0).index(), 1u);
  // The slot does hold a disk. Its state reads as unspecified because the mask leaves that field
  // out, which is not the same as an empty slot.
  EXPECT_EQ(m.slot(0).state(), v2::SLOT_STATE_UNSPECIFIED);
  EXPECT_EQ(m.slot(0).disk().device(), "sda");
  EXPECT_FALSE(m.slot(0).disk().has_info());
  EXPECT_EQ(m.slot(0).disk().identifier().by_id(), "ata-d1");

  // Paths start at the response's list field, "slot". "disk.device" skips it, names no field, and
  // so ends the stream with an error.
  auto bad = Disks({"disk.device"});
  ASSERT_TRUE(pellix::testing::Eventually([&] { return bad->status().has_value(); }));
  EXPECT_EQ(bad->status()->error_code(), grpc::StatusCode::INVALID_ARGUMENT);

  // The cache-slot stream, asked without a mask, gets whole elements.
  Reader<v2::CacheSlotStateResponse> cache([this](grpc::ClientContext* ctx) {
    return storage_->CacheSlotState(ctx, v2::CacheSlotStateRequest());
  });
  ASSERT_TRUE(pellix::testing::Eventually([&] { return cache.count() == 1; }));
  auto c = cache.got().front();
  // Two is the default number of cache slots; c1 fills the first, and the second is sent as empty.
  ASSERT_EQ(c.slot_size(), 2);
  EXPECT_EQ(c.slot(0).disk().device(), "nvme0n1");
  EXPECT_EQ(c.slot(0).disk().info().smart_info().type(), v2::DISK_TYPE_SSD);
  EXPECT_EQ(c.slot(1).state(), v2::SLOT_STATE_EMPTY_SLOT);
}

// The faults last differently. After "error" and "end" have closed the open stream, a new one gets
// its message without any reset, while "stall" also holds streams opened later, until the action
// "none" clears it.
TEST_F(StateStreamsTest, Faults) {
  // Unimplemented: refused on opening.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.fault"}, {"stream", "CacheSlotState"}, {"action", "unimplemented"}}));
  Reader<v2::CacheSlotStateResponse> cache([this](grpc::ClientContext* ctx) {
    return storage_->CacheSlotState(ctx, v2::CacheSlotStateRequest());
  });
  ASSERT_TRUE(pellix::testing::Eventually([&] { return cache.status().has_value(); }));
  EXPECT_EQ(cache.status()->error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(cache.count(), 0u);

  // An error code ends an open stream.
  auto disks = Disks();
  ASSERT_TRUE(pellix::testing::Eventually([&] { return disks->count() == 1 && Open("DiskState") == 1; }));
  // Code 14 is UNAVAILABLE in gRPC's numbering, which the client must receive as its final status.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.fault"}, {"stream", "DiskState"}, {"action", "error"}, {"code", 14}}));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return disks->status().has_value(); }));
  EXPECT_EQ(disks->status()->error_code(), grpc::StatusCode::UNAVAILABLE);
  // The client may learn of the end before the simulator has lowered its count, so the count is
  // waited for.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return Open("DiskState") == 0; }));

  // "end" closes normally.
  auto ended = Disks();
  ASSERT_TRUE(pellix::testing::Eventually([&] { return ended->count() == 1; }));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.fault"}, {"stream", "DiskState"}, {"action", "end"}}));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return ended->status().has_value(); }));
  EXPECT_TRUE(ended->status()->ok());

  // A stalled stream stays open and silent until the fault is cleared.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.fault"}, {"stream", "DiskState"}, {"action", "stall"}}));
  // The fault is already set when this stream opens, so even its first full list is held back.
  auto stalled = Disks();
  // A stalled stream delivers nothing the client could wait for, so the simulator is asked whether
  // it is open. The change below must happen while it is.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Open("DiskState") == 1; }));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.remove"}, {"id", "d1"}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stalled->count(), 0u);
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.fault"}, {"stream", "DiskState"}, {"action", "none"}}));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return stalled->count() == 1; }));
  // One message follows the stall, and it shows bay 1 already empty: the client gets the current
  // list, not the one from when it connected.
  EXPECT_FALSE(stalled->got().front().slot(0).has_disk());

  // A stream name or an action the simulator does not know makes the command fail.
  EXPECT_FALSE(sim_->Ctl({{"cmd", "fwstorage.fault"}, {"stream", "Nope"}, {"action", "end"}}));
  EXPECT_FALSE(sim_->Ctl({{"cmd", "fwstorage.fault"}, {"stream", "DiskState"}, {"action", "explode"}}));
}

TEST_F(StateStreamsTest, AccessoryService) {
  accessory::PeripheralExpandabilityStatusResponse resp;
  {
    // A ClientContext serves a single call, so each call gets its own in a block of its own.
    grpc::ClientContext ctx;
    ASSERT_TRUE(accessory_->PeripheralExpandabilityStatus(&ctx, {}, &resp).ok());
    EXPECT_FALSE(resp.supports_storage_expansion());
  }
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "supportsExpansion"}, {"value", true}}));
  object enclosed = Disk("e1", 5, "sdq");
  // Naming the enclosure takes the disk out of the console's bays. Its slot number 5 is counted
  // within enclosure 1, so it may exceed the console's four bays.
  enclosed["enclosure"] = 1;
  ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.add"}, {"disk", enclosed}}));
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(accessory_->PeripheralExpandabilityStatus(&ctx, {}, &resp).ok());
    EXPECT_TRUE(resp.supports_storage_expansion());
  }
  Reader<accessory::PeripheralStateResponse> peripherals([this](grpc::ClientContext* ctx) {
    accessory::PeripheralStateRequest req;
    req.mutable_mask()->add_paths("peripheral.expansions");
    return accessory_->PeripheralState(ctx, req);
  });
  ASSERT_TRUE(pellix::testing::Eventually([&] { return peripherals.count() == 1; }));
  auto p = peripherals.got().front().peripheral();
  // No enclosure record has been added yet; enclosure 1 is listed only because disk e1 names it.
  ASSERT_EQ(p.expansions_size(), 1);
  EXPECT_EQ(p.expansions(0).index(), 1u);
  EXPECT_TRUE(p.expansions(0).is_present());
  ASSERT_EQ(p.expansions(0).info().slots_size(), 1);
  EXPECT_EQ(p.expansions(0).info().slots(0).index(), 5u);
  // The enclosure's disk is not a bay of the console.
  auto disks = Disks();
  ASSERT_TRUE(pellix::testing::Eventually([&] { return disks->count() == 1; }));
  EXPECT_EQ(disks->got().front().slot_size(), 4);

  // Enclosures of the "expansions" section, read with the backend's mask: each field of an
  // enclosure as its record says, the disks of a present one as its slots.
  Reader<accessory::PeripheralStateResponse> masked([this](grpc::ClientContext* ctx) {
    accessory::PeripheralStateRequest req;
    req.mutable_mask()->add_paths("peripheral.expansions.info");
    req.mutable_mask()->add_paths("peripheral.expansions.status");
    return accessory_->PeripheralState(ctx, req);
  });
  // The first message is awaited before the additions, so that they arrive as updates on a stream
  // already open.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return masked.count() >= 1; }));
  // This record has index 1, which e1 already names. The two describe one enclosure, so adding x3
  // next makes two in the list, not three.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "expansion.add"},
                         {"expansion", {{"id", "x1"}, {"index", 1}, {"cableLink", "linkNotDetected"}, {"state", "upgrading"}}}}));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "expansion.add"}, {"expansion", {{"id", "x3"}, {"index", 3}, {"present", false}}}}));
  // The two additions may reach the stream as one update or two: wait for the state that
  // holds both.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    auto got = masked.got();
    return got.size() >= 2 && got.back().peripheral().expansions_size() == 2;
  }));
  auto last = masked.got().back().peripheral();
  ASSERT_EQ(last.expansions_size(), 2);
  const auto& one = last.expansions(0);
  // The mask asks only for info and status, but the index and the presence are expected as well.
  EXPECT_EQ(one.index(), 1u);
  EXPECT_TRUE(one.is_present());
  EXPECT_EQ(one.info().slots_size(), 1);
  EXPECT_EQ(one.status().state(), accessory::STORAGE_EXPANSION_OPERATIONAL_STATE_UPGRADING);
  EXPECT_EQ(one.status().cable_link_state(), accessory::STORAGE_EXPANSION_CABLE_LINK_STATE_LINK_NOT_DETECTED);
  const auto& three = last.expansions(1);
  // The list position is not the index: the second element is enclosure 3, and no element stands
  // in for the unused index 2, unlike the empty bays of the console.
  EXPECT_EQ(three.index(), 3u);
  EXPECT_FALSE(three.is_present());
  // An absent enclosure carries neither info nor status, though the mask asks for both.
  EXPECT_FALSE(three.has_info());
  EXPECT_FALSE(three.has_status());
  // Only the given fields change, so x3 keeps its index and its place in the list.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "expansion.update"}, {"id", "x3"}, {"fields", {{"present", true}, {"cableLink", "none"}}}}));
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    auto p = masked.got().back().peripheral();
    return p.expansions_size() == 2 && p.expansions(1).is_present();
  }));
  // With "none" the field is not set at all, which a client can tell apart from a cable state sent
  // as unspecified.
  EXPECT_FALSE(masked.got().back().peripheral().expansions(1).status().has_cable_link_state());
  ASSERT_TRUE(sim_->Ctl({{"cmd", "expansion.remove"}, {"id", "x3"}}));
}

constexpr double kMiB = 1 << 20;
// Must equal the pool id in State(), as it also names the pool's folder and its entry in the
// sampled figures.
const std::string kPool = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The disk of a slot in a disk-state message (slots count from 1).
const v2::Disk& DiskIn(const v2::DiskStateResponse& m, int slot) { return m.slot(slot - 1).disk(); }

TEST_F(StateStreamsTest, NoStatisticsUntilTheyAreSwitchedOn) {
  auto disks = Disks();
  Reader<v2::SpaceStateResponse> spaces([this](grpc::ClientContext* ctx) { return storage_->SpaceState(ctx, {}); });
  ASSERT_TRUE(pellix::testing::Eventually([&] { return disks->count() == 1 && spaces.count() == 1; }));
  // The message is copied into a local because DiskIn returns a reference into it and got()
  // returns a temporary.
  const auto off = disks->got().front();
  EXPECT_FALSE(DiskIn(off, 1).stats().has_io());
  // No record here has a "temperature", so the default of 35 shows while there is no sample.
  EXPECT_EQ(DiskIn(off, 1).info().smart_attr().temperature_celsius(), 35u);
  EXPECT_FALSE(spaces.got().front().space(0).has_stats());
  // With the interval off, even a sample asked for by hand is refused.
  auto refused = sim_->Ctl({{"cmd", "fwstorage.sample"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("disk statistics are off"), std::string::npos) << refused.error().message();
  // A negative number, a string and a fraction must all be refused with the same message. Zero is
  // not among them, as it switches statistics off.
  for (const auto& bad : {boost::json::value(-1), boost::json::value("10s"), boost::json::value(1.5)}) {
    auto set = sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "statsIntervalMs"}, {"value", bad}});
    ASSERT_FALSE(set) << boost::json::serialize(bad);
    EXPECT_NE(set.error().message().find("statsIntervalMs must be a whole number from 0"), std::string::npos);
  }

  // Switched on, the streams send at once, with counters that start at zero.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "statsIntervalMs"}, {"value", 3600000}}));
  // The interval is an hour, so no timed sample can cause the second message: it comes from
  // switching statistics on.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return disks->count() == 2 && spaces.count() == 2; }));
  const auto on = disks->got().back();
  const auto& io = DiskIn(on, 1).stats().io();
  EXPECT_EQ(io.accumulative_write_kilobytes(), 0);
  EXPECT_EQ(io.write_speed_kilobytes_per_second(), 0);
  EXPECT_TRUE(spaces.got().back().space(0).stats().has_io());
}

// Statistics on, sampled when the test says: once an hour by themselves.
class StatisticsTest : public StateStreamsTest {
 protected:
  // The interval is given at the start, so the first message already has statistics. At 3,600,000
  // ms no timed sample disturbs the figures while a test runs.
  testing::Options SimOptions() override {
    object state = State();
    state["fwstorage"] = object{{"statsSeed", 17}};
    return {.state = state, .args = {"--fwstorage-stats-interval-ms", "3600000"}};
  }
  // Takes one sample as though elapsed_ms had passed, without waiting, so tests can work out exact
  // rates. When the command fails the failure is recorded and an empty object returned, on which a
  // caller's at() throws.
  boost::json::object Sample(int elapsed_ms) {
    auto got = sim_->Ctl({{"cmd", "fwstorage.sample"}, {"elapsedMs", elapsed_ms}});
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : boost::json::object{};
  }
};

TEST_F(StatisticsTest, CountersGrowWithThePoolsIOAndNeverGoBack) {
  auto disks = Disks({"slot.index", "slot.state", "slot.disk.device", "slot.disk.status", "slot.disk.info", "slot.disk.stats"});
  Reader<v2::SpaceStateResponse> spaces([this](grpc::ClientContext* ctx) { return storage_->SpaceState(ctx, {}); });
  ASSERT_TRUE(pellix::testing::Eventually([&] { return disks->count() == 1 && spaces.count() == 1; }));
  ASSERT_TRUE(DiskIn(disks->got().front(), 1).stats().has_io()) << "statistics from the first message on";

  // 40 MiB written to the mirror in ten seconds: each of its disks writes all of it.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.io"}, {"pool", kPool}, {"writeBytes", 40 << 20}, {"readBytes", 8 << 20}}));
  // Rates are the amounts over these ten seconds: 40 MiB is 40,960 KB, so 4,096 KB/s for the pool
  // and for each mirror disk. The 8 MiB read are 8,192 KB, so 819.2 KB/s for the pool and about
  // 4,096 KB in all for each disk.
  auto stats = Sample(10000);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return disks->count() == 2 && spaces.count() == 2; }));
  const auto written = disks->got().back();
  for (int slot : {1, 2}) {
    const auto& io = DiskIn(written, slot).stats().io();
    EXPECT_GE(io.accumulative_write_kilobytes(), 40 * 1024) << slot;
    EXPECT_LE(io.accumulative_write_kilobytes(), 40 * 1024 + 160) << slot;  // and its journal's drift
    // The tolerance matches the allowance above: 160 KB of drift over ten seconds is 16 KB/s.
    EXPECT_NEAR(io.write_speed_kilobytes_per_second(), 4096, 16) << slot;
    EXPECT_GE(io.accumulative_read_kilobytes(), 4 * 1024) << "each reads half" << slot;
    EXPECT_GT(io.write_operations_per_second(), 0) << slot;
  }
  EXPECT_LT(DiskIn(written, 3).stats().io().accumulative_write_kilobytes(), 1) << "a disk in no pool";
  const auto space = spaces.got().back();
  const auto& pool = space.space(0).stats().io();
  EXPECT_GE(pool.accumulative_write_kilobytes(), 40 * 1024);
  EXPECT_NEAR(pool.write_speed_kilobytes_per_second(), 4096, 16);
  // The range runs from 819.1 to 823.3 KB/s, leaving room for drift, which adds to the reads and
  // does not lower them.
  EXPECT_NEAR(pool.read_speed_kilobytes_per_second(), 819.2 + 2, 2.1);
  // The control API tells the same figures.
  EXPECT_EQ(stats.at("disks").at("d1").at("writeBytes").to_number<double>() / 1024,
            DiskIn(written, 1).stats().io().accumulative_write_kilobytes());
  // The control command counts bytes and the stream kilobytes. Dividing a double by 1,024 only
  // changes its exponent, so comparing for exact equality is sound.
  EXPECT_EQ(stats.at("pools").at(kPool).at("writeBytes").to_number<double>() / 1024, pool.accumulative_write_kilobytes());

  // A file written into the pool's folder counts as written.
  std::ofstream(sim_->sandbox() + "/volume/" + kPool + "/upload.bin") << std::string(3 << 20, 'u');
  // This still reads the earlier message, which space holds as a copy. The file above was written
  // through a temporary stream, so it is flushed and closed before the next sample.
  const double before = pool.accumulative_write_kilobytes();
  (void)Sample(1000);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return spaces.count() == 3; }));
  EXPECT_GE(spaces.got().back().space(0).stats().io().accumulative_write_kilobytes(), before + 3 * 1024);

  // Idle samples only drift: nothing goes back, and temperatures stay in their band.
  boost::json::object last;
  for (int i = 0; i < 20; ++i) last = Sample(10000);
  const auto& d1 = last.at("disks").at("d1");
  // Waits for the figures of the last sample and not for a number of messages, so it does not
  // matter whether updates were merged on the way.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    const auto back = disks->got().back();
    const auto& io = DiskIn(back, 1).stats().io();
    return io.accumulative_read_kilobytes() == d1.at("readBytes").to_number<double>() / 1024 &&
           io.accumulative_write_kilobytes() == d1.at("writeBytes").to_number<double>() / 1024;
  })) << "the last sample reaches the stream";
  const auto got = disks->got();
  // Compares each message with the one before it, over the whole history of the stream. Equal
  // counters are allowed, as an idle disk may do nothing between two samples; bay 4 is left out
  // because it holds no disk.
  for (std::size_t i = 1; i < got.size(); ++i) {
    for (int slot = 1; slot <= 3; ++slot) {
      const auto& now = DiskIn(got[i], slot);
      const auto& was = DiskIn(got[i - 1], slot).stats().io();
      EXPECT_GE(now.stats().io().accumulative_write_kilobytes(), was.accumulative_write_kilobytes());
      EXPECT_GE(now.stats().io().accumulative_read_kilobytes(), was.accumulative_read_kilobytes());
      EXPECT_GE(now.info().smart_attr().temperature_celsius(), 30u);
      EXPECT_LE(now.info().smart_attr().temperature_celsius(), 45u);
    }
  }
  EXPECT_LT(DiskIn(got.back(), 1).stats().io().write_speed_kilobytes_per_second(), 16 + 1) << "idle again";

  auto unknown = sim_->Ctl({{"cmd", "fwstorage.io"}, {"pool", "nosuch"}, {"writeBytes", 1}});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("no pool \"nosuch\""), std::string::npos) << unknown.error().message();
  EXPECT_FALSE(sim_->Ctl({{"cmd", "fwstorage.io"}, {"pool", kPool}, {"writeBytes", -5}}));
  EXPECT_FALSE(sim_->Ctl({{"cmd", "fwstorage.sample"}, {"elapsedMs", -1}}));
}

TEST_F(StatisticsTest, SamplesComeAtTheIntervalUntilSwitchedOff) {
  auto disks = Disks();
  ASSERT_TRUE(pellix::testing::Eventually([&] { return disks->count() == 1; }));
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "statsIntervalMs"}, {"value", 50}}));
  // Uses EXPECT because a fatal assertion returns void and cannot stand in a lambda that returns a
  // number. A failed command counts as 0 samples, so the wait below runs out of time instead of
  // throwing.
  auto samples = [&] {
    auto stats = sim_->Ctl({{"cmd", "fwstorage.stats"}});
    EXPECT_TRUE(stats) << stats.error().message();
    EXPECT_EQ(stats ? stats->at("intervalMs") : boost::json::value(), 50);
    return stats ? stats->at("samples").to_number<int>() : 0;
  };
  const int first = samples();
  // Five further samples show that the timer repeats and did not fire just once after the change.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return samples() >= first + 5; }));
  // I/O reaches the stream with the next sample, unasked.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.io"}, {"pool", kPool}, {"writeBytes", 1 << 20}}));
  // 1 MiB is 1,024 KB, and the mirror writes all of it to d1, so this one disk must reach the full
  // amount.
  ASSERT_TRUE(pellix::testing::Eventually(
      [&] { return DiskIn(disks->got().back(), 1).stats().io().accumulative_write_kilobytes() >= 1024; }));

  ASSERT_TRUE(sim_->Ctl({{"cmd", "fwstorage.set"}, {"key", "statsIntervalMs"}, {"value", 0}}));
  ASSERT_TRUE(pellix::testing::Eventually([&] { return !DiskIn(disks->got().back(), 1).stats().has_io(); }));
  // Counted after the message that drops the statistics. The 300 ms that follow would hold about
  // six samples at the old interval of 50 ms.
  const auto sent = disks->count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(disks->count(), sent) << "no samples while off";
}

// The image pool's own loop device counts its writes (root, a loop device and Btrfs).
class ImagePoolStatisticsTest : public StatisticsTest {
 protected:
  // Takes the options of the base fixture, statistics included, and marks their only pool as an
  // image pool. The qualified call matters: an unqualified one would call this override again
  // without end.
  testing::Options SimOptions() override {
    auto options = StatisticsTest::SimOptions();
    options.state["pools"].as_array().at(0).as_object()["image"] = true;
    return options;
  }
  void SetUp() override {
    // The reason is empty when image pools can be used here. Otherwise the skip returns before a
    // simulator is started, and TearDown finds none to stop.
    if (auto why = core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    StatisticsTest::SetUp();
  }
};

TEST_F(ImagePoolStatisticsTest, WritesOnTheImageReachThePoolsCounters) {
  // This sample sets the baseline, so that writes made while the image was set up are not taken
  // for the test's own.
  const auto first = Sample(1000);
  const double before = first.at("pools").at(kPool).at("writeBytes").to_number<double>();
  const std::string path = sim_->sandbox() + "/volume/" + kPool + "/big.bin";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  // Forces the data out of the page cache to the device. Without it the file could be deleted
  // before its blocks were written, and the device would have nothing to count.
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
  // Removed again, the file leaves the pool's usage as it was; the device did the writes
  // all the same, and counts each once it is done: it may come a sample later.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Each try takes a new sample, because with the hourly interval the counters do not move by
  // themselves. The total is compared with the baseline, so the 8 MiB may be spread over several
  // samples.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    const auto s = Sample(1000);
    return s.at("pools").at(kPool).at("writeBytes").to_number<double>() - before >= 8 * kMiB;
  })) << boost::json::serialize(Sample(1000));
}

}  // namespace
}  // namespace tavsim::fwstorage
