/*
 * Stands in for the iSCSI service where the feature is not supported, so callers can hold an
 * ISCSIService without asking whether it exists. Data operations all go through one helper that
 * returns kErrISCSINotSupported, ignoring their arguments. Lifecycle calls do nothing and report
 * nothing, so startup and shutdown run the same way on such a system. The object keeps no state,
 * and its calls may come in any order.
 */
#include "internal/iscsi/errors.h"
#include "internal/iscsi/service.h"

namespace tavix::iscsi {
namespace {

class NoOpISCSIService final : public ISCSIService {
 public:
  pellix::Result<HostGroup> CreateHostGroup(const pellix::Context&, CreateHostGroupOptions) override { return No(); }
  pellix::Result<LUN> CreateLUN(const pellix::Context&, CreateLunOptions) override { return No(); }
  pellix::Status DeleteHostGroup(const pellix::Context&, const DeleteHostGroupOptions&) override { return No(); }
  pellix::Status DeleteLUN(const pellix::Context&, const DeleteLunOptions&) override { return No(); }
  pellix::Result<std::optional<std::vector<SessionInfo>>> GetAllSessions(const pellix::Context&) override {
    return No();
  }
  pellix::Result<HostGroup> GetHostGroup(const pellix::Context&, const Uuid&) override { return No(); }
  pellix::Result<LUN> GetLUN(const pellix::Context&, const Uuid&) override { return No(); }
  void Init() override {}
  pellix::Result<std::optional<std::vector<HostGroup>>> ListHostGroups(const pellix::Context&) override {
    return No();
  }
  pellix::Result<std::optional<std::vector<LUN>>> ListLUNs(const pellix::Context&,
                                                           const std::optional<ListLunsOptions>&) override {
    return No();
  }
  PoolReadyCallback OnStoragePoolReady() override {
    // A callable with an empty body, not an empty function: the caller can invoke it without a
    // check.
    return [](const pellix::Context&, const ReadyPool&) {};
  }
  void PostRestore() override {}
  void Shutdown() override {}
  pellix::Status UnmountLUNsByPoolID(const pellix::Context&, const std::string&) override { return No(); }
  pellix::Result<HostGroup> UpdateHostGroup(const pellix::Context&, const Uuid&, UpdateHostGroupOptions) override {
    return No();
  }
  pellix::Result<LUN> UpdateLUN(const pellix::Context&, const Uuid&, UpdateLUNOptions) override { return No(); }

 private:
  // Returns the bare unexpected value, which converts to a Status as well as to a Result of any
  // value type, so one helper serves all the signatures above.
  static std::unexpected<pellix::Error> No() { return pellix::Fail(kErrISCSINotSupported); }
};

}  // namespace

std::unique_ptr<ISCSIService> NewNoOpService() { return std::make_unique<NoOpISCSIService>(); }

}  // namespace tavix::iscsi
