// The request bodies of the cloud backup routes and the name checks.
#include "internal/api/cloudbackup/bodies.h"

#include <string>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/bodies.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::cloudbackup {

namespace json = boost::json;
using model::Uuid;

namespace {

// The next UTF-8 character at `i` and its length; a byte that does not begin a valid
// sequence is U+FFFD of length 1.
std::pair<char32_t, std::size_t> NextRune(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + n > s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

bool IsControl(char32_t r) { return r < 0x20 || r == 0x7F; }

}  // namespace

std::optional<std::string> ValidateArchiveName(std::string_view name) {
  if (name.size() > 255) return "exceeds 255 bytes";
  for (std::size_t i = 0; i < name.size();) {
    auto [r, n] = NextRune(name, i);
    if (IsControl(r)) return "contains control byte";
    if (r == '/' || r == '\\') return "contains path separator";
    i += n;
  }
  if (name == "." || name == "..") return "reserved name";
  return std::nullopt;
}

std::optional<std::string> ValidateRestoreFolderName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (auto pos = name.find_first_of("\"\\/:|<>*?"); pos != std::string_view::npos) {
    return fmt::format("folder name contains invalid character '{}' at position {}", name[pos], pos);
  }
  for (std::size_t i = 0; i < name.size();) {
    auto [r, n] = NextRune(name, i);
    if (IsControl(r)) {
      return fmt::format("folder name contains control character (0x{:02X}) at position {}", static_cast<unsigned>(r), i);
    }
    i += n;
  }
  if (name.front() == '~') return "folder name cannot begin with tilde (~)";
  if (name.back() == '.') return "folder name cannot end with period (.)";
  return std::nullopt;
}

namespace {

// The request record with its keys as written; nullopt for a member of the wrong kind.
template <typename T>
std::optional<T> Read(const json::value& v) {
  if (!v.is_object()) return std::nullopt;
  try {
    T r;
    ReadMembers(brevane::jsonwire::Reader(v), r);
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<Uuid>> Uuids(const std::vector<std::string>& texts) {
  std::vector<Uuid> out;
  for (const auto& t : texts) {
    auto id = tvorm::ParseUuid(t);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

}  // namespace

std::optional<ArchiveBody> BindArchive(const json::value& v) {
  auto req = Read<ArchiveReq>(v);
  if (!req) return std::nullopt;
  auto drives = Uuids(req->driveIds);
  if (!drives) return std::nullopt;
  return ArchiveBody{std::move(req->algo), std::move(req->archiveName), std::move(*drives), std::move(req->itemIds)};
}

std::optional<RestorationBody> BindRestoration(const json::value& v) {
  auto req = Read<RestorationReq>(v);
  if (!req) return std::nullopt;
  RestorationBody b;
  auto id = tvorm::ParseUuid(req->version);
  if (!id || *id == Uuid{}) return std::nullopt;
  b.version = *id;
  if (req->conflictResolution.empty()) return std::nullopt;
  b.conflict = std::move(req->conflictResolution);
  b.restore_path = std::move(req->restorePath);
  if (req->targetDriveId) {
    auto target = tvorm::ParseUuid(*req->targetDriveId);
    if (!target) return std::nullopt;
    b.target = *target;
  }
  auto drives = Uuids(req->driveIds);
  if (!drives) return std::nullopt;
  b.drives = std::move(*drives);
  b.items = std::move(req->itemIds);
  return b;
}

}  // namespace tavix::api::cloudbackup
