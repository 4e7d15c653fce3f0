#include "pkg/rclone/answers.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/json/serialize.hpp>

#include "brevane/pkg/util/rfc3339.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/rclone/text.h"

namespace tavix::pkg::rclone {
namespace {

using boost::json::kind;
using boost::json::value;

pellix::Error DecodeError(std::string text) { return pellix::Error(pellix::Kind::kInvalid, "json: " + std::move(text)); }

pellix::Error WrongKind(std::string_view member, std::string_view want, const value& got) {
  return DecodeError(fmt::format("cannot read {} into member {:?} of type {}", detail::KindText(got), member, want));
}

// Readers of one member value into a field; null never reaches them.
pellix::Status Read(std::string_view m, const value& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return pellix::Ok();
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return pellix::Ok();
  }
  return pellix::Fail(WrongKind(m, "int64", v));
}

pellix::Status Read(std::string_view m, const value& v, double& out) {
  if (!v.is_number()) return pellix::Fail(WrongKind(m, "float64", v));
  out = v.to_number<double>();
  return pellix::Ok();
}

pellix::Status Read(std::string_view m, const value& v, bool& out) {
  if (!v.is_bool()) return pellix::Fail(WrongKind(m, "bool", v));
  out = v.get_bool();
  return pellix::Ok();
}

pellix::Status Read(std::string_view m, const value& v, std::string& out) {
  if (!v.is_string()) return pellix::Fail(WrongKind(m, "string", v));
  out = std::string(v.get_string());
  return pellix::Ok();
}

pellix::Status Read(std::string_view m, const value& v, Time& out) {
  if (!v.is_string()) return pellix::Fail(WrongKind(m, "time", v));
  const std::string_view text(v.get_string());
  // The daemon writes the zero time of its own ("0001-01-01T00:00:00Z") for times not
  // reached yet, such as the end of a running job: that is our zero time.
  if (text.starts_with("0001-01-01T00:00:00")) {
    out = Time{};
    return pellix::Ok();
  }
  auto t = brevane::util::ParseRFC3339(text);
  if (!t) return pellix::Fail(DecodeError(fmt::format("member {:?}: {}", m, t.error().message())));
  out = *t;
  return pellix::Ok();
}

template <typename T>
pellix::Status Read(std::string_view m, const value& v, std::optional<T>& out) {
  T inner{};
  PX_TRY(Read(m, v, inner));
  out = std::move(inner);
  return pellix::Ok();
}

// One field: the member name it takes and how it is read.
struct Field {
  std::string_view name;
  std::function<pellix::Status(std::string_view, const value&)> read;
};

template <typename T>
Field F(std::string_view name, T& out) {
  return {name, [&out](std::string_view m, const value& v) { return Read(m, v, out); }};
}

// Reads the members of an object into the fields; null leaves everything at zero.
pellix::Status ReadObject(const value& v, std::string_view what, const std::vector<Field>& fields) {
  if (v.is_null()) return pellix::Ok();
  if (!v.is_object()) return pellix::Fail(DecodeError(fmt::format("cannot read {} into {}", detail::KindText(v), what)));
  for (const auto& [key, member] : v.get_object()) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return detail::EqualFold(key, f.name); });
    if (it == fields.end() || member.is_null()) continue;
    PX_TRY(it->read(key, member));
  }
  return pellix::Ok();
}

// The value of the one member matched by name, or null.
const value* Member(const value& v, std::string_view name) {
  if (!v.is_object()) return nullptr;
  const value* found = nullptr;
  for (const auto& [key, member] : v.get_object()) {
    if (detail::EqualFold(key, name)) found = &member;
  }
  return found;
}

pellix::Status CheckObject(const value& v, std::string_view what) {
  if (v.is_null() || v.is_object()) return pellix::Ok();
  return pellix::Fail(DecodeError(fmt::format("cannot read {} into {}", detail::KindText(v), what)));
}

template <typename T, typename ReadOne>
pellix::Result<std::vector<T>> ReadArray(const value& v, std::string_view member, ReadOne read_one) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return pellix::Fail(WrongKind(member, "list", v));
  out.reserve(v.get_array().size());
  for (const value& item : v.get_array()) {
    T one{};
    if (!item.is_null()) PX_TRY(read_one(item, one));
    out.push_back(std::move(one));
  }
  return out;
}

pellix::Result<RawConfig> ReadParameters(const value& v, std::string_view what) {
  RawConfig out;
  if (v.is_null()) return out;
  if (!v.is_object()) return pellix::Fail(DecodeError(fmt::format("cannot read {} into {}", detail::KindText(v), what)));
  for (const auto& [key, member] : v.get_object()) out[std::string(key)] = member;
  return out;
}

}  // namespace

std::string RcloneError::Text() const { return fmt::format("rclone {}: {}", status, err_msg); }

pellix::Result<RcloneError> DecodeRcloneError(const value& v) {
  RcloneError e;
  PX_TRY(ReadObject(v, "rclone error", {F("error", e.err_msg), F("status", e.status), F("path", e.path)}));
  return e;
}

pellix::Result<JobStatus> DecodeJobStatus(const value& v) {
  JobStatus s;
  PX_TRY(
      ReadObject(v, "job status",
                 {F("id", s.id), F("group", s.group), F("startTime", s.start_time), F("endTime", s.end_time), F("error", s.error),
                  F("finished", s.finished), F("success", s.success), F("duration", s.duration), F("progress", s.progress)}));
  return s;
}

