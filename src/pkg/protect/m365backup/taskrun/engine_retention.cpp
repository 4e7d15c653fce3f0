/*
 * Opens the retention manager of the engine that a service belongs to and returns it as a
 * ServiceRetentionManager. OpenServiceRetentionManager picks the engine, and Wrap puts the opened
 * manager into an EngineRetention, which owns it and forwards the calls. Only the size call goes
 * through a function given per engine, so that its result can be adapted.
 */
#include "pkg/protect/m365backup/taskrun/engine_retention.h"

#include <fmt/format.h>

#include "pkg/protect/m365backup/mailbox/retention.h"
#include "pkg/protect/m365backup/onedrive/retention.h"

namespace tavix::m365backup::taskrun {

namespace {

template <typename M, typename SizeFn>
class EngineRetention final : public ServiceRetentionManager {
 public:
  EngineRetention(std::unique_ptr<M> m, SizeFn size) : m_(std::move(m)), size_(size) {}
  pellix::Status DeleteDataInVersionRange(const pellix::Context& ctx, std::uint64_t lower,
                                          std::uint64_t upper) override {
    return m_->DeleteDataInVersionRange(ctx, lower, upper);
  }
  pellix::Result<std::int64_t> GetTotalSize() override { return size_(*m_); }
  pellix::Status Close() override { return m_->Close(); }

 private:
  std::unique_ptr<M> m_;
  SizeFn size_;
};

// Deduces the type of the size lambda, which has no name a caller could write in make_unique.
template <typename M, typename SizeFn>
std::unique_ptr<ServiceRetentionManager> Wrap(std::unique_ptr<M> m, SizeFn size) {
  return std::make_unique<EngineRetention<M, SizeFn>>(std::move(m), size);
}

}  // namespace

pellix::Result<std::unique_ptr<ServiceRetentionManager>> OpenServiceRetentionManager(
    M365Service service, const std::filesystem::path& db_path, tavix::repository::v2::Bucket bucket,
    pellix::logger::LoggerPtr logger) {
  namespace od = protect::m365backup::onedrive;
  namespace mb = protect::m365backup::mailbox;
  // At most one case runs, so the bucket and the logger are moved from once.
  switch (service) {
    case M365Service::kDrive: {
      PX_ASSIGN_OR_RETURN(auto m, od::OpenRetentionManager(db_path, std::move(bucket), std::move(logger)));
      return Wrap(std::move(m), [](od::RetentionManager& r) { return r.GetTotalSize(); });
    }
    case M365Service::kMailbox: {
      PX_ASSIGN_OR_RETURN(auto m, mb::OpenRetentionManager(db_path, std::move(bucket), std::move(logger)));
      // The size is unwrapped first: a failure is returned, and only a value is cast to
      // std::int64_t.
      return Wrap(std::move(m), [](mb::RetentionManager& r) -> pellix::Result<std::int64_t> {
        PX_ASSIGN_OR_RETURN(auto n, r.GetTotalSize());
        return static_cast<std::int64_t>(n);
      });
    }
    default:
      return pellix::Fail(pellix::Errorf("unknown service: {}", String(service)));
  }
}

}  // namespace tavix::m365backup::taskrun
