#include "internal/filesharing/settings.h"

#include <algorithm>

#include "internal/filesharing/errors.h"
#include "pkg/tvorm/orm.h"

namespace tavix::filesharing {

namespace db = pellix::database;

bool IsOwnerOrAdmin(const model::User& user) {
  return user.is_owner || std::ranges::find(user.scopes, kManageDriveScope) != user.scopes.end();
}

pellix::Result<SharingSwitches> Switches::Get(const pellix::Context& ctx) const {
  SharingSwitches out;
  auto conn = db_->Acquire(ctx);
  if (!conn) {
    log_->Error("failed to read file_sharing_enabled: {}", conn.error());
    return pellix::Fail(kErrInternalError);
  }
  auto enabled = tvorm::Pluck<bool>(*conn, "SELECT file_sharing_enabled FROM settings LIMIT 1");
  if (!enabled || enabled->empty()) {
    log_->Error("failed to read file_sharing_enabled: {}",
                enabled ? pellix::Error("no settings row") : enabled.error());
    return pellix::Fail(kErrInternalError);
  }
  out.enabled = enabled->front();
  auto rows = tvorm::Find(*conn, model::FileSharingSettingsTable(), "WHERE singleton");
  if (!rows) {
    log_->Error("failed to read file_sharing_settings: {}", rows.error());
    return pellix::Fail(kErrInternalError);
  }
  if (!rows->empty()) out.non_admin_personal_drive_guest_uploads = rows->front().non_admin_personal_drive_guest_uploads;
  return out;
}

pellix::Status Switches::Update(const pellix::Context& ctx, std::optional<bool> enabled,
                                std::optional<bool> non_admin_uploads) const {
  if (enabled) {
    auto st = [&]() -> pellix::Status {
      PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
      PX_TRY(tvorm::Exec(conn, "UPDATE settings SET file_sharing_enabled = $1 WHERE 1 = 1", *enabled));
      return {};
    }();
    if (!st) {
      log_->Error("failed to update file_sharing_enabled: {}", st.error());
      return pellix::Fail(kErrInternalError);
    }
  }
  if (!non_admin_uploads) return {};
  std::vector<model::Uuid> exempt;
  if (!*non_admin_uploads) {
    auto ids = owners_admins_ ? owners_admins_() : pellix::Result<std::vector<model::Uuid>>(
                                                       pellix::Fail(pellix::Error("no identity service")));
    if (!ids) {
      log_->Error("failed to resolve owner/admin exemptions before clearing upload flags: {}", ids.error());
      return pellix::Fail(kErrInternalError);
    }
    exempt = std::move(*ids);
  }
  auto st = db_->WithTx(ctx, [&](db::Tx& tx) -> pellix::Status {
    PX_TRY(tvorm::Exec(tx,
                       "INSERT INTO file_sharing_settings (singleton, non_admin_personal_drive_guest_uploads) "
                       "VALUES (true, $1) ON CONFLICT (singleton) DO UPDATE "
                       "SET non_admin_personal_drive_guest_uploads = EXCLUDED.non_admin_personal_drive_guest_uploads",
                       *non_admin_uploads));
    if (*non_admin_uploads) return {};
    std::vector<std::string> ids;
    for (const auto& id : exempt) ids.push_back(tvorm::ToString(id));
    PX_TRY(tvorm::Exec(tx,
                       "UPDATE file_sharings SET upload_enabled = false WHERE shared_drive_id IS NULL "
                       "AND upload_enabled AND (created_by IS NULL OR NOT (created_by::text = ANY($1::text[])))",
                       ids));
    return {};
  });
  if (!st) {
    log_->Error("failed to update non_admin_personal_drive_guest_uploads: {}", st.error());
    return pellix::Fail(kErrInternalError);
  }
  return {};
}

pellix::Result<bool> Switches::PersonalDriveUploadAllowedByToggle(const pellix::Context& ctx,
                                                                  const model::FileSharing& link) const {
  if (link.shared_drive_id) return true;
  if (link.created_by_user && IsOwnerOrAdmin(*link.created_by_user)) return true;
  PX_ASSIGN_OR_RETURN(auto switches, Get(ctx));
  return switches.non_admin_personal_drive_guest_uploads;
}

pellix::Result<bool> Switches::IsGuestUploadAvailable(const pellix::Context& ctx, const model::FileSharing& link,
                                                      model::Time now) const {
  if (!link.upload_enabled || link.Expired(now) || !tvorm::IsZero(link.revoked_at) || !link.created_by_user ||
      link.created_by_user->status == model::kUserStatusDeactivated) {
    return false;
  }
  return PersonalDriveUploadAllowedByToggle(ctx, link);
}

pellix::Status Switches::EnforceGuestUploadPermission(const pellix::Context& ctx,
                                                      const std::optional<model::Uuid>& shared_drive_id,
                                                      const model::User* user) const {
  if (shared_drive_id) {
    if (user == nullptr || !IsOwnerOrAdmin(*user)) return pellix::Fail(RequestError(kErrGuestUploadAdminOnly));
    return {};
  }
  model::FileSharing probe;
  if (user != nullptr) probe.created_by_user = *user;
  PX_ASSIGN_OR_RETURN(const bool allowed, PersonalDriveUploadAllowedByToggle(ctx, probe));
  if (!allowed) return pellix::Fail(RequestError(kErrPersonalDriveGuestUploadNotAllowed));
  return {};
}

}  // namespace tavix::filesharing
