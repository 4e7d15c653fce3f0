// SMB service, shares, features and NFS exports.
#include "tavix-drive-config/client/wire.h"

namespace tavix::drive_config::client {
namespace {

}  // namespace

// Wraps each SMB and NFS operation as one request to the configuration service and reduces the
// reply to a status, a string, a list or an optional result. NewRequest stamps the operation code,
// and operations with arguments then fill the sub-message that belongs to that code, so the two
// must be changed together. Methods that need no more than success or failure go through Call.
// Those that read the reply use Send and test its status before they touch the reply. A successful
// reply of an unexpected kind becomes an empty value, not an error.
pellix::Status Client::SambaStart(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_SAMBA_START)); }
pellix::Status Client::SambaStop(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_SAMBA_STOP)); }
pellix::Status Client::SambaReload(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_SAMBA_RELOAD)); }
pellix::Status Client::SambaRestart(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_SAMBA_RESTART)); }
pellix::Status Client::SambaActivate(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_SAMBA_ACTIVATE)); }
pellix::Status Client::SambaDeactivate(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_SAMBA_DEACTIVATE)); }
pellix::Status Client::SambaShareRegen(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_SAMBA_SHAREREGEN)); }
pellix::Status Client::ActivateTimeMachine(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_SAMBA_TIME_MACHINE_ACTIVATE)); }
pellix::Status Client::DeactivateTimeMachine(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_SAMBA_TIME_MACHINE_DEACTIVATE)); }
pellix::Status Client::ActivateSambaRecyclePersonalDrive(const pellix::Context& ctx) {
  return Call(ctx, NewRequest(v1::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE));
}
pellix::Status Client::DeactivateSambaRecyclePersonalDrive(const pellix::Context& ctx) {
  return Call(ctx, NewRequest(v1::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE));
}
pellix::Status Client::SambaShadowShareRegen(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_SAMBA_SHADOW_SHARE_REGEN)); }
pellix::Status Client::SambaUserShareRegen(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_SAMBA_USER_SHARE_REGEN)); }
pellix::Status Client::NFSActivate(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_NFS_ACTIVATE)); }
pellix::Status Client::NFSDeactivate(const pellix::Context& ctx) { return Call(ctx, NewRequest(v1::OP_NFS_DEACTIVATE)); }

// Shares its operation code with SambaExposureLoopback; the mode is what tells the two requests
// apart, so it must be set before the request is sent.
pellix::Status Client::SambaExposureExternal(const pellix::Context& ctx) {
  auto req = NewRequest(v1::OP_SAMBA_EXPOSURE);
  req.mutable_samba_exposure()->set_mode(v1::SAMBA_EXPOSURE_MODE_EXTERNAL);
  return Call(ctx, req);
}

pellix::Status Client::SambaExposureLoopback(const pellix::Context& ctx) {
  auto req = NewRequest(v1::OP_SAMBA_EXPOSURE);
  req.mutable_samba_exposure()->set_mode(v1::SAMBA_EXPOSURE_MODE_LOOPBACK);
  return Call(ctx, req);
}

// ApplyOptions folds the option list into one Options value. Just the additional usernames are
// read from it here, so other options passed in have no effect on the request.
pellix::Status Client::SambaDriveOn(const pellix::Context& ctx, const std::string& username, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_SAMBA_DRIVEON);
  auto* m = req.mutable_samba_drive_on();
  m->set_username(username);
  // Appends the whole range to a repeated field that is still empty, so the request holds exactly
  // the names given, in order and with duplicates kept. The main username travels in its own field
  // and is not added to this list.
  m->mutable_additional_usernames_for_smb_session_kill()->Add(o.additional_usernames_for_smb_session_kill.begin(),
                                                              o.additional_usernames_for_smb_session_kill.end());
  return Call(ctx, req);
}

