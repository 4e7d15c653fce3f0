/*
 * Downloads the start of a cloud object and turns the JSON texts of item records and drive items
 * into plain structs. ParseCloudItemMeta is strict and refuses a known field of the wrong type,
 * while ParseDriveItem skips what it cannot use and leaves the default. The two fit together: the
 * first keeps the nested drive item as serialized text, which is the form the second reads.
 */
#include "pkg/protect/m365backup/cloudtasks/cloud_objects.h"

#include <algorithm>
#include <cstdint>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tavix::m365backup::cloudtasks {

namespace json = boost::json;

// Returns at most `limit` bytes and reports success even if the object is longer, so a caller
// cannot tell from the result whether it was cut.
pellix::Result<std::string> DownloadLeading(const pellix::Context& ctx, xqs::CloudStorage& storage, std::string_view key,
                                          std::size_t limit) {
  std::string body;
  auto st = storage.DownloadTo(ctx, key, [&](xqs::Reader& r) -> pellix::Status {
    body.clear();  // a retried download starts over
    std::byte buf[16384];
    while (body.size() < limit) {
      // Caps the last read at what is left: with a limit of 20000 and full reads, 16384 bytes are
      // followed by 3616.
      const std::size_t want = std::min(sizeof(buf), limit - body.size());
      PX_ASSIGN_OR_RETURN(std::size_t n, r.Read(std::span(buf, want)));
      if (n == 0) break;
      body.append(reinterpret_cast<const char*>(buf), n);
    }
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(pellix::Wrapf(st.error(), "download {}", key));
  return body;
}

pellix::Result<xqs::CloudItemMeta> ParseCloudItemMeta(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, ec.message()));
  const auto* obj = v.if_object();
  if (!obj) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "item record is not an object"));
  xqs::CloudItemMeta m;
  auto wrong = [](std::string_view key) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("item record: {} has the wrong type", key)));
  };
  // A missing or null field keeps its default, here and for the fields below; only a present value
  // of another type is an error.
  if (const auto* x = obj->if_contains("version"); x && !x->is_null()) {
    // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that, so 7 takes
    // the second branch. A negative number or a fraction is refused.
    if (x->is_uint64()) {
      m.version = x->get_uint64();
    } else if (x->is_int64() && x->get_int64() >= 0) {
      m.version = static_cast<std::uint64_t>(x->get_int64());
    } else {
      return wrong("version");
    }
  }
  if (const auto* x = obj->if_contains("item_type"); x && !x->is_null()) {
    if (!x->is_string()) return wrong("item_type");
    m.item_type = std::string(x->get_string());
  }
  if (const auto* x = obj->if_contains("deleted"); x && !x->is_null()) {
    if (!x->is_bool()) return wrong("deleted");
    m.deleted = x->get_bool();
  }
  if (const auto* x = obj->if_contains("deleted_at"); x && !x->is_null()) {
    if (!x->is_string()) return wrong("deleted_at");
    m.deleted_at = std::string(x->get_string());
  }
  // Stored as text without checking its type; a value that is not an object is refused only by
  // ParseDriveItem.
  if (const auto* x = obj->if_contains("drive_item"); x && !x->is_null()) m.drive_item = json::serialize(*x);
  return m;
}

pellix::Result<DriveItemFields> ParseDriveItem(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, ec.message()));
  const auto* obj = v.if_object();
  if (!obj) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "drive item is not an object"));
  DriveItemFields f;
  if (const auto* id = obj->if_contains("id"); id && id->is_string()) f.id = std::string(id->get_string());
  if (const auto* size = obj->if_contains("size")) {
    // A size that no file can have counts as unknown (0).
    if (size->is_int64() && size->get_int64() >= 0) {
      f.size = size->get_int64();
    } else if (size->is_uint64() && size->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      // The bound keeps the cast to a signed value from wrapping to a negative size.
      f.size = static_cast<std::int64_t>(size->get_uint64());
    } else if (size->is_double() && size->get_double() >= 0 && size->get_double() < 9.2e18) {
      // Covers sizes written like 1e3, which parse as a double and give 1000. The upper bound lies
      // just below the int64 maximum, since converting a larger double would be undefined.
      f.size = static_cast<std::int64_t>(size->get_double());
    }
  }
  if (const auto* parent = obj->if_contains("parentReference"); parent && parent->is_object()) {
    if (const auto* pid = parent->get_object().if_contains("id"); pid && pid->is_string()) {
      f.parent_id = std::string(pid->get_string());
    }
  }
  // The presence of the member decides, not its content, so an empty object also marks a folder.
  if (const auto* folder = obj->if_contains("folder"); folder && !folder->is_null()) f.folder = true;
  return f;
}

}  // namespace tavix::m365backup::cloudtasks
