// The activity events of the iSCSI service.
#include "internal/iscsi/platform.h"

namespace tavix::iscsi {
namespace {

class NoEventReporter final : public EventReporter {
 public:
  void LunCreated(const UserRef&, const LUN&, std::int64_t, const std::vector<ISCSITarget>&) override {}
  void LunRemoved(const UserRef&, const LUN&) override {}
  void LunUpdated(const UserRef&, const LUN&, const LUN&) override {}
  void LunMappedToHostGroup(const UserRef&, const LUN&, const HostGroup&) override {}
  void LunUnmappedFromHostGroup(const UserRef&, const LUN&, const HostGroup&) override {}
  void HostGroupCreated(const UserRef&, const HostGroup&) override {}
  void HostGroupDeleted(const UserRef&, const HostGroup&) override {}
  void HostGroupEnabled(const UserRef&, const HostGroup&) override {}
  void HostGroupDisabled(const UserRef&, const HostGroup&) override {}
};

}  // namespace

std::shared_ptr<EventReporter> NoEvents() { return std::make_shared<NoEventReporter>(); }

}  // namespace tavix::iscsi