// Counterpart of SambaDriveOn with its own operation code and sub-message; it reads the same
// single option.
pellix::Status Client::SambaDriveOff(const pellix::Context& ctx, const std::string& username, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_SAMBA_DRIVEOFF);
  auto* m = req.mutable_samba_drive_off();
  m->set_username(username);
  m->mutable_additional_usernames_for_smb_session_kill()->Add(o.additional_usernames_for_smb_session_kill.begin(),
                                                              o.additional_usernames_for_smb_session_kill.end());
  return Call(ctx, req);
}

// Sends the path of the payload, not its contents. The file is not opened here, so a missing or
// unreadable one is not noticed before the request goes out.
pellix::Status Client::SambaShareUpdate(const pellix::Context& ctx, const std::string& uuid, const std::string& payload_path) {
  auto req = NewRequest(v1::OP_SAMBA_SHAREUPDATE);
  req.mutable_samba_share_update()->set_uuid(uuid);
  req.mutable_samba_share_update()->set_payload_path(payload_path);
  return Call(ctx, req);
}

// Sends the items in one request, with one status for the whole batch, so a failure does not tell
// the caller which item caused it. Order and duplicates are kept.
pellix::Status Client::SambaShareUpdateBatch(const pellix::Context& ctx, const std::vector<SambaShareUpdateItem>& items) {
  auto req = NewRequest(v1::OP_SAMBA_SHARE_UPDATE_BATCH);
  // Taking the mutable pointer marks the sub-message as present, so an empty vector still sends a
  // batch, one with no items.
  auto* m = req.mutable_samba_share_update_batch();
  for (const auto& item : items) {
    auto* e = m->add_items();
    e->set_uuid(item.uuid);
    e->set_payload_path(item.payload_path);
  }
  return Call(ctx, req);
}

pellix::Status Client::SambaShareDelete(const pellix::Context& ctx, const std::string& uuid) {
  auto req = NewRequest(v1::OP_SAMBA_SHAREDELETE);
  req.mutable_samba_share_delete()->set_uuid(uuid);
  return Call(ctx, req);
}

// An empty string is a success value here: it comes back when the reply is of another kind as well
// as when the service reports an empty state. Callers that must tell a failed request from an
// unknown state have to check the result before the string.
pellix::Result<std::string> Client::ServiceState(const pellix::Context& ctx, const std::string& service) {
  auto req = NewRequest(v1::OP_LINUX_SERVICESTATE);
  req.mutable_service_state()->set_service(service);
  auto ex = Send(ctx, req);
  // Must come before the reply is dereferenced, because the reply is an optional and is read below
  // without a further check.
  if (!ex.status) return pellix::Fail(ex.status.error());
  if (ex.reply->msg_case() != v1::Reply::kServiceState) return std::string();
  return ex.reply->service_state().state();
}

pellix::Result<std::vector<SambaShadowShare>> Client::SambaShadowShareList(const pellix::Context& ctx) {
  auto ex = Send(ctx, NewRequest(v1::OP_SAMBA_SHADOW_SHARE_LIST));
  if (!ex.status) return pellix::Fail(ex.status.error());
  // The case tested here and the accessor below must name the same field. Reading a oneof field
  // that is not the one set gives an empty default message, so a mismatch would look like an empty
  // list.
  if (ex.reply->msg_case() != v1::Reply::kSmabaShadowShareList) return std::vector<SambaShadowShare>();
  return FromWireList<SambaShadowShare>(ex.reply->smaba_shadow_share_list().shares());
}

// The root path, encryption flag and filesystem come from the options. One that is left out is
// sent with its default from Options; the current values of the share are not fetched to fill the
// gap, so callers should pass all three each time.
pellix::Status Client::SambaShadowShareUpdate(const pellix::Context& ctx, const std::string& name, const std::string& valid_user,
                                              const std::string& map_to_user, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_SAMBA_SHADOW_SHARE_UPDATE);
  auto* m = req.mutable_samba_shadow_share();
  m->set_name(name);
  m->set_valid_user(valid_user);
  m->set_map_to_user(map_to_user);
  m->set_root_path(o.root_path);
  m->set_is_encrypted(o.encrypted);
  // The cast carries the number across unchanged and without a range check, for example kZfs as 2.
  // It is right only while both enumerations use the same numbers.
  m->set_filesystem(static_cast<v1::SambaShareFilesystem>(o.filesystem));
  return Call(ctx, req);
}

