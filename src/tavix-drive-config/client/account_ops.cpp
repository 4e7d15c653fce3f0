// System and SMB accounts, group identities, SID resolution, directory join and rsync
// accounts. Passwords travel in the request messages only; nothing here is logged.
#include "tavix-drive-config/client/wire.h"

namespace tavix::drive_config::client {
// Turns account, group, SID, directory and rsync calls into requests to the service: NewRequest
// gets the operation code, and the method fills the request member that goes with it. Code and
// member must be changed together, since nothing here checks that they match. Methods that need
// the outcome alone use Call; those that read an answer use Send, test the status first and then
// check which reply member is set. Options go into a fresh record, from which a method copies just
// the fields it names, so other options have no effect. Arguments are sent unchecked, empty
// strings included.
pellix::Status Client::CreateLocalUser(const pellix::Context& ctx, const std::string& username, const std::string& password,
                                       bool personal_drive_access, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_LINUX_USERADD);
  auto* m = req.mutable_user_add();
  m->set_username(username);
  m->set_password(password);
  m->set_with_samba_access(true);
  m->set_with_personal_drive_access(personal_drive_access);
  m->set_root_path(o.root_path);
  return Call(ctx, req);
}

// Shares its operation code with CreateLocalUser but leaves the password, SMB access and personal
// drive fields unset. The message contents alone tell the two kinds of account apart, so a field
// added to one call needs a decision for the other.
pellix::Status Client::CreateQXUser(const pellix::Context& ctx, const std::string& username, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_LINUX_USERADD);
  req.mutable_user_add()->set_username(username);
  req.mutable_user_add()->set_root_path(o.root_path);
  return Call(ctx, req);
}

// Uses its own operation and message, which get the rid and the login flag but no explicit SMB
// access flag. The rid and the two flags stand side by side and convert to one another silently,
// so arguments swapped at a call site still compile.
pellix::Status Client::CreateLocalUserWithSID(const pellix::Context& ctx, const std::string& username, const std::string& password,
                                              std::uint32_t rid, bool personal_drive_access, bool login_disabled,
                                              const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_SAMBA_USER_ADD_WITH_SID);
  auto* m = req.mutable_user_add_with_sid();
  m->set_username(username);
  m->set_password(password);
  m->set_rid(rid);
  m->set_with_personal_drive_access(personal_drive_access);
  m->set_root_path(o.root_path);
  m->set_login_disabled(login_disabled);
  return Call(ctx, req);
}

// Status 204 counts as success just like 200. After kClientClosedRequest the caller cannot tell
// whether the account was removed, because the request may have been written before the connection
// closed.
pellix::Status Client::UserDel(const pellix::Context& ctx, const std::string& username) {
  auto req = NewRequest(v1::OP_LINUX_USERDEL);
  req.mutable_user_del()->set_username(username);
  return Call(ctx, req);
}

// Sends the new password without the old one, so any check of the current password has to happen
// before this call.
pellix::Status Client::UserPasswd(const pellix::Context& ctx, const std::string& username, const std::string& password) {
  auto req = NewRequest(v1::OP_LINUX_USERPASSWD);
  req.mutable_user_passwd()->set_username(username);
  req.mutable_user_passwd()->set_password(password);
  return Call(ctx, req);
}

// An empty fullname is sent as an empty value; it is not treated as "leave unchanged".
pellix::Status Client::SetSambaFullname(const pellix::Context& ctx, const std::string& username, const std::string& fullname) {
  auto req = NewRequest(v1::OP_SAMBA_SET_FULLNAME);
  req.mutable_samba_set_fullname()->set_username(username);
  req.mutable_samba_set_fullname()->set_fullname(fullname);
  return Call(ctx, req);
}

// Counterpart of SambaUserOff. The two fill different request members (user_on and user_off), so
// the operation code cannot be swapped on its own.
pellix::Status Client::SambaUserOn(const pellix::Context& ctx, const std::string& username) {
  auto req = NewRequest(v1::OP_SAMBA_USERON);
  req.mutable_user_on()->set_username(username);
  return Call(ctx, req);
}

pellix::Status Client::SambaUserOff(const pellix::Context& ctx, const std::string& username) {
  auto req = NewRequest(v1::OP_SAMBA_USEROFF);
  req.mutable_user_off()->set_username(username);
  return Call(ctx, req);
}

