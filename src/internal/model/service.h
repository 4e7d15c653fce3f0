// File services with their fixed rows, per-user service switches, the rsync account,
// failed recycle-bin migrations, and the file-type census.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"

namespace tavix::model {

struct Service {
  Uuid id{};
  std::string name;
  bool enable = false;
  // "active" or "inactive".
  [[nodiscard]] std::string State() const { return enable ? "active" : "inactive"; }
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const;
  bool operator==(const Service&) const = default;
};
const tvorm::Table<Service>& ServiceTable();

// The switchable services; a missing row means the service is off.
inline const Service kSambaService{FixedUuid("d0835270-4ff3-44b6-90a7-67215407bd1e"), "samba", false};
inline const Service kTimeMachineService{FixedUuid("4fd39e9a-0e6d-4dc6-9cab-08487915cb95"), "time-machine", false};
inline const Service kNFSService{FixedUuid("738fcc67-1b9c-4154-9ee0-8492a99d06ca"), "nfs", false};
inline const Service kADIntegrationService{FixedUuid("3fc987a0-146c-4bf1-a398-ca70f4dcad42"), "ad-integration", false};
inline const Service kSambaRecyclePersonalDriveService{FixedUuid("a1f4c8e2-7d3b-4e9a-b6c5-9f8a0d1e2c3b"),
                                                       "samba-recycle-personal-drive", false};
inline const Service kACLService{FixedUuid("5e9b8c7d-1a2b-4c3d-9e8f-0a1b2c3d4e5f"), "acl", false};
inline const Service kRsyncService{FixedUuid("b1e2f3a4-5678-9abc-def0-123456789abc"), "rsync", false};

struct UsersServices : Timestamps {
  Uuid user_id{};
  Uuid service_id{};
  bool enable = false;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
  bool operator==(const UsersServices&) const = default;
};
const tvorm::Table<UsersServices>& UsersServicesTable();

// The account of the rsync service; the first row is the one used.
struct RsyncServiceSettings {
  Uuid id{};
  std::string username;
  bool operator==(const RsyncServiceSettings&) const = default;
};
const tvorm::Table<RsyncServiceSettings>& RsyncServiceSettingsTable();

struct SambaRecycleMigrationFailure : Timestamps {
  Uuid drive_id{};
  std::string drive_type;  // "personal" or "shared"
  bool operator==(const SambaRecycleMigrationFailure&) const = default;
};
const tvorm::Table<SambaRecycleMigrationFailure>& SambaRecycleMigrationFailureTable();

// How many files of each kind the drives hold.
struct FileTypeCount {
  std::int64_t videos = 0, audios = 0, images = 0, docs = 0, others = 0;
  // The counter of "video", "audio", "image", "doc" or "other"; -1 for any other kind.
  [[nodiscard]] std::int64_t Get(std::string_view kind) const;
  void Incr(std::string_view kind, std::int64_t n);
  void Merge(const FileTypeCount& other);
  bool operator==(const FileTypeCount&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FileTypeCount& c);
FileTypeCount tag_invoke(const boost::json::value_to_tag<FileTypeCount>&, const boost::json::value& v);

// A span kept in nanoseconds, written to JSON as whole milliseconds (read from a whole
// number of milliseconds that fits).
struct DurationMilliSec {
  std::chrono::nanoseconds value{0};
  bool operator==(const DurationMilliSec&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DurationMilliSec& d);
DurationMilliSec tag_invoke(const boost::json::value_to_tag<DurationMilliSec>&, const boost::json::value& v);

struct FileTypesRecord {
  FileTypeCount count;
  DurationMilliSec run_time;
  bool operator==(const FileTypesRecord&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const FileTypesRecord& r);
FileTypesRecord tag_invoke(const boost::json::value_to_tag<FileTypesRecord>&, const boost::json::value& v);
[[nodiscard]] pellix::Result<FileTypesRecord> ParseFileTypesRecord(std::string_view json_text);

// The latest census row.
struct FileTypeStat : Basic {
  FileTypesRecord record;
  bool operator==(const FileTypeStat&) const = default;
};
const tvorm::Table<FileTypeStat>& FileTypeStatTable();

}  // namespace tavix::model

namespace tavix::tvorm {
template <>
struct Codec<model::FileTypesRecord> {
  static db::Param Encode(const model::FileTypesRecord& v);
  static pellix::Status Decode(const db::Field& f, model::FileTypesRecord& v);
};
}  // namespace tavix::tvorm
