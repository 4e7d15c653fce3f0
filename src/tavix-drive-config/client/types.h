// The plain records and enumerations of the configuration-service client's interface.
// They mirror the service's protocol messages field by field (same names, same
// numbers for the enumerators) so that callers never see the generated protocol code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavix::drive_config::client {

// Holds the values that callers pass to the client and get back from it, which the request code
// converts field by field or, for some enumerations, by a plain numeric cast. The enumerator
// numbers are thus part of the protocol, and renumbering one would change its meaning without a
// compile error. Zero is kUnspecified in each enumeration, and enumeration members of the records
// start there, so an unfilled record does not look like a real choice. The records own their
// strings and vectors and compare member by member.
enum class QuotaGroup : std::int32_t {
  kUnspecified = 0,
  kGlobal = 1,
  kPersonalDrive = 2,
  kShareDrive = 3,
  kInternal = 4,
};

enum class EcryptfsMountType : std::int32_t {
  kUnspecified = 0,
  kPassphrase = 1,
  kSystem = 2,
  kHybrid = 3,
};

enum class SambaShareFilesystem : std::int32_t {
  kUnspecified = 0,
  kBtrfs = 1,
  kZfs = 2,
};

enum class NFSExportDriveType : std::int32_t {
  kUnspecified = 0,
  kPersonal = 1,
  kShared = 2,
};

// Zero names no particular error, so SambaADEnableResult also carries a message for what the code
// cannot express.
enum class SambaADErrorCode : std::int32_t {
  kUnspecified = 0,
  kNoPermissionToJoin = 1,
};

enum class SambaADConfigStatus : std::int32_t {
  kUnspecified = 0,
  kEnabled = 1,
  kDisabled = 2,
  kError = 3,
};

enum class PropSync : std::int32_t {
  kUnspecified = 0,
  kStandard = 1,
  kAlways = 2,
  kDisabled = 3,
};

// The numbers are positions, not sizes in bytes. Each step doubles the size, so a value n from 1
// up stands for 2^(n+8) bytes: k512 is 1 and gives 2^9 = 512, and k1m is 12 and gives 2^20.
enum class PropRecordsize : std::int32_t {
  kUnspecified = 0,
  k512 = 1,
  k1k = 2,
  k2k = 3,
  k4k = 4,
  k8k = 5,
  k16k = 6,
  k32k = 7,
  k64k = 8,
  k128k = 9,
  k256k = 10,
  k512k = 11,
  k1m = 12,
  k2m = 13,
  k4m = 14,
  k8m = 15,
  k16m = 16,
};

// Plain kZstd is a value of its own, distinct from each numbered level. For kZstd1 to kZstd19 the
// level is the value minus 3, so 4 is level 1 and 22 is level 19.
enum class PropCompression : std::int32_t {
  kUnspecified = 0,
  kOff = 1,
  kLz4 = 2,
  kZstd = 3,
  kZstd1 = 4,
  kZstd2 = 5,
  kZstd3 = 6,
  kZstd4 = 7,
  kZstd5 = 8,
  kZstd6 = 9,
  kZstd7 = 10,
  kZstd8 = 11,
  kZstd9 = 12,
  kZstd10 = 13,
  kZstd11 = 14,
  kZstd12 = 15,
  kZstd13 = 16,
  kZstd14 = 17,
  kZstd15 = 18,
  kZstd16 = 19,
  kZstd17 = 20,
  kZstd18 = 21,
  kZstd19 = 22,
  // The fast levels do not follow one formula. Up to kZstdFast10 the level is the value minus 23,
  // from there to kZstdFast100 it rises by ten per step, and then it jumps to 500 and 1000. Map
  // these by name, not by arithmetic.
  kZstdFast = 23,
  kZstdFast1 = 24,
  kZstdFast2 = 25,
  kZstdFast3 = 26,
  kZstdFast4 = 27,
  kZstdFast5 = 28,
  kZstdFast6 = 29,
  kZstdFast7 = 30,
  kZstdFast8 = 31,
  kZstdFast9 = 32,
  kZstdFast10 = 33,
  kZstdFast20 = 34,
  kZstdFast30 = 35,
  kZstdFast40 = 36,
  kZstdFast50 = 37,
  kZstdFast60 = 38,
  kZstdFast70 = 39,
  kZstdFast80 = 40,
  kZstdFast90 = 41,
  kZstdFast100 = 42,
  kZstdFast500 = 43,
  kZstdFast1000 = 44,
};

enum class PropDedup : std::int32_t {
  kUnspecified = 0,
  kOff = 1,
  kOn = 2,
  kVerify = 3,
  kSha256 = 4,
  kSha256Verify = 5,
  kSha512 = 6,
  kSha512Verify = 7,
};

enum class PropLogbias : std::int32_t {
  kUnspecified = 0,
  kLatency = 1,
  kThroughput = 2,
};

enum class PropEncryption : std::int32_t {
  kUnspecified = 0,
  kOff = 1,
  kOn = 2,
  kAes128Ccm = 3,
  kAes192Ccm = 4,
  kAes256Ccm = 5,
  kAes128Gcm = 6,
  kAes192Gcm = 7,
  kAes256Gcm = 8,
};

enum class PropWorm : std::int32_t {
  kUnspecified = 0,
  kEnterprise = 1,
  kCompliance = 2,
};

// The numbering differs from PropDedup even where names match: kOn is 1 here and 2 there, and
// kSha256 is 5 here and 4 there. A value must not be cast from one to the other.
enum class PropChecksum : std::int32_t {
  kUnspecified = 0,
  kOn = 1,
  kOff = 2,
  kFletcher2 = 3,
  kFletcher4 = 4,
  kSha256 = 5,
  kSha512 = 6,
  kSkein = 7,
  kEdonr = 8,
};

