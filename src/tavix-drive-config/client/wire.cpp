/*
 * Copies plain client records into their protocol messages and back, field by field, through two
 * overload sets: ToWire fills a message the caller owns, FromWire returns a new record by value.
 * The type of the argument picks the overload, and a record that holds other records calls the
 * overload of the inner type. Nothing is validated and no state is kept. A field added to a record
 * needs a line in both directions, or it is silently lost on the way. Optional fields travel with
 * their presence, so unset and zero stay apart.
 */
#include "tavix-drive-config/client/wire.h"

namespace tavix::drive_config::client {

// The figures are written without a presence test, and the reading side does not ask for presence
// either: a 0 that was measured and a figure never filled in arrive alike.
void ToWire(const QuotaInfo& in, v1::QuotaInfo* out) {
  out->set_avail(in.avail);
  out->set_limit(in.limit);
  out->set_usage(in.usage);
}

// Enums cross as bare numbers. The casts look nothing up, so each plain enum and its v1 partner
// must give the same number to the same meaning; renumbering one side still compiles and changes
// the setting without an error.
void ToWire(const Prop& in, v1::Prop* out) {
  out->set_sync(static_cast<v1::PropSync>(in.sync));
  out->set_recordsize(static_cast<v1::PropRecordsize>(in.recordsize));
  out->set_compression(static_cast<v1::PropCompression>(in.compression));
  out->set_available(in.available);
  out->set_used(in.used);
  out->set_referenced(in.referenced);
  out->set_logicalused(in.logicalused);
  // The condition tests presence, not value, so a quota of 0 is sent. For refquota this matters:
  // setting it to 0 takes the limit off, while leaving it unset keeps the field out of the
  // message.
  if (in.quota) out->set_quota(*in.quota);
  if (in.refquota) out->set_refquota(*in.refquota);
  if (in.reservation) out->set_reservation(*in.reservation);
  if (in.refreservation) out->set_refreservation(*in.refreservation);
  out->set_usedbyrefreservation(in.usedbyrefreservation);
  out->set_usedbysnapshots(in.usedbysnapshots);
  // With an optional bool the condition asks whether there is a value at all: atime = false enters
  // the branch and is sent as false, and an empty optional is skipped.
  if (in.atime) out->set_atime(*in.atime);
  if (in.relatime) out->set_relatime(*in.relatime);
  out->set_dedup(static_cast<v1::PropDedup>(in.dedup));
  out->set_logbias(static_cast<v1::PropLogbias>(in.logbias));
  out->set_encryption(static_cast<v1::PropEncryption>(in.encryption));
  if (in.direct) out->set_direct(*in.direct);
  out->set_compressratio(in.compressratio);
  out->set_checksum(static_cast<v1::PropChecksum>(in.checksum));
  if (in.readonly) out->set_readonly(*in.readonly);
  out->set_worm(static_cast<v1::PropWorm>(in.worm));
}

void ToWire(const SnapshotCoverage& in, v1::SnapshotCoverage* out) {
  out->set_protected_space_bytes(in.protected_space_bytes);
  out->set_unprotected_space_bytes(in.unprotected_space_bytes);
}

void ToWire(const DriveEcryptfsFileSystem& in, v1::DriveEcryptfsFileSystem* out) {
  out->set_target(in.target);
  out->set_source(in.source);
  out->set_fstype(in.fstype);
  out->set_options(in.options);
}

// The message goes along whatever the code is, so text that accompanies a success is not dropped.
void ToWire(const SambaADEnableResult& in, v1::SambaADEnableResult* out) {
  out->set_error_code(static_cast<v1::SambaADErrorCode>(in.error_code));
  out->set_message(in.message);
}

void ToWire(const SambaADTestResult& in, v1::SambaADTestResult* out) {
  out->set_winbind_installed(in.winbind_installed);
  out->set_winbind_active(in.winbind_active);
  // These three share one status type, so swapping two of them would compile. The round trip test
  // gives each a different status to catch that.
  out->set_hosts_config(static_cast<v1::SambaADConfigStatus>(in.hosts_config));
  out->set_krb5_config(static_cast<v1::SambaADConfigStatus>(in.krb5_config));
  out->set_samba_config(static_cast<v1::SambaADConfigStatus>(in.samba_config));
  out->set_test_join(in.test_join);
  out->set_winbind_ping(in.winbind_ping);
  out->set_domain(in.domain);
  out->set_workgroup(in.workgroup);
}

void ToWire(const SambaADUsernameMapEntry& in, v1::SambaADUsernameMapEntry* out) {
  out->set_unix_name(in.unix_name);
  out->set_client_name(in.client_name);
}

void ToWire(const SambaShadowShare& in, v1::SambaShadowShare* out) {
  out->set_name(in.name);
  out->set_valid_user(in.valid_user);
  out->set_map_to_user(in.map_to_user);
  out->set_root_path(in.root_path);
  out->set_is_encrypted(in.is_encrypted);
  // The same enum serves SambaUserShare, so a change to its numbering affects both kinds of share.
  out->set_filesystem(static_cast<v1::SambaShareFilesystem>(in.filesystem));
}

void ToWire(const SambaUserShare& in, v1::SambaUserShare* out) {
  out->set_username(in.username);
  out->set_root_path(in.root_path);
  out->set_is_encrypted(in.is_encrypted);
  out->set_filesystem(static_cast<v1::SambaShareFilesystem>(in.filesystem));
}

void ToWire(const SambaUserPermission& in, v1::SambaUserPermission* out) {
  out->set_username(in.username);
  out->set_has_samba_access(in.has_samba_access);
  out->set_has_personal_drive(in.has_personal_drive);
  out->set_is_admin(in.is_admin);
}

void ToWire(const NFSExportClient& in, v1::NFSExportClient* out) {
  out->set_hostname(in.hostname);
  out->set_readonly(in.readonly);
  out->set_no_subtree_check(in.no_subtree_check);
  out->set_crossmnt(in.crossmnt);
  out->set_all_squash(in.all_squash);
  // Id 0 is a real id (root on Unix) and has to go out as a set field; a test for non-zero would
  // lose it.
  if (in.anon_uid) out->set_anon_uid(*in.anon_uid);
  if (in.anon_gid) out->set_anon_gid(*in.anon_gid);
  out->set_async(in.async);
  out->set_no_root_squash(in.no_root_squash);
}

void ToWire(const NFSExportConfig& in, v1::NFSExportConfig* out) {
  out->set_type(static_cast<v1::NFSExportDriveType>(in.type));
  out->set_id(in.id);
  out->set_name(in.name);
  // add_clients appends an empty message and returns a pointer to it, which the NFSExportClient
  // overload fills in place, so the order of clients is kept. The list is not cleared first: a
  // message that already holds clients would end up with both sets, so pass a fresh one.
  for (const auto& v : in.clients) ToWire(v, out->add_clients());
  out->set_root_path(in.root_path);
  if (in.fsid) out->set_fsid(*in.fsid);
}

// Uses the same cast as the full config, so a reference and the config it names carry the same
// type number.
void ToWire(const NFSExportConfigRef& in, v1::NFSExportConfigRef* out) {
  out->set_type(static_cast<v1::NFSExportDriveType>(in.type));
  out->set_id(in.id);
}

void ToWire(const NFSExportfsResult& in, v1::NFSExportfsResult* out) {
  // An exit code of 0 is sent as a set field, which keeps it distinct from a result that has no
  // exit code.
  if (in.exit_code) out->set_exit_code(*in.exit_code);
  out->set_output(in.output);
  // Strings are appended one at a time: order and duplicates survive, and an empty list adds
  // nothing.
  for (const auto& v : in.failed_share_ids) out->add_failed_share_ids(v);
  for (const auto& v : in.config_write_errors) out->add_config_write_errors(v);
}

void ToWire(const NFSRawActiveConnection& in, v1::NFSRawActiveConnection* out) {
  out->set_identifier(in.identifier);
  for (const auto& v : in.protocol_versions) out->add_protocol_versions(v);
}

void ToWire(const WormSnapshotHoldInfo& in, v1::WormSnapshotHoldInfo* out) {
  out->set_expiry_sec(in.expiry_sec);
}

// A field absent from the message reads as its protocol default, here 0, and raises no error.
QuotaInfo FromWire(const v1::QuotaInfo& in) {
  QuotaInfo out;
  out.avail = in.avail();
  out.limit = in.limit();
  out.usage = in.usage();
  return out;
}

// The inverse of ToWire for Prop, to be kept in step with it: the same casts the other way, and a
// has_ test for exactly the fields that are optional there.
Prop FromWire(const v1::Prop& in) {
  Prop out;
  // The cast does not check the number, so one without a named enumerator passes through to the
  // caller.
  out.sync = static_cast<PropSync>(in.sync());
  out.recordsize = static_cast<PropRecordsize>(in.recordsize());
  out.compression = static_cast<PropCompression>(in.compression());
  out.available = in.available();
  out.used = in.used();
  out.referenced = in.referenced();
  out.logicalused = in.logicalused();
  // The getter returns a default for an absent field, so has_ must be asked first. An unguarded
  // copy of refquota would turn "not given" into 0, and a record sent on to DrivePropSet would
  // then lift the limit.
  if (in.has_quota()) out.quota = in.quota();
  if (in.has_refquota()) out.refquota = in.refquota();
  if (in.has_reservation()) out.reservation = in.reservation();
  if (in.has_refreservation()) out.refreservation = in.refreservation();
  out.usedbyrefreservation = in.usedbyrefreservation();
  out.usedbysnapshots = in.usedbysnapshots();
  if (in.has_atime()) out.atime = in.atime();
  if (in.has_relatime()) out.relatime = in.relatime();
  out.dedup = static_cast<PropDedup>(in.dedup());
  out.logbias = static_cast<PropLogbias>(in.logbias());
  out.encryption = static_cast<PropEncryption>(in.encryption());
  if (in.has_direct()) out.direct = in.direct();
  out.compressratio = in.compressratio();
  out.checksum = static_cast<PropChecksum>(in.checksum());
  if (in.has_readonly()) out.readonly = in.readonly();
  out.worm = static_cast<PropWorm>(in.worm());
  return out;
}

SnapshotCoverage FromWire(const v1::SnapshotCoverage& in) {
  SnapshotCoverage out;
  out.protected_space_bytes = in.protected_space_bytes();
  out.unprotected_space_bytes = in.unprotected_space_bytes();
  return out;
}

DriveEcryptfsFileSystem FromWire(const v1::DriveEcryptfsFileSystem& in) {
  DriveEcryptfsFileSystem out;
  out.target = in.target();
  out.source = in.source();
  out.fstype = in.fstype();
  out.options = in.options();
  return out;
}

// An error code is returned as data and not turned into a failure here; the caller has to look at
// it.
SambaADEnableResult FromWire(const v1::SambaADEnableResult& in) {
  SambaADEnableResult out;
  out.error_code = static_cast<SambaADErrorCode>(in.error_code());
  out.message = in.message();
  return out;
}

SambaADTestResult FromWire(const v1::SambaADTestResult& in) {
  SambaADTestResult out;
  out.winbind_installed = in.winbind_installed();
  out.winbind_active = in.winbind_active();
  out.hosts_config = static_cast<SambaADConfigStatus>(in.hosts_config());
  out.krb5_config = static_cast<SambaADConfigStatus>(in.krb5_config());
  out.samba_config = static_cast<SambaADConfigStatus>(in.samba_config());
  out.test_join = in.test_join();
  out.winbind_ping = in.winbind_ping();
  out.domain = in.domain();
  out.workgroup = in.workgroup();
  return out;
}

SambaADUsernameMapEntry FromWire(const v1::SambaADUsernameMapEntry& in) {
  SambaADUsernameMapEntry out;
  out.unix_name = in.unix_name();
  out.client_name = in.client_name();
  return out;
}

SambaShadowShare FromWire(const v1::SambaShadowShare& in) {
  SambaShadowShare out;
  out.name = in.name();
  out.valid_user = in.valid_user();
  out.map_to_user = in.map_to_user();
  out.root_path = in.root_path();
  out.is_encrypted = in.is_encrypted();
  out.filesystem = static_cast<SambaShareFilesystem>(in.filesystem());
  return out;
}

SambaUserShare FromWire(const v1::SambaUserShare& in) {
  SambaUserShare out;
  out.username = in.username();
  out.root_path = in.root_path();
  out.is_encrypted = in.is_encrypted();
  out.filesystem = static_cast<SambaShareFilesystem>(in.filesystem());
  return out;
}

SambaUserPermission FromWire(const v1::SambaUserPermission& in) {
  SambaUserPermission out;
  out.username = in.username();
  out.has_samba_access = in.has_samba_access();
  out.has_personal_drive = in.has_personal_drive();
  out.is_admin = in.is_admin();
  return out;
}

NFSExportClient FromWire(const v1::NFSExportClient& in) {
  NFSExportClient out;
  out.hostname = in.hostname();
  out.readonly = in.readonly();
  out.no_subtree_check = in.no_subtree_check();
  out.crossmnt = in.crossmnt();
  out.all_squash = in.all_squash();
  // A client sent with anon_uid 0 and no anon_gid comes back as just that: 0 in the first, an
  // empty optional in the second.
  if (in.has_anon_uid()) out.anon_uid = in.anon_uid();
  if (in.has_anon_gid()) out.anon_gid = in.anon_gid();
  out.async = in.async();
  out.no_root_squash = in.no_root_squash();
  return out;
}

NFSExportConfig FromWire(const v1::NFSExportConfig& in) {
  NFSExportConfig out;
  out.type = static_cast<NFSExportDriveType>(in.type());
  out.id = in.id();
  out.name = in.name();
  // Each inner message becomes a record of its own, in message order; a message without clients
  // leaves the vector empty.
  for (const auto& v : in.clients()) out.clients.push_back(FromWire(v));
  out.root_path = in.root_path();
  if (in.has_fsid()) out.fsid = in.fsid();
  return out;
}

NFSExportConfigRef FromWire(const v1::NFSExportConfigRef& in) {
  NFSExportConfigRef out;
  out.type = static_cast<NFSExportDriveType>(in.type());
  out.id = in.id();
  return out;
}

NFSExportfsResult FromWire(const v1::NFSExportfsResult& in) {
  NFSExportfsResult out;
  if (in.has_exit_code()) out.exit_code = in.exit_code();
  out.output = in.output();
  // assign copies the strings out of the message, so the record stays valid after the message is
  // gone.
  out.failed_share_ids.assign(in.failed_share_ids().begin(), in.failed_share_ids().end());
  out.config_write_errors.assign(in.config_write_errors().begin(), in.config_write_errors().end());
  return out;
}

NFSRawActiveConnection FromWire(const v1::NFSRawActiveConnection& in) {
  NFSRawActiveConnection out;
  out.identifier = in.identifier();
  out.protocol_versions.assign(in.protocol_versions().begin(), in.protocol_versions().end());
  return out;
}

// An expiry that was not sent comes back as 0, the same as one sent as 0.
WormSnapshotHoldInfo FromWire(const v1::WormSnapshotHoldInfo& in) {
  WormSnapshotHoldInfo out;
  out.expiry_sec = in.expiry_sec();
  return out;
}

}  // namespace tavix::drive_config::client
