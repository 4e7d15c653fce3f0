#include "pkg/protect/m365backup/onedrive/permission.h"

#include <algorithm>

#include <fmt/ranges.h>

namespace tavix::protect::m365backup::onedrive {

using pellix::Error;
using pellix::Status;

namespace {

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool IdentityMatches(const std::optional<msgraph::Identity>& who, const std::string& id, const std::string& email) {
  if (!who) return false;
  if (!id.empty() && id == who->id) return true;
  return !email.empty() && email == who->email;
}

}  // namespace

PermissionRestorer::PermissionRestorer(const msgraph::Client& graph, std::string target_user_id,
                                       pellix::logger::LoggerPtr logger)
    : drive_(graph.UserDrive(target_user_id)),
      target_user_id_(std::move(target_user_id)),
      logger_(logger ? std::move(logger) : pellix::logger::Discard()) {}

bool PermissionRestorer::PermissionsMatch(const msgraph::Permission& current, const Permission& backed_up) {
  if (current.roles.size() != backed_up.roles.size() || Sorted(current.roles) != Sorted(backed_up.roles)) return false;
  if (!current.granted_to) return false;
  if (backed_up.type == "user") return IdentityMatches(current.granted_to->user, backed_up.user_id, backed_up.user_email);
  if (backed_up.type == "group") {
    return IdentityMatches(current.granted_to->group, backed_up.group_id, backed_up.group_email);
  }
  return false;
}

Status PermissionRestorer::RestoreItemPermissions(const pellix::Context& ctx, std::string_view target_item_id,
                                                  const std::vector<Permission>& permissions) const {
  if (permissions.empty()) return pellix::Ok();
  std::vector<Error> failures;
  auto create = [&](const Permission& p) {
    if (auto st = CreatePermission(ctx, target_item_id, p); !st) {
      failures.push_back(pellix::Wrapf(std::move(st).error(), "failed to create permission for item {}", target_item_id));
    }
  };

  auto req = drive_.GetPermissions(target_item_id);
  auto page = req.Next(ctx);
  if (!page) {
    // Nothing is known of the current grants: none is removed, every backed-up one is made.
    for (const auto& p : permissions) create(p);
  } else {
    for (const auto& cur : page->value) {
      bool wanted = std::any_of(permissions.begin(), permissions.end(),
                                [&](const Permission& p) { return PermissionsMatch(cur.data, p); });
      if (wanted) continue;
      // Grants the backup cannot hold stay: one inherited from a folder above cannot be
      // deleted on this item, and the owner's own grant is never the restore's to take.
      if (cur.data.inherited_from.has_value()) continue;
      if (std::find(cur.data.roles.begin(), cur.data.roles.end(), "owner") != cur.data.roles.end()) continue;
      if (auto st = drive_.DeletePermission(ctx, target_item_id, cur.data.id); !st) {
        failures.push_back(pellix::Wrapf(std::move(st).error(), "failed to delete permission {}", cur.data.id));
      }
    }
    for (const auto& p : permissions) {
      bool present = std::any_of(page->value.begin(), page->value.end(),
                                 [&](const auto& cur) { return PermissionsMatch(cur.data, p); });
      if (!present) create(p);
    }
  }
  if (failures.empty()) return pellix::Ok();
  return pellix::Fail(pellix::Join(std::move(failures)));
}

Status PermissionRestorer::CreatePermission(const pellix::Context& ctx, std::string_view target_item_id,
                                            const Permission& permission) const {
  if (permission.roles.size() == 1 && permission.roles.front() == "owner") {
    logger_->Info("skipping owner permission for item {}: type={}, email={} (owner permissions are implicit)",
                  target_item_id, permission.type, permission.user_email);
    return pellix::Ok();
  }
  std::vector<std::string> roles;
  for (const auto& r : permission.roles) {
    if (r != "owner") roles.push_back(r);
  }
  if (roles.empty()) {
    logger_->Info("skipping permission for item {}: all roles were owner (implicit)", target_item_id);
    return pellix::Ok();
  }
  std::string id, email, display_name;
  if (permission.type == "user") {
    id = permission.user_id, email = permission.user_email, display_name = permission.user_display_name;
  } else if (permission.type == "group") {
    id = permission.group_id, email = permission.group_email, display_name = permission.group_display_name;
  } else {
    logger_->Warn("unknown permission type: {}", permission.type);
    return pellix::Failf("unknown permission type: {}", permission.type);
  }
  logger_->Debug("creating {} permission for item {}: id={}, email={}, displayName={}, roles={}", permission.type,
                 target_item_id, id, email, display_name, roles);
  if (!id.empty()) {
    auto got = drive_.InviteUserByID(ctx, target_item_id, id, roles, false);
    if (!got) {
      logger_->Error("failed to create {} permission by ID: id={}, error={}", permission.type, id, got.error());
      return pellix::Fail(std::move(got).error());
    }
    return pellix::Ok();
  }
  if (!email.empty()) {
    auto got = drive_.InviteUserByEmail(ctx, target_item_id, email, roles, false);
    if (!got) {
      logger_->Error("failed to create {} permission by email: email={}, error={}", permission.type, email,
                     got.error());
      return pellix::Fail(std::move(got).error());
    }
    return pellix::Ok();
  }
  logger_->Warn("{} permission missing both ID and email, skipping: displayName={}", permission.type, display_name);
  return pellix::Failf("{} permission missing both ID and email", permission.type);
}

}  // namespace tavix::protect::m365backup::onedrive
