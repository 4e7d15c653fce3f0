/*
 * Turns a textual resource path into a drive file path and reads percent-encoded request values.
 * ParseURLPath peels segments from the front with CutFirstSegment and hands each cut's rest to the
 * next step, so the order of prefix, drive part, snapshot id and in-drive path is fixed.
 * QueryValue is a thin layer over QueryParam, while DecodeFilePathParam works on its own. The
 * functions keep no state between calls.
 */
#include "internal/api/urlpath.h"

#include <string>

#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "internal/drivepath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"

namespace tavix::api {

pellix::Result<tvpath::DriveFilePath> ParseURLPath(const pellix::Context& ctx, const drives::Drives& drives,
                                                   std::string_view username, std::string_view path) {
  auto cut = tvpath::CutFirstSegment(path);
  if (cut.segment.empty()) return pellix::Failf("empty url path");
  bool trash = false;
  bool snapshot = false;
  // At most one marker is taken. After "trash" the next segment has to name a drive type, so
  // "snapshot/trash/mydrive/S1" ends in "invalid drive type".
  if (cut.segment == "trash" || cut.segment == "snapshot") {
    (cut.segment == "trash" ? trash : snapshot) = true;
    cut = tvpath::CutFirstSegment(cut.rest);
  }

  tvpath::DrivePathPtr drive;
  std::string_view rest;
  if (cut.segment == "drives") {
    auto id = tvpath::CutFirstSegment(cut.rest);
    if (id.segment.empty()) return pellix::Failf("missing drive id");
    auto found = drives.GetDrive(ctx, std::string(id.segment));
    if (!found) return pellix::Failf("get drive failed");
    drive = found->DrivePath();
    // For "drives/<id>/files/a/b" the id cut leaves "files/a/b", and this cut leaves "a/b" as the
    // in-drive path.
    auto files = tvpath::CutFirstSegment(id.rest);
    if (files.segment != "files") return pellix::Failf("unexpected segment after drive id");
    rest = files.rest;
  } else if (cut.segment == "shared") {
    auto name = tvpath::CutFirstSegment(cut.rest);
    if (name.segment.empty()) return pellix::Failf("missing shared drive name");
    auto made = tvpath::NewSharedDrivePathByName(name.segment);
    if (!made) return pellix::Failf("get drive path failed");
    drive = std::move(*made);
    rest = name.rest;
  } else if (cut.segment == "mydrive") {
    auto made = tvpath::NewPersonalDrivePathByName(username);
    if (!made) return pellix::Failf("get drive path failed");
    drive = std::move(*made);
    rest = cut.rest;
  } else {
    return pellix::Failf("invalid drive type");
  }
  if (!drive) return pellix::Failf("get drive path failed");

  std::string snapshot_id;
  if (snapshot) {
    auto id = tvpath::CutFirstSegment(rest);
    if (id.segment.empty()) return pellix::Failf("missing snapshot id");
    // The id becomes a folder name: one that is not a single plain name is refused rather
    // than rewritten into some other snapshot's id.
    if (!pellix::path::IsSafeSegment(id.segment)) return pellix::Failf("invalid snapshot id");
    snapshot_id = std::string(id.segment);
    rest = id.rest;
  }

  std::string in_drive = drivepath::ToAbsolutePath(rest);
  tvpath::DriveFilePath file = trash ? drive->GetTrashPath(in_drive) : drive->GetDataPath(in_drive);
  // Set on live and trash results too, where the id is the empty string.
  file.SetSnapshotID(snapshot_id);
  return file;
}

pellix::Result<std::string> DecodeFilePathParam(std::string_view raw) {
  auto pct = boost::urls::make_pct_string_view(raw);
  if (!pct) return pellix::Failf("decode file path {:?}: {}", raw, pct.error().message());
  std::string decoded = pct->decode();
  // Checked after decoding, because "%00" becomes a NUL byte only there.
  if (decoded.find('\0') != std::string::npos) return pellix::Failf("file path holds a NUL byte");
  return decoded;
}

std::string QueryValue(const pellix::http::Request& r, std::string_view key) {
  return QueryParam(r, key).value_or("");
}

std::optional<std::string> QueryParam(const pellix::http::Request& r, std::string_view key) {
  auto params = boost::urls::parse_query(r.raw_query);
  if (!params) return std::nullopt;
  boost::urls::encoding_opts plus;
  plus.space_as_plus = true;
  for (const auto& p : *params) {
    // Key and value are decoded alike, so an encoded key still matches. A key without "=" gives an
    // empty string, which QueryParam's callers can tell from the nullopt of an absent one.
    if (p.key.decode(plus) == key) return p.has_value ? p.value.decode(plus) : std::string();
  }
  return std::nullopt;
}

}  // namespace tavix::api
