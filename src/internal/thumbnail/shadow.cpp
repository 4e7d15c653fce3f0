#include "internal/thumbnail/shadow.h"

#include <string_view>

#include <fmt/format.h>

#include "pellix/fileio/beneath.h"

namespace tavix::thumbnail {

namespace {
constexpr std::string_view kShadowDir = "/.thumbnails";
}  // namespace

pellix::Result<Placed> Place(const std::string& path, bool create) {
  const auto at = path.find(std::string(kShadowDir) + "/");
  if (at == std::string::npos) return pellix::Fail(pellix::Error(fmt::format("{}: not in a thumbnail tree", path)));
  const std::string service = path.substr(0, at);
  const std::string rel = path.substr(at + kShadowDir.size() + 1);
  const auto slash = rel.rfind('/');
  Placed out;
  out.name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  if (out.name.empty() || out.name == "." || out.name == "..") {
    return pellix::Fail(pellix::Error(fmt::format("{}: no file name", path)));
  }
  PX_ASSIGN_OR_RETURN(pellix::fileio::UniqueFd svc, pellix::fileio::OpenRoot(service.empty() ? "/" : service));
  const std::string below = std::string(kShadowDir.substr(1)) + (dir.empty() ? "" : "/" + dir);
  if (create) {
    PX_ASSIGN_OR_RETURN(out.dir, pellix::fileio::MkdirAllBeneath(svc.get(), below, 0700));
  } else {
    PX_ASSIGN_OR_RETURN(out.dir, pellix::fileio::OpenDirBeneath(svc.get(), below, pellix::fileio::Links::kNone));
  }
  return out;
}

bool Missing(const pellix::Error& e) {
  return pellix::Is(e, pellix::kNotFound) || pellix::KindOf(e) == pellix::Kind::kNotFound;
}

}  // namespace tavix::thumbnail