pellix::Result<GroupStats> DecodeGroupStats(const value& v) {
  GroupStats s;
  std::vector<Field> fields{F("bytes", s.bytes),
                            F("checks", s.checks),
                            F("deletes", s.deletes),
                            F("renames", s.renames),
                            F("elapsedTime", s.elapsed_time),
                            F("eta", s.eta),
                            F("errors", s.errors),
                            F("fatalError", s.fatal_error),
                            F("retryError", s.retry_error),
                            F("lastError", s.last_error),
                            F("serverSideCopies", s.server_side_copies),
                            F("serverSideCopyBytes", s.server_side_copy_bytes),
                            F("serverSideMoves", s.server_side_moves),
                            F("serverSideMoveBytes", s.server_side_move_bytes),
                            F("speed", s.speed),
                            F("totalBytes", s.total_bytes),
                            F("totalChecks", s.total_checks),
                            F("totalTransfers", s.total_transfers),
                            F("transferTime", s.transfer_time),
                            F("transfers", s.transfers)};
  PX_TRY(ReadObject(v, "group stats", fields));
  if (const value* t = Member(v, "transferring")) s.transferring = boost::json::serialize(*t);
  return s;
}

pellix::Result<About> DecodeAbout(const value& v) {
  About a;
  PX_TRY(ReadObject(v, "about",
                    {F("total", a.total), F("used", a.used), F("free", a.free), F("trashed", a.trashed), F("other", a.other)}));
  return a;
}

pellix::Result<DirEntry> DecodeDirEntry(const value& v) {
  DirEntry e;
  PX_TRY(ReadObject(v, "dir entry",
                    {F("path", e.path), F("name", e.name), F("size", e.size), F("mimeType", e.mime_type),
                     F("modTime", e.mod_time), F("isDir", e.is_dir)}));
  if (const value* r = Member(v, "remain"); r != nullptr && !r->is_null()) {
    if (!r->is_object()) return pellix::Fail(WrongKind("remain", "map", *r));
    e.remain = r->get_object();
  }
  return e;
}

boost::json::value ToJson(const DirEntry& entry) {
  boost::json::object o;
  o["Path"] = entry.path;
  o["Name"] = entry.name;
  o["Size"] = entry.size;
  o["MimeType"] = entry.mime_type;
  o["ModTime"] = brevane::util::FormatRFC3339Nano(entry.mod_time);
  o["IsDir"] = entry.is_dir;
  if (!entry.remain.empty()) o["Remain"] = entry.remain;
  return o;
}

pellix::Result<std::vector<DirEntry>> DecodeList(const value& v) {
  PX_TRY(CheckObject(v, "list response"));
  const value* list = Member(v, "list");
  if (list == nullptr) return std::vector<DirEntry>{};
  return ReadArray<DirEntry>(*list, "list", [](const value& item, DirEntry& out) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(out, DecodeDirEntry(item));
    return pellix::Ok();
  });
}

pellix::Result<std::optional<DirEntry>> DecodeItem(const value& v) {
  PX_TRY(CheckObject(v, "item stat response"));
  const value* item = Member(v, "item");
  if (item == nullptr || item->is_null()) return std::optional<DirEntry>{};
  PX_ASSIGN_OR_RETURN(auto entry, DecodeDirEntry(*item));
  return std::optional<DirEntry>(std::move(entry));
}

pellix::Result<std::string> DecodeObscured(const value& v) {
  std::string out;
  PX_TRY(ReadObject(v, "obscure response", {F("obscured", out)}));
  return out;
}

pellix::Result<std::vector<std::int64_t>> DecodeJobIDs(const value& v) {
  PX_TRY(CheckObject(v, "job list"));
  const value* ids = Member(v, "jobids");
  if (ids == nullptr) return std::vector<std::int64_t>{};
  return ReadArray<std::int64_t>(*ids, "jobids", [](const value& item, std::int64_t& out) { return Read("jobids", item, out); });
}

pellix::Result<std::vector<std::string>> DecodeGroups(const value& v) {
  PX_TRY(CheckObject(v, "group list"));
  const value* groups = Member(v, "groups");
  if (groups == nullptr) return std::vector<std::string>{};
  return ReadArray<std::string>(*groups, "groups", [](const value& item, std::string& out) { return Read("groups", item, out); });
}

pellix::Result<std::optional<RawConfig>> DecodeRawConfig(const value& v) {
  PX_ASSIGN_OR_RETURN(auto raw, ReadParameters(v, "config"));
  if (raw.empty()) return std::optional<RawConfig>{};
  return std::optional<RawConfig>(std::move(raw));
}

pellix::Result<std::map<std::string, RawConfig>> DecodeAllConfigs(const value& v) {
  std::map<std::string, RawConfig> out;
  PX_TRY(CheckObject(v, "config dump"));
  if (v.is_null()) return out;
  for (const auto& [name, remote] : v.get_object()) {
    PX_ASSIGN_OR_RETURN(auto raw, ReadParameters(remote, fmt::format("config of remote {:?}", std::string_view(name))));
    out.emplace(std::string(name), std::move(raw));
  }
  return out;
}

pellix::Result<value> ParseAnswer(std::string_view body) {
  boost::system::error_code ec;
  value v = pellix::jsonlimit::Parse(body, ec);
  if (ec) return pellix::Fail(DecodeError(ec.message()));
  return v;
}

}  // namespace tavix::pkg::rclone