// A limit of 0 is what a drive reports once its quota has been removed, so it means no limit and
// not a full drive.
struct QuotaInfo {
  std::int64_t avail = 0;
  std::int64_t limit = 0;
  std::int64_t usage = 0;
  bool operator==(const QuotaInfo&) const = default;
};

// The optional members keep "not reported" apart from a real 0 or false, and an empty optional
// does not compare equal to one holding 0. The plain counters cannot make that distinction: their
// 0 may also be the default.
struct Prop {
  PropSync sync{};
  PropRecordsize recordsize{};
  PropCompression compression{};
  std::uint64_t available = 0;
  std::uint64_t used = 0;
  std::uint64_t referenced = 0;
  std::uint64_t logicalused = 0;
  std::optional<std::uint64_t> quota;
  std::optional<std::uint64_t> refquota;
  std::optional<std::uint64_t> reservation;
  std::optional<std::uint64_t> refreservation;
  std::uint64_t usedbyrefreservation = 0;
  std::uint64_t usedbysnapshots = 0;
  std::optional<bool> atime;
  std::optional<bool> relatime;
  PropDedup dedup{};
  PropLogbias logbias{};
  PropEncryption encryption{};
  std::optional<bool> direct;
  // Takes part in the defaulted comparison as an exact floating-point value, so two records that
  // differ just by rounding here are unequal.
  double compressratio = 0;
  PropChecksum checksum{};
  std::optional<bool> readonly;
  PropWorm worm{};
  bool operator==(const Prop&) const = default;
};

struct SnapshotCoverage {
  std::int64_t protected_space_bytes = 0;
  std::int64_t unprotected_space_bytes = 0;
  bool operator==(const SnapshotCoverage&) const = default;
};

struct DriveEcryptfsFileSystem {
  std::string target;
  std::string source;
  std::string fstype;
  std::string options;
  bool operator==(const DriveEcryptfsFileSystem&) const = default;
};

struct SambaADEnableResult {
  SambaADErrorCode error_code{};
  std::string message;
  bool operator==(const SambaADEnableResult&) const = default;
};

// Each check has its own field and there is no combined verdict, so callers must weigh the fields
// themselves. The defaults read as failed or unspecified.
struct SambaADTestResult {
  bool winbind_installed = false;
  bool winbind_active = false;
  SambaADConfigStatus hosts_config{};
  SambaADConfigStatus krb5_config{};
  SambaADConfigStatus samba_config{};
  bool test_join = false;
  bool winbind_ping = false;
  std::string domain;
  std::string workgroup;
  bool operator==(const SambaADTestResult&) const = default;
};

struct SambaADUsernameMapEntry {
  std::string unix_name;
  std::string client_name;
  bool operator==(const SambaADUsernameMapEntry&) const = default;
};

// SambaShadowShareUpdate takes these same six values, three as arguments and three as options,
// while deletion needs just the name.
struct SambaShadowShare {
  std::string name;
  std::string valid_user;
  std::string map_to_user;
  std::string root_path;
  bool is_encrypted = false;
  SambaShareFilesystem filesystem{};
  bool operator==(const SambaShadowShare&) const = default;
};

struct SambaUserShare {
  std::string username;
  std::string root_path;
  bool is_encrypted = false;
  SambaShareFilesystem filesystem{};
  bool operator==(const SambaUserShare&) const = default;
};

struct SambaUserPermission {
  std::string username;
  bool has_samba_access = false;
  bool has_personal_drive = false;
  bool is_admin = false;
  bool operator==(const SambaUserPermission&) const = default;
};

struct NFSExportClient {
  std::string hostname;
  bool readonly = false;
  bool no_subtree_check = false;
  bool crossmnt = false;
  bool all_squash = false;
  // Optional because 0 is a valid id, that of root: an absent value and an explicit 0 are
  // different settings.
  std::optional<std::uint32_t> anon_uid;
  std::optional<std::uint32_t> anon_gid;
  bool async = false;
  bool no_root_squash = false;
  bool operator==(const NFSExportClient&) const = default;
};

// The type and id identify a configuration, as in NFSExportConfigRef. Equality also depends on the
// order of the clients, since vectors compare element by element.
struct NFSExportConfig {
  NFSExportDriveType type{};
  std::string id;
  std::string name;
  std::vector<NFSExportClient> clients;
  std::string root_path;
  std::optional<std::string> fsid;
  bool operator==(const NFSExportConfig&) const = default;
};

struct NFSExportConfigRef {
  NFSExportDriveType type{};
  std::string id;
  bool operator==(const NFSExportConfigRef&) const = default;
};

struct NFSExportfsResult {
  // Absent differs from 0, which is the usual exit code for success. Test that it is present
  // before reading it, and look at the two lists below as well, since they are reported
  // separately.
  std::optional<std::int32_t> exit_code;
  std::string output;
  std::vector<std::string> failed_share_ids;
  std::vector<std::string> config_write_errors;
  bool operator==(const NFSExportfsResult&) const = default;
};

struct NFSRawActiveConnection {
  std::string identifier;
  std::vector<std::string> protocol_versions;
  bool operator==(const NFSRawActiveConnection&) const = default;
};

struct WormSnapshotHoldInfo {
  std::int64_t expiry_sec = 0;
  bool operator==(const WormSnapshotHoldInfo&) const = default;
};

}  // namespace tavix::drive_config::client