// Reuses the sub-message of SambaShadowShareUpdate with just the name filled in. The operation
// code is what makes it a deletion.
pellix::Status Client::SambaShadowShareDelete(const pellix::Context& ctx, const std::string& name) {
  auto req = NewRequest(v1::OP_SAMBA_SHADOW_SHARE_DELETE);
  req.mutable_samba_shadow_share()->set_name(name);
  return Call(ctx, req);
}

pellix::Result<std::vector<SambaUserShare>> Client::SambaUserShareList(const pellix::Context& ctx) {
  auto ex = Send(ctx, NewRequest(v1::OP_SAMBA_USER_SHARE_LIST));
  if (!ex.status) return pellix::Fail(ex.status.error());
  if (ex.reply->msg_case() != v1::Reply::kSambaUserShareList) return std::vector<SambaUserShare>();
  return FromWireList<SambaUserShare>(ex.reply->samba_user_share_list().shares());
}

// Works like SambaShadowShareUpdate, but the share is identified by its username. Omitted options
// are likewise sent as defaults.
pellix::Status Client::SambaUserShareUpdate(const pellix::Context& ctx, const std::string& username, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_SAMBA_USER_SHARE_UPDATE);
  auto* m = req.mutable_samba_user_share();
  m->set_username(username);
  m->set_root_path(o.root_path);
  m->set_is_encrypted(o.encrypted);
  m->set_filesystem(static_cast<v1::SambaShareFilesystem>(o.filesystem));
  return Call(ctx, req);
}

pellix::Status Client::SambaUserShareDelete(const pellix::Context& ctx, const std::string& username) {
  auto req = NewRequest(v1::OP_SAMBA_USER_SHARE_DELETE);
  req.mutable_samba_user_share()->set_username(username);
  return Call(ctx, req);
}

// Sends the whole list in one request, and an empty list is sent too. ToWire writes straight into
// the element that the add call has just appended, so no temporary message is copied.
pellix::Status Client::SambaUserPermissionSync(const pellix::Context& ctx, const std::vector<SambaUserPermission>& permissions) {
  auto req = NewRequest(v1::OP_SAMBA_USER_PERMISSION_SYNC);
  auto* m = req.mutable_samba_user_permission_list();
  for (const auto& p : permissions) ToWire(p, m->add_samba_user_permissions());
  return Call(ctx, req);
}

namespace {

// The export run's result of a successful reply; an error reply's result is not passed on.
pellix::Result<std::optional<NFSExportfsResult>> ExportfsResult(const pellix::Status& status,
                                                                    const std::optional<v1::Reply>& reply) {
  // Returns before the reply is touched, since the lines below dereference it unchecked.
  if (!status) return pellix::Fail(status.error());
  // Gives callers three outcomes: a failure, a success without a result, and a success with one.
  // They must therefore test the Result first and the optional inside it second.
  if (reply->msg_case() != v1::Reply::kNfsExportfsResult) return std::optional<NFSExportfsResult>();
  // The exit code is passed on without being judged, so a result with exit code 1 still arrives as
  // a success.
  return std::optional<NFSExportfsResult>(FromWire(reply->nfs_exportfs_result()));
}

}  // namespace

pellix::Result<std::vector<NFSExportConfig>> Client::NFSExportConfigList(const pellix::Context& ctx) {
  auto ex = Send(ctx, NewRequest(v1::OP_NFS_EXPORT_CONFIG_LIST));
  if (!ex.status) return pellix::Fail(ex.status.error());
  if (ex.reply->msg_case() != v1::Reply::kNfsExportConfigList) return std::vector<NFSExportConfig>();
  return FromWireList<NFSExportConfig>(ex.reply->nfs_export_config_list().configs());
}

