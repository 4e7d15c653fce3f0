// The archive and restoration bodies of the cloud backup routes, and the archive and
// restore-folder name checks, as the routes read them: only objects bind; an archive
// body that binds, written back, binds to the same request; a restoration that binds has
// a version other than nil and a conflict rule; a name that passes its check holds none
// of the bytes the check refuses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "internal/api/cloudbackup/bodies.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/tvorm/codec.h"

namespace api = tavix::api::cloudbackup;
namespace json = boost::json;

namespace {

void CheckNames(std::string_view name) {
  if (!api::ValidateArchiveName(name)) {
    if (name.size() > 255 || name == "." || name == "..") __builtin_trap();
    for (unsigned char c : name) {
      if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') __builtin_trap();
    }
  }
  if (!api::ValidateRestoreFolderName(name) && !name.empty()) {
    if (name.find_first_of("\"\\/:|<>*?") != std::string_view::npos) __builtin_trap();
    if (name.front() == '~' || name.back() == '.') __builtin_trap();
    for (unsigned char c : name) {
      if (c < 0x20 || c == 0x7F) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckNames(text);
  boost::system::error_code ec;
  const json::value body = pellix::jsonlimit::Parse(text, ec);
  if (ec) return 0;

  if (auto a = api::BindArchive(body)) {
    if (!body.is_object()) __builtin_trap();
    json::array drives, items;
    for (const auto& d : a->drives) drives.emplace_back(tavix::tvorm::ToString(d));
    for (const auto& i : a->items) items.emplace_back(i);
    auto again = api::BindArchive(
        json::object{{"algo", a->algo}, {"archiveName", a->name}, {"driveIds", drives}, {"itemIds", items}});
    if (!again || again->algo != a->algo || again->name != a->name || again->drives != a->drives ||
        again->items != a->items) {
      __builtin_trap();
    }
    CheckNames(a->name);
  }
  if (auto r = api::BindRestoration(body)) {
    if (!body.is_object() || r->version == tavix::model::Uuid{} || r->conflict.empty()) __builtin_trap();
    if (r->restore_path) CheckNames(*r->restore_path);
  }
  return 0;
}
