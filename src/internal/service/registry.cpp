#include "internal/service/registry.h"

#include <fmt/format.h>

#include "pkg/tvorm/orm.h"

namespace tavix::service {

const model::Service* RowOf(std::string_view name) {
  if (name == kSMB) return &model::kSambaService;
  if (name == kTimeMachine) return &model::kTimeMachineService;
  if (name == kNFS) return &model::kNFSService;
  if (name == kADIntegration) return &model::kADIntegrationService;
  return nullptr;
}

Registry::Registry(std::shared_ptr<pellix::database::Service> db, pellix::logger::LoggerPtr log)
    : db_(std::move(db)), log_(log ? std::move(log) : pellix::logger::Discard()) {}

pellix::Result<Settings> Registry::GetServiceSettings(const pellix::Context& ctx, std::string_view name) const {
  const model::Service* row = RowOf(name);
  if (row == nullptr) return pellix::Fail(pellix::Error(kUnknownService, fmt::format("unknown service {:?}", name)));
  PX_ASSIGN_OR_RETURN(auto found, db_->QueryRow(ctx, "SELECT enable FROM services WHERE id = $1::uuid", tvorm::ToString(row->id)));
  Settings s{.name = std::string(name)};
  if (found) {
    auto on = (*found)[0].Bool();
    if (!on) return pellix::Fail(pellix::Wrapf(std::move(on).error(), "read service {}", name));
    s.enabled = *on;
  }
  return s;
}

void Registry::AddPostServiceUpdateFns(std::string_view name, std::vector<PostServiceUpdateFn> fns) {
  std::lock_guard lock(mu_);
  auto& list = hooks_[std::string(name)];
  for (auto& fn : fns) list.push_back(std::move(fn));
}

pellix::Status Registry::SetEnabled(const pellix::Context& ctx, std::string_view name, bool enabled) {
  const model::Service* row = RowOf(name);
  if (row == nullptr) return pellix::Fail(pellix::Error(kUnknownService, fmt::format("unknown service {:?}", name)));
  PX_TRY(db_->Query(ctx,
                    "INSERT INTO services (id, name, enable) VALUES ($1::uuid, $2, $3) "
                    "ON CONFLICT (id) DO UPDATE SET enable = EXCLUDED.enable",
                    tvorm::ToString(row->id), row->name, enabled));
  std::vector<PostServiceUpdateFn> hooks;
  {
    std::lock_guard lock(mu_);
    if (auto it = hooks_.find(name); it != hooks_.end()) hooks = it->second;
  }
  for (const auto& fn : hooks) {
    if (auto st = fn(name); !st) log_->Error("post service update of {}: {}", name, st.error());
  }
  return pellix::Ok();
}

}  // namespace tavix::service
