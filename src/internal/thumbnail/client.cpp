/*
 * Takes a client-made thumbnail from finished upload to its place in the shadow tree in two moves.
 * MoveIntoShadowTree brings the upload in under a staging name, and PromoteStaging later checks
 * its content and renames it over the final thumbnail, so readers never meet an unchecked file
 * under the final name. Place turns a tree path into an open folder and a file name, and the
 * tree's files are then reached relative to that descriptor.
 */
#include "internal/thumbnail/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "internal/thumbnail/shadow.h"
#include "pellix/fileio/fileio.h"
#include "pellix/http/servecontent.h"

namespace tavix::thumbnail {

namespace {

using pellix::Error;
using pellix::Fail;
using pellix::Status;
using pellix::fileio::UniqueFd;

constexpr std::string_view kStagingSuffix = ".staging";

// Only ENOENT gets a kind, so callers can tell a file that is not there from other failures. The
// error number is a parameter because later calls may overwrite errno.
Error Sys(std::string_view what, const std::string& path, int err) {
  return Error(err == ENOENT ? pellix::Kind::kNotFound : pellix::Kind::kNone,
               fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

}  // namespace

std::string_view PictureType(std::string_view head) {
  // An ISO base media file opens with a box "ftyp": its size (4 bytes), the type, then
  // the major brand.
  if (head.size() < 12 || head.substr(4, 4) != "ftyp") return {};
  // Only the major brand counts; the box size and the compatible brands are not looked at. The
  // result views a literal of the table, not `head`, so it outlives the caller's buffer.
  const std::string_view brand = head.substr(8, 4);
  struct Brand {
    std::string_view brand, type;
  };
  static constexpr std::array<Brand, 8> kBrands{{{"heic", "image/heic"},
                                                 {"heix", "image/heic"},
                                                 {"heim", "image/heic"},
                                                 {"heis", "image/heic"},
                                                 {"hevc", "image/heic-sequence"},
                                                 {"hevx", "image/heic-sequence"},
                                                 {"mif1", "image/heif"},
                                                 {"msf1", "image/heif-sequence"}}};
  for (const auto& b : kBrands) {
    if (b.brand == brand) return b.type;
  }
  return {};
}

bool IsHEIFType(std::string_view mime) { return mime.starts_with("image/heic") || mime.starts_with("image/heif"); }

std::string StagingPathOf(const tvpath::DriveFilePath& file, std::string_view upload_id) {
  return fmt::format("{}.{}{}", file.ThumbnailPath(), upload_id, kStagingSuffix);
}

// Looks at the text alone and touches no file; links and real folders are Place's concern.
bool IsStagingPath(std::string_view path) {
  return path.find("/.thumbnails/") != std::string_view::npos && path.ends_with(kStagingSuffix);
}

Status MoveIntoShadowTree(const std::string& source, const std::string& staging) {
  if (!IsStagingPath(staging)) return Fail(Error(pellix::Kind::kInvalid, fmt::format("{}: no thumbnail staging path", staging)));
  PX_ASSIGN_OR_RETURN(Placed to, Place(staging, true));
  if (::renameat(AT_FDCWD, source.c_str(), to.dir.get(), to.name.c_str()) == 0) return pellix::Ok();
  // EXDEV is the only failure that copying can get round.
  if (errno != EXDEV) return Fail(Sys("move", source, errno));
  // Another file system (an upload into a USB drive): the bytes go over by descriptors.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return Fail(Sys("open", source, errno));
  UniqueFd out(::openat(to.dir.get(), to.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Fail(Sys("create", staging, errno));
  // A partial copy is removed and the source kept, so the upload is still whole after a failure;
  // the source goes only once the copy is complete.
  if (auto st = pellix::fileio::CopyFd(in.get(), out.get()); !st) {
    ::unlinkat(to.dir.get(), to.name.c_str(), 0);
    return Fail(pellix::Wrapf(st.error(), "copy {} to {}", source, staging));
  }
  if (::unlink(source.c_str()) != 0) return Fail(Sys("remove", source, errno));
  return pellix::Ok();
}

pellix::Result<UniqueFd> OpenThumbnail(const std::string& path) {
  PX_ASSIGN_OR_RETURN(Placed at, Place(path, false));
  // O_NONBLOCK keeps the open from hanging if a FIFO stands at that name.
  UniqueFd fd(::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(Sys("open", path, errno));
  return fd;
}

// The name checks come first and leave the file alone. After the final path and a dot no further
// slash may follow: for "/S/.thumbnails/a" the name "/S/.thumbnails/a.7.staging" passes, but
// "/S/.thumbnails/a.7/b.staging" does not.
Status PromoteStaging(const std::string& staging, const std::string& final_path, std::optional<struct timespec> mtime) {
  if (!IsStagingPath(staging)) return Fail(Error(pellix::Kind::kInvalid, fmt::format("{}: no thumbnail staging path", staging)));
  // The staging file goes only onto the thumbnail it was staged for.
  if (!final_path.ends_with(tvpath::kThumbnailSuffix) || !staging.starts_with(final_path + ".") ||
      staging.find('/', final_path.size()) != std::string::npos) {
    return Fail(Error(pellix::Kind::kInvalid, fmt::format("{}: no staging file of thumbnail {}", staging, final_path)));
  }
  PX_ASSIGN_OR_RETURN(Placed from, Place(staging, false));
  // From here on each failure goes through this helper, which removes the staging file. Its
  // argument is built before the call, so the message has the errno of the failed step and not
  // that of unlinkat.
  auto drop = [&](Error err) -> Status {
    ::unlinkat(from.dir.get(), from.name.c_str(), 0);
    return Fail(std::move(err));
  };
  UniqueFd fd(::openat(from.dir.get(), from.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd) return drop(Sys("open", staging, errno));
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return drop(Error(fmt::format("{}: no regular file", staging)));
  std::array<char, 512> head{};
  const ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
  if (n < 0) return drop(pellix::Wrapf(Sys("read", staging, errno), "detect thumbnail mimetype ({})", staging));
  // Only the bytes read are passed on; a short file would otherwise be judged with the array's
  // zero padding.
  const std::string_view type = pellix::http::SniffContentType(std::string_view(head.data(), static_cast<std::size_t>(n)));
  if (type != "image/jpeg") return drop(Error(kErrThumbnailNotJPEG, fmt::format("{}: got {}", kErrThumbnailNotJPEG.text(), type)));
  // The time is set before the rename, so the thumbnail never appears with the upload's own time.
  // The first entry is the access time, set to now; the second is the modification time.
  if (mtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1] = *mtime;
    if (::futimens(fd.get(), times) != 0) return drop(Sys("chtimes", staging, errno));
  }
  auto to = Place(final_path, true);
  if (!to) return drop(std::move(to.error()));
  if (::renameat(from.dir.get(), from.name.c_str(), to->dir.get(), to->name.c_str()) != 0) {
    return drop(Error(fmt::format("promote thumbnail staging ({} -> {}): {}", staging, final_path, std::strerror(errno))));
  }
  return pellix::Ok();
}

std::string_view PromotionErrorCode(const pellix::Error& err) {
  return pellix::Is(err, kErrThumbnailNotJPEG) ? "E_INVALID_THUMBNAIL_FORMAT" : "E_UNKNOWN";
}

}  // namespace tavix::thumbnail