// Names the account alone; success or failure comes from the reply's status, and no reply member
// is read.
pellix::Status Client::SambaAdminAdd(const pellix::Context& ctx, const std::string& username) {
  auto req = NewRequest(v1::OP_SAMBA_ADMINADD);
  req.mutable_samba_admin_add()->set_username(username);
  return Call(ctx, req);
}

// The request member is spelled samba_admin_delete while the operation code ends in ADMINDEL; both
// mean the same request.
pellix::Status Client::SambaAdminDel(const pellix::Context& ctx, const std::string& username) {
  auto req = NewRequest(v1::OP_SAMBA_ADMINDEL);
  req.mutable_samba_admin_delete()->set_username(username);
  return Call(ctx, req);
}

// Carries both the present name and the new one, so the service gets the rename, password, drive
// access and rid in one request. The three names and password strings are adjacent parameters of
// one type, and a swapped pair would compile.
pellix::Status Client::TransQXUserToLocalUser(const pellix::Context& ctx, const std::string& username, const std::string& new_username,
                                              const std::string& password, bool personal_drive_access,
                                              std::uint32_t rid, const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_QX_USER_COMPLETE);
  auto* m = req.mutable_qx_user_completion();
  m->set_username(username);
  m->set_new_username(new_username);
  m->set_password(password);
  m->set_with_personal_drive_access(personal_drive_access);
  m->set_root_path(o.root_path);
  // Appends a copy of the option's names to a list that is empty because the request is new.
  // Without the option the range is empty and no extra names are sent.
  m->mutable_additional_usernames_for_smb_session_kill()->Add(o.additional_usernames_for_smb_session_kill.begin(),
                                                              o.additional_usernames_for_smb_session_kill.end());
  m->set_rid(rid);
  return Call(ctx, req);
}

// Takes no password, rid or drive access, unlike TransQXUserToLocalUser. A caller that passed a
// root path or extra session names there must pass them again here, since options do not outlive a
// call.
pellix::Status Client::RollbackQXUser(const pellix::Context& ctx, const std::string& username, const std::string& qx_username,
                                      const OptionList& options) {
  const Options o = ApplyOptions(options);
  auto req = NewRequest(v1::OP_QX_USER_ROLLBACK);
  auto* m = req.mutable_qx_user_rollback();
  m->set_username(username);
  m->set_qx_username(qx_username);
  m->set_root_path(o.root_path);
  m->mutable_additional_usernames_for_smb_session_kill()->Add(o.additional_usernames_for_smb_session_kill.begin(),
                                                              o.additional_usernames_for_smb_session_kill.end());
  return Call(ctx, req);
}

// Success does not mean that a SID was found: callers must test found before they use sid.
pellix::Result<SidResolution> Client::SidResolve(const pellix::Context& ctx, std::uint32_t uid) {
  auto req = NewRequest(v1::OP_SAMBA_SID_RESOLVE);
  req.mutable_samba_sid_resolve()->set_uid(uid);
  auto ex = Send(ctx, req);
  if (!ex.status) return pellix::Fail(ex.status.error());
  // A successful reply that carries another member, or none, becomes an empty SID with found
  // false, not an error. Reading ex.reply is valid here because Send leaves it empty only together
  // with a failed status.
  if (ex.reply->msg_case() != v1::Reply::kSambaSidResolve) return SidResolution{};
  return SidResolution{ex.reply->samba_sid_resolve().sid(), ex.reply->samba_sid_resolve().found()};
}

// The reverse of SidResolve. Test found before using uid: the default is 0, which on Linux is the
// root account, so an unresolved SID read carelessly would look like root.
pellix::Result<UidResolution> Client::UidResolve(const pellix::Context& ctx, const std::string& sid) {
  auto req = NewRequest(v1::OP_SAMBA_UID_RESOLVE);
  req.mutable_samba_uid_resolve()->set_sid(sid);
  auto ex = Send(ctx, req);
  if (!ex.status) return pellix::Fail(ex.status.error());
  if (ex.reply->msg_case() != v1::Reply::kSambaUidResolve) return UidResolution{};
  return UidResolution{ex.reply->samba_uid_resolve().uid(), ex.reply->samba_uid_resolve().found()};
}

