// A writer manager that hands out writer slots and writes nothing: it stands in until the
// chunk writer lands in this package (then this file goes away).
#include <memory>

#include "semaphore.h"
#include "writer_manager.h"

namespace tavix::repository::v2 {
namespace {

class SlotOnlyManager;

// Holds a slot and nothing else: a non-null sem_ means that the slot is still taken.
class NoPackWriter final : public PackWriter {
 public:
  explicit NoPackWriter(WeightedSemaphore* sem) : sem_(sem) {}
  ~NoPackWriter() override { (void)Close(); }
  pellix::Status Close() override {
    // Setting the pointer to null after the release lets Close run again from the destructor
    // without freeing a second slot.
    if (sem_ != nullptr) sem_->Release(1);
    sem_ = nullptr;
    return pellix::Ok();
  }
  pellix::Status Commit(Txn&) override { return pellix::Ok(); }
  void CommittedCallback() override {}
  pellix::Status Sync() override { return pellix::Ok(); }
  // Storing a chunk fails, while an operation that writes none can still go through Sync, Commit
  // and Close.
  pellix::Result<std::uint64_t> WriteChunk(const ChunkID&, std::string_view, bool, bool) override {
    return pellix::Failf("write chunk to pack: chunk writer not available");
  }

 private:
  WeightedSemaphore* sem_;
};

// Limits writers through the semaphore just as the full manager does, so waiting and cancelling
// can be exercised. Writers point to sem_ and must be gone before the manager is.
class SlotOnlyManager final : public PackWriterManager {
 public:
  pellix::Result<std::unique_ptr<PackWriter>> GetWriter(const pellix::Context& ctx) override {
    if (auto st = sem_.Acquire(ctx, 1); !st) return pellix::Fail(pellix::Wrap(st.error(), "acquire write slot"));
    return std::unique_ptr<PackWriter>(std::make_unique<NoPackWriter>(&sem_));
  }
  pellix::Status AcquireAllWriterSlots(const pellix::Context& ctx) override {
    return sem_.Acquire(ctx, kWriterSlots);
  }
  void ReleaseAllWriterSlots() override { sem_.Release(kWriterSlots); }
  // An empty result means zero packs sealed and no error.
  SealResult SealAllActivePacks() override { return {}; }
  pellix::Status Close() override { return pellix::Ok(); }

 private:
  WeightedSemaphore sem_{kWriterSlots};
};

}  // namespace

// Has the same signature as the function in writer.cpp, so a binary can link only one of the two.
pellix::Result<std::unique_ptr<PackWriterManager>> NewPackWriterManager(Store*, Sequence*,
                                                                       const std::filesystem::path&,
                                                                       std::uint64_t, int) {
  return std::unique_ptr<PackWriterManager>(std::make_unique<SlotOnlyManager>());
}

}  // namespace tavix::repository::v2
