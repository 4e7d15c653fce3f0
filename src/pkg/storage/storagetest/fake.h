// A storage service for other packages' tests: the storage picture is whatever the test
// sets, events are published by name on a real bus (the LVM/Btrfs backend's subjects by
// default), any operation can be made to fail, and every call is logged.
//
//   storagetest::FakeService svc;
//   svc.SetStorage({.pools = {{.number = 1, .id = "p1", .status = "fullyOperational"}}});
//   svc.Publish(events::kPoolStatusChanged, {.pool_id = "p1", .status = "atRisk"});
//   svc.FailNext("CreatePool", pellix::Error(ErrTaskIsProcessing));
//   EXPECT_EQ(svc.Calls().back().operation, "CreatePool");
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/storage/service.h"

namespace tavix::pkg::storage::storagetest {

class FakeService final : public Service {
 public:
  struct Call {
    std::string operation;
    std::vector<std::string> args;  // the arguments that identify the call, as text
    bool operator==(const Call&) const = default;
  };

  // A bus with the LVM/Btrfs backend's subjects.
  FakeService();
  explicit FakeService(std::shared_ptr<const EventBus> bus) : bus_(std::move(bus)) {}

  void SetStorage(Storage storage);
  void SetUnknownPoolIDs(std::vector<std::string> ids);
  void SetSmartTestHistory(std::vector<SmartTestDB> rows);
  void SetExpansionInfos(std::vector<ExpansionInfo> infos);
  void SetDroppedPoolIDs(std::vector<std::string> ids);  // what PostRestore answers
  void SetDedupInfo(const std::string& pool_id, DedupInfo info);  // none for other pools

  // The next `times` calls of the operation (by its name, "CreatePool") fail with err;
  // a negative count fails every call until ClearFailures.
  void FailNext(const std::string& operation, pellix::Error err, int times = 1);
  void ClearFailures();

  // Publishes on the bus; false when the name has no subject of that payload type.
  template <subject::Value T>
  bool Publish(std::string_view name, T payload) {
    return bus_->Publish<T>(name, std::move(payload));
  }
  template <subject::Value T>
  bool Publish(Event<T> event, T payload) {
    return bus_->Publish(event, std::move(payload));
  }

  [[nodiscard]] std::vector<Call> Calls() const;
  [[nodiscard]] std::vector<Call> CallsOf(const std::string& operation) const;
  [[nodiscard]] bool Connected() const;

  pellix::Status AssignHotspare(const pellix::Context& ctx, const std::string& slot_id) override;
  pellix::Status CancelScrub(const pellix::Context& ctx, const std::string& pool_id) override;
  pellix::Status CancelSmartTest(const pellix::Context& ctx, const std::string& slot_id, bool is_cache_slot,
                                 const std::string& aborted_by) override;
  pellix::Status CheckPoolNotStorageFound(const std::string& pool_id) override;
  pellix::Status Connect() override;
  pellix::Status ConvertHotspare(const pellix::Context& ctx, const std::string& slot_id) override;
  pellix::Status CreateCache(const CacheCreateOpts& opts) override;
  pellix::Status CreatePool(const PoolCreateOpts& opts) override;
  pellix::Status CreateSmartTest(const pellix::Context& ctx, const std::string& slot_id, bool is_cache_slot,
                                 const SmartTestType& type) override;
  pellix::Status DeletePool(const std::string& pool_id) override;
  pellix::Status DeleteRaidGroup(const std::string& pool_id, const std::string& raid_group_id) override;
  void Disconnect() override;
  pellix::Status EraseCacheSlot(const pellix::Context& ctx, const std::string& slot_id) override;
  pellix::Status EraseDisk(const pellix::Context& ctx, const std::string& slot_id) override;
  const EventBus& Events() const override { return *bus_; }
  pellix::Result<std::vector<ExpansionInfo>> GetExpansionInfos() override;
  pellix::Result<std::optional<DedupInfo>> GetPoolDedupInfo(const pellix::Context& ctx,
                                                            const std::string& pool_id) override;
  pellix::Result<std::vector<SmartTestDB>> GetSmartTestHistory(const pellix::Context& ctx, const std::string& slot_id,
                                                               bool is_cache_slot, const std::string& serial,
                                                               int limit) override;
  pellix::Result<Storage> GetStorage() override;
  pellix::Result<std::vector<std::string>> GetUnknownPoolIDs() override;
  pellix::Status OfflineDisk(const pellix::Context& ctx, const std::string& pool_id,
                             const std::string& slot_id) override;
  pellix::Status OnlineDisk(const pellix::Context& ctx, const std::string& pool_id,
                            const std::string& slot_id) override;
  pellix::Status PauseScrub(const pellix::Context& ctx, const std::string& pool_id) override;
  std::vector<std::string> PostRestore() override;
  pellix::Status RemoveCache(const CacheRemoveOpts& opts) override;
  pellix::Status RemoveHotspare(const pellix::Context& ctx, const std::string& slot_id) override;
  pellix::Status ReplaceDisk(const pellix::Context& ctx, const std::string& pool_id,
                             const DiskReplacesOpts& opts) override;
  pellix::Status ResumeScrub(const pellix::Context& ctx, const std::string& pool_id) override;
  pellix::Status StartScrub(const pellix::Context& ctx, const std::string& pool_id) override;
  pellix::Status UpdateCache(const CacheUpdateOpts& opts) override;
  pellix::Status UpdatePool(const PoolUpdateOpts& opts) override;
  pellix::Status UpdateRaidGroup(const pellix::Context& ctx, const std::string& pool_id,
                                 const std::string& raid_group_id, const RaidGroupUpdateOpts& opts) override;

 private:
  // Logs the call and answers the scripted failure, if any.
  pellix::Status Record(std::string operation, std::vector<std::string> args);

  std::shared_ptr<const EventBus> bus_;
  mutable std::mutex mu_;
  Storage storage_;
  std::vector<std::string> unknown_pool_ids_;
  std::vector<SmartTestDB> history_;
  std::vector<ExpansionInfo> expansions_;
  std::vector<std::string> dropped_;
  std::map<std::string, DedupInfo> dedup_;
  struct Failure {
    pellix::Error err;
    int times;
  };
  std::map<std::string, Failure> failures_;
  std::vector<Call> calls_;
  bool connected_ = false;
};

}  // namespace tavix::pkg::storage::storagetest
