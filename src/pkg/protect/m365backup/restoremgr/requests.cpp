#include "pkg/protect/m365backup/restoremgr/requests.h"

namespace tavix::m365backup::restoremgr {

RestorationRequests::RestorationRequests(RestorationRequestsOptions options)
    : options_(std::move(options)), manager_(NewRestoreManager({})) {}
RestorationRequests::~RestorationRequests() = default;
void RestorationRequests::AddOnRestoreStatusChangedCallback(RestoreStatusChangedCallback fn) {
  std::lock_guard lock(callback_mu_);
  callback_ = std::move(fn);
}
pellix::Result<RestorationWithUsers> RestorationRequests::CreateOneDriveRestorationByEmail(
    const pellix::Context&, std::string_view, std::string_view, std::string_view, std::uint64_t,
    const std::vector<std::string>&, std::string_view, bool, std::string_view) {
  return pellix::Failf("not built");
}
pellix::Result<RestorationWithUsers> RestorationRequests::CreateMailboxRestorationByEmail(
    const pellix::Context&, std::string_view, std::string_view, std::string_view, std::uint64_t,
    const std::vector<std::string>&, const std::vector<std::string>&, std::string_view, std::string_view) {
  return pellix::Failf("not built");
}
pellix::Result<std::vector<RestorationWithUsers>> RestorationRequests::ListRestorationsWithUsers(const pellix::Context&) {
  return pellix::Failf("not built");
}
pellix::Result<std::vector<RestorationWithUsers>> RestorationRequests::ListRestorationsWithUsersByTask(
    const pellix::Context&, std::string_view) {
  return pellix::Failf("not built");
}
pellix::Result<RestorationWithUsers> RestorationRequests::GetRestorationWithUsers(const pellix::Context&,
                                                                                std::string_view) {
  return pellix::Failf("not built");
}
pellix::Status RestorationRequests::CancelRestoration(const pellix::Context&, std::string_view) {
  return pellix::Failf("not built");
}
pellix::Result<RestorationScope> RestorationRequests::GetRestorationScope(const pellix::Context&,
                                                                         const RestorationWithUsers&) {
  return pellix::Failf("not built");
}
pellix::Result<RestorationErrorLog> RestorationRequests::OpenRestorationErrorLog(const pellix::Context&,
                                                                               std::string_view) {
  return pellix::Failf("not built");
}
void RestorationRequests::OnRestoreStatusChanged(const pellix::Context&, const RestorationWithUsers&) {}

}  // namespace tavix::m365backup::restoremgr
