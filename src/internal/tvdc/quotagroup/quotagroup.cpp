/*
 * Splits the used space of one folder into personal, shared and other by three quota requests, and
 * gathers failures so that one failed group does not hide the rest.
 */
#include "internal/tvdc/quotagroup/quotagroup.h"

#include <vector>

#include "internal/tvpath/servicepath.h"

namespace tavix::tvdc::quotagroup {

std::pair<GroupUsage, pellix::Status> GetMinPoolGroupUsage(const pellix::Context& ctx, quota::Source& source) {
  auto srv = tvpath::GetMinPoolServicePath();
  if (!srv) return {{}, pellix::Fail(pellix::Wrap(std::move(srv).error(), "get min service paths failed"))};
  std::vector<pellix::Error> failures;
  auto ask = [&](quota::Group group, std::string_view what) {
    auto q = source.DriveQuotaGroupGet(ctx, srv->String(), group, true);
    if (q) return *q;
    failures.push_back(pellix::Wrapf(std::move(q).error(), "{}", what));
    return quota::Quota{};
  };
  const auto global = ask(quota::Group::kGlobal, "group global quota");
  const auto personal = ask(quota::Group::kPersonalDrive, "group personal drive quota");
  const auto shared = ask(quota::Group::kSharedDrive, "group shared drive quota");
  // Other is what the two drive groups leave of the global figure: 100 - 30 - 50 = 20. With the
  // global request failed it goes negative: 0 - 30 - 50 = -80.
  GroupUsage usage{personal.usage, shared.usage, global.usage - personal.usage - shared.usage, global.avail};
  if (failures.empty()) return {usage, pellix::Ok()};
  return {usage, pellix::Fail(pellix::Join(std::move(failures)))};
}

}  // namespace tavix::tvdc::quotagroup