// Has no found flag: an empty string in a successful result is the sign that the reply brought no
// SID.
pellix::Result<std::string> Client::GetLocalSID(const pellix::Context& ctx) {
  auto req = NewRequest(v1::OP_SAMBA_GET_LOCAL_SID);
  // Calling the mutable accessor is what marks the member as set, so this line matters although
  // its result is dropped.
  req.mutable_samba_get_local_sid();  // sent present and empty
  auto ex = Send(ctx, req);
  if (!ex.status) return pellix::Fail(ex.status.error());
  if (ex.reply->msg_case() != v1::Reply::kSambaGetLocalSid) return std::string();
  return ex.reply->samba_get_local_sid().sid();
}

// Members are sent in the caller's order with duplicates kept; an empty vector sends the group
// with no members.
pellix::Status Client::GroupProvision(const pellix::Context& ctx, std::uint32_t gid, const std::string& name,
                                      const std::vector<std::string>& members) {
  auto req = NewRequest(v1::OP_SAMBA_GROUP_PROVISION);
  auto* m = req.mutable_samba_group_provision();
  m->set_gid(gid);
  m->set_name(name);
  m->mutable_members()->Add(members.begin(), members.end());
  return Call(ctx, req);
}

// Sends a numeric gid, a name and a rid for one mapping. GroupUnmap later needs the gid alone.
pellix::Status Client::GroupMap(const pellix::Context& ctx, std::uint32_t gid, const std::string& nt_name, std::uint32_t rid) {
  auto req = NewRequest(v1::OP_SAMBA_GROUP_MAP);
  auto* m = req.mutable_samba_group_map();
  m->set_gid(gid);
  m->set_nt_name(nt_name);
  m->set_rid(rid);
  return Call(ctx, req);
}

pellix::Status Client::GroupUnmap(const pellix::Context& ctx, std::uint32_t gid) {
  auto req = NewRequest(v1::OP_SAMBA_GROUP_UNMAP);
  req.mutable_samba_group_unmap()->set_gid(gid);
  return Call(ctx, req);
}

// Sends the name beside the gid, whereas GroupUnmap sends just the gid.
pellix::Status Client::GroupDeprovision(const pellix::Context& ctx, std::uint32_t gid, const std::string& name) {
  auto req = NewRequest(v1::OP_SAMBA_GROUP_DEPROVISION);
  req.mutable_samba_group_deprovision()->set_gid(gid);
  req.mutable_samba_group_deprovision()->set_name(name);
  return Call(ctx, req);
}

// The caller passes the complete list of rids it considers live, not a change to an earlier list.
// A successful status can still come with a failed count above zero, so callers should read both
// counts.
pellix::Result<ReconcileCounts> Client::GroupMapReconcile(const pellix::Context& ctx, const std::vector<std::uint32_t>& live_rids) {
  auto req = NewRequest(v1::OP_SAMBA_GROUP_MAP_RECONCILE);
  auto* m = req.mutable_samba_group_map_reconcile();
  // With an empty vector the loop adds nothing, yet the member is still set by the accessor above,
  // so the service receives an empty list.
  for (auto rid : live_rids) m->add_live_rids(rid);
  auto ex = Send(ctx, req);
  if (!ex.status) return pellix::Fail(ex.status.error());
  // Zero counts can mean that nothing was removed or that the reply lacked this member; the two
  // look alike to the caller.
  if (ex.reply->msg_case() != v1::Reply::kSambaGroupMapReconcile) return ReconcileCounts{};
  return ReconcileCounts{ex.reply->samba_group_map_reconcile().removed(), ex.reply->samba_group_map_reconcile().failed()};
}

// Has three outcomes: an error, success without a result (nullopt), and success with one. The
// request is the operation code with no member filled.
pellix::Result<std::optional<SambaADTestResult>> Client::SambaADTest(const pellix::Context& ctx) {
  auto ex = Send(ctx, NewRequest(v1::OP_SAMBA_AD_TEST));
  if (!ex.status) return pellix::Fail(ex.status.error());
  if (ex.reply->msg_case() != v1::Reply::kSambaAdTestResult) return std::optional<SambaADTestResult>();
  return std::optional<SambaADTestResult>(FromWire(ex.reply->samba_ad_test_result()));
}

