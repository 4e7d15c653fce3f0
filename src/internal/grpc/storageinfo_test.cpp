// The storage-information stream against a real gRPC server on loopback: the picture it
// sends, and many events with several clients.
#include "internal/grpc/storageinfo.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pkg/storage/storagetest/fake.h"

namespace tavix::grpcsvc {
namespace {

namespace ps = pkg::storage;
using namespace std::chrono_literals;

// The one storage picture both stream tests build on. Only `usage` varies, so a reader can tell by
// the pool's used bytes which picture it was sent.
ps::Storage Picture(std::uint64_t usage) {
  ps::Storage s;
  // Both groups' recommended disk sizes, 900 and 300, are smaller than the sizes of their members,
  // 1000 and 500. The used-size checks can therefore tell a group's figure from the raw size.
  s.pools = {{.number = 1,
              .id = "p1",
              .prefer_level = "raid5",
              .type = "lvm",
              .status = "fullyOperational",
              .capacity = 4000,
              .usage = usage,
              .raid_groups = {{.number = 1, .id = "g1", .current_level = "raid5", .recommended_disk_size = 900},
                              {.number = 1, .id = "c1", .is_ssd_cache = true, .current_level = "raid1",
                               .recommended_disk_size = 300}}}};
  // Slots 1 and 2 are members of g1; slots 3 and 4 belong to no pool. The two at risk differ in
  // their reasons: slot 3 has one, slot 4 has two.
  s.disks = {{.slot_id = "1", .pool_id = "p1", .raid_group_id = "g1", .state = "optimal", .size = 1000},
             {.slot_id = "2", .pool_id = "p1", .raid_group_id = "g1", .state = "processing", .size = 1000},
             {.slot_id = "3", .state = "atRisk", .size = 1000, .risk_reasons = {"DISK_RISK_REASON_INVESTIGATION_NEEDED"}},
             {.slot_id = "4",
              .state = "atRisk",
              .size = 1000,
              .risk_reasons = {"DISK_RISK_REASON_TOO_MANY_BAD_SECTORS", "DISK_RISK_REASON_SMART_CHECK_FAILED"}}};
  ps::CacheSlot c;
  c.slot_id = "1";
  c.pool_id = "p1";
  c.raid_group_id = "c1";
  c.state = "optimal";
  c.size = 500;
  s.cache_slots = {c};
  return s;
}

// Calls BuildStorageInfo directly, with no server, and checks how each part of the picture is
// translated, then how single pool status words are.
TEST(StorageInfo, ThePictureNamesPoolsDisksEnclosuresAndCacheSlots) {
  auto log = pellix::logger::Discard();
  // The event carries the id of the pool in the picture, so its speeds land on that pool.
  // Fractions are cut, not rounded: 12.9 becomes 12 and 3.2 becomes 3.
  auto r = BuildStorageInfo(
      Picture(30), [](const std::string&) { return multipool::ProvisionState::kProvisioned; },
      ps::PoolIOStatUpdatedEvent{.pool_id = "p1", .io_stat = {.read_kbps = 12.9, .write_kbps = 3.2}}, *log);
  ASSERT_EQ(r.pools_size(), 1);
  const auto& p = r.pools(0);
  EXPECT_EQ(p.status(), v1::POOL_STATUS_FULLY_OPERATIONAL);
  EXPECT_EQ(p.preferred_level(), tavix::firmware::storage::v2::RAID_LEVEL_5);
  EXPECT_EQ(p.initialization_status(), v1::INITIALIZATION_STATUS_SUCCESSFUL);
  EXPECT_EQ(p.raid_groups_size(), 2) << "the SSD-cache group is listed too";
  EXPECT_TRUE(p.raid_groups(1).is_ssd_cache());
  EXPECT_EQ(p.read_speed_kilobytes_per_second(), 12u);
  EXPECT_EQ(p.write_speed_kilobytes_per_second(), 3u);
  // The ids are the numbers in the slot ids "1" and "2"; the disks without a pool id must not
  // appear.
  EXPECT_EQ(std::vector<std::uint32_t>(p.disk_ids().begin(), p.disk_ids().end()), (std::vector<std::uint32_t>{1, 2}));
  ASSERT_EQ(r.disks_size(), 4);
  EXPECT_EQ(r.disks(1).status(), v1::DISK_STATUS_OPTIMAL) << "processing shows as optimal";
  EXPECT_EQ(r.disks(2).status(), v1::DISK_STATUS_UNSPECIFIED);
  EXPECT_EQ(r.disks(3).status(), v1::DISK_STATUS_MULTIPLE_RISKS);
  // A disk in a group counts as used up to the group's recommended size, 900 of 1000; slot 3, in
  // no group, reports its full 1000.
  EXPECT_EQ(r.disks(0).used_size_bytes(), 900u);
  EXPECT_EQ(r.disks(2).used_size_bytes(), 1000u);
  // The picture holds no enclosure, yet two entries are expected: an absent one is still listed,
  // with its index and is_present false.
  ASSERT_EQ(r.expansions_size(), 2);
  EXPECT_FALSE(r.expansions(0).is_present());
  EXPECT_EQ(r.expansions(1).index(), 2u);
  ASSERT_EQ(r.cache_slots_size(), 1);
  // As with disks, the size comes from the group: c1 gives 300 for a slot of 500. The pool is then
  // named by its number, 1, not by its id "p1".
  EXPECT_EQ(r.cache_slots(0).used_size_bytes(), 300u);
  EXPECT_EQ(std::vector<std::uint32_t>(r.cache_slots(0).pool_ids().begin(), r.cache_slots(0).pool_ids().end()),
            (std::vector<std::uint32_t>{1}));
  // Without a statistics event the speeds are 0.
  auto plain = BuildStorageInfo(Picture(30), {}, std::nullopt, *log);
  EXPECT_EQ(plain.pools(0).read_speed_kilobytes_per_second(), 0u);
  // `provision` is an empty function here, which BuildStorageInfo has to accept without calling
  // it; NewStorageInfo refuses the same value.
  EXPECT_EQ(plain.pools(0).initialization_status(), v1::INITIALIZATION_STATUS_UNSPECIFIED);

  struct Case {
    std::string word;
    v1::PoolStatus want;
  };
  // The last two words both have to give UNSPECIFIED: a status without a counterpart in the stream
  // must not fail the whole response.
  for (const auto& c : std::vector<Case>{{"noDataProtectionYet", v1::POOL_STATUS_NO_DATA_PROTECTION_YET},
                                         {"raidBadBlocksAtRisk", v1::POOL_STATUS_RAID_BAD_BLOCKS_AT_RISK},
                                         {"knavStorageFound", v1::POOL_STATUS_KNAV_STORAGE_FOUND},
                                         {"tavixStorageFound", v1::POOL_STATUS_UNSPECIFIED},
                                         {"bogus", v1::POOL_STATUS_UNSPECIFIED}}) {
    auto s = Picture(0);
    s.pools[0].status = c.word;
    EXPECT_EQ(BuildStorageInfo(s, {}, std::nullopt, *log).pools(0).status(), c.want) << c.word;
  }
}

// Three clients read while 1000 events are published as fast as the loop runs. Pictures in between
// may be skipped, but each client must end with the last one, and no stream may have two writes
// open at a time.
TEST(StorageInfo, ManyEventsReachEveryClientWithoutOverlappingWrites) {
  auto fake = std::make_shared<ps::storagetest::FakeService>();
  fake->SetStorage(Picture(0));
  std::mutex mu;
  std::map<const void*, bool> writing;
  std::atomic<int> overlaps{0};
  auto svc = NewStorageInfo({.log = pellix::logger::Discard(),
                             .storage = fake,
                             .provision = [](const std::string&) { return multipool::ProvisionState::kProvisioned; },
                             .on_write = [&](const void* s, bool started) {
                               std::lock_guard lock(mu);
                               // A start while the stream's flag is still set means the previous
                               // write has not ended. A stream seen for the first time reads as
                               // false, so its first write is not counted.
                               if (started && writing[s]) ++overlaps;
                               writing[s] = started;
                             }});
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port; `port` is filled in by BuildAndStart, so the
  // channel can only be made after it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(svc.get());
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = v1::StorageAPI::NewStub(channel);

  struct Client {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<v1::StorageInfoResponse>> reader;
    v1::StorageInfoResponse first;
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_unique<Client>();
    // A stream that never brings the last state fails the test instead of hanging it.
    c->ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    c->reader = stub->StorageInfo(&c->ctx, v1::StorageInfoRequest{});
    // Reading the first picture before any event is published proves that it doesn't depend on
    // one, and that all three streams are open before the burst begins.
    ASSERT_TRUE(c->reader->Read(&c->first)) << "the picture comes at once";
    EXPECT_EQ(c->first.pools(0).used_bytes(), 0u);
    clients.push_back(std::move(c));
  }
  constexpr int kEvents = 1000;
  std::vector<std::thread> readers;
  // Sized before the threads start and never resized, so each reader can write its own element
  // without a lock; the main thread looks at them only after the joins.
  std::vector<std::uint64_t> last(clients.size(), 0);
  std::vector<int> received(clients.size(), 0);
  for (std::size_t i = 0; i < clients.size(); ++i)
    readers.emplace_back([&, i] {
      v1::StorageInfoResponse r;
      while (clients[i]->reader->Read(&r)) {
        ++received[i];
        last[i] = r.pools(0).used_bytes();
        if (last[i] == kEvents) break;
      }
    });
  for (int k = 1; k <= kEvents; ++k) {
    // The storage is changed before its event is published, so a pusher that reads it on event k
    // finds usage k or later. In the other order the last read could still find 999, and the
    // readers would wait until their deadline.
    fake->SetStorage(Picture(static_cast<std::uint64_t>(k)));
    // Each payload differs from the one before: a subject passes over a repeated one.
    if (k % 2 == 0) {
      // 1000 is even, so the final state is announced by a statistics event; these must bring a
      // fresh picture too, not only the usage changes.
      fake->Publish(ps::events::kPoolIOStatUpdated,
                    ps::PoolIOStatUpdatedEvent{.number = k, .pool_id = "p1", .io_stat = {.read_kbps = double(k)}});
    } else {
      fake->Publish(ps::events::kPoolUsageChanged,
                    ps::PoolUsageChangedEvent{.pool_id = "p1", .usage = static_cast<std::uint64_t>(k)});
    }
  }
  for (auto& t : readers) t.join();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(last[i], static_cast<std::uint64_t>(kEvents)) << "client " << i << " ends with the last state";
    // The first picture was read outside the threads and isn't counted. At least one push must
    // follow to reach 1000, and merging bursts can only keep the number at or below one per event.
    EXPECT_GE(received[i], 1);
    EXPECT_LE(received[i], kEvents);
  }
  EXPECT_EQ(overlaps.load(), 0);
  // The readers stopped at the last state while their streams were still open. Without the cancel,
  // Finish would wait for the server to end the call; its status is dropped because a cancelled
  // call doesn't end with OK.
  for (auto& c : clients) c->ctx.TryCancel();
  for (auto& c : clients) (void)c->reader->Finish();
  svc->Stop();
  server->Shutdown(std::chrono::system_clock::now() + 2s);
}

// The stream without its logger, the storage service or the pools' provisioning is refused
// by name: it would answer with pools whose initialization it cannot tell.
TEST(StorageInfoNew, WithoutACollaboratorIsRefusedByName) {
  auto fake = std::make_shared<ps::storagetest::FakeService>();
  const auto provision = [](const std::string&) { return multipool::ProvisionState::kProvisioned; };
  struct Case {
    std::string member;
    StorageInfoOptions options;
  };
  // Each case sets two of the three required members and leaves out the one it is named after, so
  // the message can only be about that one.
  const std::vector<Case> cases = {
      {"log", {.storage = fake, .provision = provision}},
      {"storage", {.log = pellix::logger::Discard(), .provision = provision}},
      {"provision", {.log = pellix::logger::Discard(), .storage = fake}},
  };
  for (const auto& c : cases) {
    try {
      auto svc = NewStorageInfo(c.options);
      // Reached only when nothing was thrown.
      ADD_FAILURE() << c.member << ": service made";
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find("grpcsvc::StorageInfoOptions." + c.member + " is required"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace tavix::grpcsvc