// Sends the complete record, not a difference from an earlier one, so fields left at their
// defaults in config go out as such.
pellix::Result<std::optional<NFSExportfsResult>> Client::NFSExportConfigUpdate(const pellix::Context& ctx, const NFSExportConfig& config) {
  auto req = NewRequest(v1::OP_NFS_EXPORT_CONFIG_UPDATE);
  ToWire(config, req.mutable_nfs_export_config());
  auto ex = Send(ctx, req);
  return ExportfsResult(ex.status, ex.reply);
}

// The type and id together pick the configuration. The other fields of the shared sub-message,
// such as the clients and root path, stay unset.
pellix::Result<std::optional<NFSExportfsResult>> Client::NFSExportConfigDelete(const pellix::Context& ctx, NFSExportDriveType type,
                                                                                   const std::string& id) {
  auto req = NewRequest(v1::OP_NFS_EXPORT_CONFIG_DELETE);
  req.mutable_nfs_export_config()->set_type(static_cast<v1::NFSExportDriveType>(type));
  req.mutable_nfs_export_config()->set_id(id);
  auto ex = Send(ctx, req);
  return ExportfsResult(ex.status, ex.reply);
}

pellix::Result<std::optional<NFSExportfsResult>> Client::NFSExportConfigRegen(const pellix::Context& ctx) {
  auto ex = Send(ctx, NewRequest(v1::OP_NFS_EXPORT_CONFIG_REGEN));
  return ExportfsResult(ex.status, ex.reply);
}

// Carries the full set of configurations and the two server-wide strings in a single request, so
// there is one result for the whole replacement. An empty vector is not caught here: it goes out
// as a replacement with no configurations.
pellix::Result<std::optional<NFSExportfsResult>> Client::NFSExportConfigReplaceAll(const pellix::Context& ctx,
    const std::vector<NFSExportConfig>& configs, const std::string& max_protocol_version,
    const std::string& domain_name) {
  auto req = NewRequest(v1::OP_NFS_EXPORT_CONFIG_REPLACE_ALL);
  auto* m = req.mutable_replace_all_nfs_export_configs();
  for (const auto& c : configs) ToWire(c, m->add_configs());
  m->set_max_protocol_version(max_protocol_version);
  m->set_domain_name(domain_name);
  auto ex = Send(ctx, req);
  return ExportfsResult(ex.status, ex.reply);
}

// Each reference holds just a type and an id, which ToWire copies into a new entry. The batch
// yields one shared result, where failed_share_ids can name individual shares.
pellix::Result<std::optional<NFSExportfsResult>> Client::NFSExportConfigDeleteBatch(const pellix::Context& ctx,
    const std::vector<NFSExportConfigRef>& refs) {
  auto req = NewRequest(v1::OP_NFS_EXPORT_CONFIG_DELETE_BATCH);
  auto* m = req.mutable_nfs_export_config_delete_batch();
  for (const auto& r : refs) ToWire(r, m->add_configs());
  auto ex = Send(ctx, req);
  return ExportfsResult(ex.status, ex.reply);
}

// An empty list can mean that there are no connections or that the reply was of another kind; a
// failed request is reported as an error instead.
pellix::Result<std::vector<NFSRawActiveConnection>> Client::NFSActiveConnections(const pellix::Context& ctx) {
  auto ex = Send(ctx, NewRequest(v1::OP_NFS_ACTIVE_CONNECTIONS));
  if (!ex.status) return pellix::Fail(ex.status.error());
  if (ex.reply->msg_case() != v1::Reply::kNfsActiveConnections) return std::vector<NFSRawActiveConnection>();
  return FromWireList<NFSRawActiveConnection>(ex.reply->nfs_active_connections().connections());
}

}  // namespace tavix::drive_config::client