// Returns the service's result even when the status is a failure, so details of a refused join
// reach the caller. The result must therefore not be taken as proof of success; the status
// decides.
SambaADEnableAnswer Client::SambaADEnable(const pellix::Context& ctx, const std::string& domain, const std::string& workgroup,
                                          const std::string& self_ip, const std::string& username,
                                          const std::string& password) {
  auto req = NewRequest(v1::OP_SAMBA_AD_ENABLE);
  auto* m = req.mutable_samba_ad_enable();
  m->set_domain(domain);
  m->set_self_ip(self_ip);
  m->set_username(username);
  m->set_password(password);
  m->set_workgroup(workgroup);
  auto ex = Send(ctx, req);
  // Moves the status alone out of ex; the reply stays intact for the check that follows.
  SambaADEnableAnswer answer{std::nullopt, std::move(ex.status)};
  // The reply is tested first because a transport failure leaves it empty. When a reply with an
  // error status carries the enable result, answer holds both.
  if (ex.reply && ex.reply->msg_case() == v1::Reply::kSambaAdEnableResult) {
    answer.result = FromWire(ex.reply->samba_ad_enable_result());
  }
  return answer;
}

// Needs credentials as SambaADEnable does, but gives back the status alone.
pellix::Status Client::SambaADDisable(const pellix::Context& ctx, const std::string& username, const std::string& password) {
  auto req = NewRequest(v1::OP_SAMBA_AD_DISABLE);
  req.mutable_samba_ad_disable()->set_username(username);
  req.mutable_samba_ad_disable()->set_password(password);
  return Call(ctx, req);
}

pellix::Status Client::SambaADUpdateUsernameMap(const pellix::Context& ctx, const std::vector<SambaADUsernameMapEntry>& entries) {
  auto req = NewRequest(v1::OP_SAMBA_AD_UPDATE_USERNAME_MAP);
  auto* m = req.mutable_samba_ad_username_map();
  // add_entries appends a blank entry and returns a pointer to it, which ToWire fills in place, so
  // the caller's order is kept. An empty vector sends a map without entries.
  for (const auto& e : entries) ToWire(e, m->add_entries());
  return Call(ctx, req);
}

pellix::Status Client::RsyncUserAdd(const pellix::Context& ctx, const std::string& username, const std::string& password) {
  auto req = NewRequest(v1::OP_RSYNC_USER_ADD);
  req.mutable_rsync_user_add()->set_username(username);
  req.mutable_rsync_user_add()->set_password(password);
  return Call(ctx, req);
}

pellix::Status Client::RsyncUserDel(const pellix::Context& ctx, const std::string& username) {
  auto req = NewRequest(v1::OP_RSYNC_USER_DEL);
  req.mutable_rsync_user_del()->set_username(username);
  return Call(ctx, req);
}

pellix::Status Client::RsyncUserPasswd(const pellix::Context& ctx, const std::string& username, const std::string& password) {
  auto req = NewRequest(v1::OP_RSYNC_USER_PASSWD);
  req.mutable_rsync_user_passwd()->set_username(username);
  req.mutable_rsync_user_passwd()->set_password(password);
  return Call(ctx, req);
}

// Sends the whole content as one string, so it must fit in a single request frame along with the
// rest of the message.
pellix::Status Client::RsyncConfigReplaceAll(const pellix::Context& ctx, const std::string& content) {
  auto req = NewRequest(v1::OP_RSYNC_CONFIG_REPLACE_ALL);
  req.mutable_rsync_config_replace_all()->set_content(content);
  return Call(ctx, req);
}

// A default result (changed false, both uids 0) also stands for a reply without this member. Read
// the uids only when changed is true.
pellix::Result<RsyncUidChange> Client::RsyncUidEnsure(const pellix::Context& ctx, const std::string& username) {
  auto req = NewRequest(v1::OP_RSYNC_UID_ENSURE);
  req.mutable_rsync_uid_ensure()->set_username(username);
  auto ex = Send(ctx, req);
  if (!ex.status) return pellix::Fail(ex.status.error());
  if (ex.reply->msg_case() != v1::Reply::kRsyncUidEnsure) return RsyncUidChange{};
  // This reference points into ex, so the values are copied into the returned record before ex
  // goes away.
  const auto& r = ex.reply->rsync_uid_ensure();
  return RsyncUidChange{r.changed(), r.old_uid(), r.new_uid()};
}

}  // namespace tavix::drive_config::client
