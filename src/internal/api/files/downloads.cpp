#include "internal/api/files/internal.h"

#include "internal/streaming/streaming.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/json/serialize.hpp>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/urlpath.h"
#include "internal/fileactivity/client.h"
#include "internal/thumbnail/client.h"
#include "pellix/clock/unix_time.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/servecontent.h"
#include "pellix/path/path.h"

namespace tavix::api::files {
namespace handlers {

namespace {

// Letters, digits and "-._~" stay; every other byte is escaped.
std::string PercentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// A download that cannot be served answers its status with the error body of every other
// refusal ({"err": {"msg": "Not Found", "code": "ErrNotFound"}} for a missing file): the
// status's words, never the server's paths.
void FailDownload(const Aborter& errors, tree::Context& c, int status, const pellix::Error& err,
                  std::string_view log_text) {
  const pellix::Error cause = pellix::Wrapf(err, "{}", log_text);
  errors.AbortWithError(c, status, pellix::http::StatusText(status), &cause);
}
void FailStatusWith(const Aborter& errors, tree::Context& c, const pellix::Error& err, std::string_view log_text) {
  FailDownload(errors, c, ErrToStatus(err), err, log_text);
}

// Passes a served file through, but gives a refusal of the content server (a range that
// cannot be satisfied, a failed precondition) the API's error body instead of its text;
// the headers it set (Content-Range of a 416) stay.
class ErrorBodyOnRefusal final : public pellix::http::ResponseWriter {
 public:
  explicit ErrorBodyOnRefusal(pellix::http::ResponseWriter& w) : w_(w) {}
  pellix::http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (w_.HeaderWritten()) return;
    if (status < 400) return w_.WriteHeader(status);
    refused_ = true;
    w_.Header().Set("Content-Type", "application/json; charset=utf-8");
    w_.Header().Del("X-Content-Type-Options");
    w_.WriteHeader(status);
    (void)w_.Write(boost::json::serialize(ErrorBody(pellix::http::StatusText(status), StatusToErrorCode(status))));
  }
  pellix::Status Write(std::string_view data) override {
    if (refused_) return pellix::Ok();
    return w_.Write(data);
  }
  pellix::Status WriteFile(int fd, std::uint64_t offset, std::uint64_t length) override {
    if (refused_) return pellix::Ok();
    return w_.WriteFile(fd, offset, length);
  }
  bool HeaderWritten() const override { return w_.HeaderWritten(); }
  int StatusCode() const override { return w_.StatusCode(); }

 private:
  pellix::http::ResponseWriter& w_;
  bool refused_ = false;
};

void ServeWithErrorBody(tree::Context& c, std::string_view name, std::chrono::system_clock::time_point modtime, int fd,
                       std::uint64_t size) {
  ErrorBodyOnRefusal w(c.Resp);
  pellix::http::ServeContent(w, c.Req, name, modtime, fd, size);
}

}  // namespace

// ---- downloads ----------------------------------------------------------------------

void API::DownloadFiles(tree::Context& c, Target& t) const {
  if (t.user_id.empty()) {
    pellix::Error cause("missing login user");
    return f_.AbortWithInternalError(c, 401, "missing login user", &cause);
  }
  download_.fn(c);
  if (c.IsAborted()) return;
  const Query q = ParseQuery(c.Req);
  if (!q.ok) return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  if (q.Has("preview") && !ParseBool(q.Get("preview"))) {
    return f_.AbortWithError(c, 400, "invalid query parameters", nullptr);
  }
  std::vector<std::string> selection;
  if (!q.Get("files").empty()) {
    auto rec = ParseCSVRecord(q.Get("files"));
    if (!rec) return f_.AbortWithError(c, 400, "invalid files parameter", nullptr);
    selection = std::move(*rec);
  }
  // The live item is what is served, whatever "rootType" and "snapshotId" say.
  const drives::RootType live{};
  auto info = t.drive.StatFile(live, t.path);
  if (!RequireACL(c, t, t.path, info && info->is_dir ? kReadData | kTraverse : kReadData)) return;
  for (const auto& s : selection) {
    if (!RequireACL(c, t, pellix::path::Clean(t.path + "/" + s), kReadData)) return;
  }
  if (!Guard(c, t, live, t.path, false)) return;
  if (!info) return FailStatusWith(f_, c, info.error(), "failed to download resource");
  if (info->is_dir || !selection.empty()) {
    Target live_target = t;
    live_target.root = live;
    if (!d_.download_archive) return GinError(c, 501, "not implemented");
    d_.download_archive(c, live_target, selection, q.Get("algo"));
  } else {
    ServeFile(c, t, f_);
  }
  ReportDownloaded(c, t, selection);
}

// A download is recorded once its content was sent (whole or in part): a refusal, a
// failure or an answer without content (not modified) records nothing.
void API::ReportDownloaded(tree::Context& c, const Target& t, const std::vector<std::string>& selection) const {
  const int status = c.Resp.StatusCode();
  if (!d_.activity || (status != 200 && status != 206)) return;
  const drives::RootType live{};
  // What was asked for: the items of a selection, or the item itself.
  if (!selection.empty()) {
    d_.activity->ReportDownloads(t.user_id, t.drive.OSPath(live, t.path), selection);
  } else if (t.path != "/") {
    d_.activity->ReportDownloads(t.user_id, t.drive.OSPath(live, ParentOf(t.path)), {BaseName(t.path)});
  }
}

void API::DownloadThumbnail(tree::Context& c, Target& t) const {
  const drives::RootType live{};
  if (!RequireACL(c, t, t.path, kReadData)) return;
  if (!Guard(c, t, live, t.path, false)) return;
  auto info = t.drive.StatFile(live, t.path);
  if (!info) return FailStatus(c, info.error(), "can not generate thumbnail");
  if (info->is_dir) {
    pellix::Error cause("folders have no thumbnail");
    return f_.AbortWithInternalError(c, 404, "can not generate thumbnail", &cause);
  }
  const tvpath::DriveFilePath file = t.drive.DrivePath()->GetDataPath(t.path);
  const std::string thumb = file.ThumbnailPath();
  auto current = [&]() -> bool {
    struct stat st{};
    auto fd = thumbnail::OpenThumbnail(thumb);
    if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto m = FileTime(pellix::clock::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    return m == info->mtime;
  };
  if (!current()) {
    if (!d_.make_thumbnail) {
      pellix::Error cause("no thumbnail generator");
      return f_.AbortWithInternalError(c, 404, "can not generate thumbnail", &cause);
    }
    auto st = d_.make_thumbnail(c.Req.ctx, file);
    if (!st) return f_.AbortWithInternalError(c, ThumbnailFailureStatus(st.error()), "generate thumbnail failed", &st.error());
  }
  // Read through the thumbnail tree: a link planted on the way is not followed.
  auto opened = thumbnail::OpenThumbnail(thumb);
  fio::UniqueFd fd = opened ? std::move(*opened) : fio::UniqueFd();
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    pellix::Error cause(fmt::format("open thumbnail {}", thumb));
    return FailDownload(f_, c, 404, cause, "failed to download thumbnail");
  }
  const auto modtime = pellix::clock::FromUnix(st.st_mtim.tv_sec);
  c.Resp.Header().Set("Content-Type", "image/jpeg");
  ServeWithErrorBody(c, BaseName(thumb), modtime, fd.get(), static_cast<std::uint64_t>(st.st_size));
}

// A thumbnail the client made for a HEIC or HEIF picture, which the console's tools
// cannot read: checked here, then uploaded as any file is and put in place when complete.
void API::UploadThumbnail(tree::Context& c, Target& t) const {
  const drives::RootType live{};
  if (!RequireACL(c, t, ParentOf(t.path), kAddFile)) return;
  if (!Guard(c, t, live, t.path, false)) return;
  auto info = t.drive.StatFile(live, t.path);
  if (!info) {
    if (pellix::Is(info.error(), pellix::kNotFound)) return f_.AbortWithError(c, 404, "original file not found", &info.error());
    return f_.AbortWithInternalError(c, 500, "stat original file failed", &info.error());
  }
  if (info->is_dir) return f_.AbortWithError(c, 400, "cannot upload thumbnail for a directory", nullptr);
  // The picture's kind by its content, read beneath the drive's root without following a link.
  const tvpath::DriveFilePath file = t.drive.DrivePath()->GetDataPath(t.path);
  std::string rel = file.FilePath();
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  auto root = fio::OpenRoot(file.RootDir());
  auto fd = root ? fio::OpenBeneath(root->get(), rel, O_RDONLY | O_NONBLOCK, fio::Links::kNone)
                 : pellix::Result<fio::UniqueFd>(pellix::Fail(root.error()));
  if (!fd) return f_.AbortWithInternalError(c, 500, "detect file type failed", &fd.error());
  std::array<char, 64> head{};
  const ssize_t n = ::pread(fd->get(), head.data(), head.size(), 0);
  if (n < 0) {
    pellix::Error cause(fmt::format("read {}: {}", file.String(), std::strerror(errno)));
    return f_.AbortWithInternalError(c, 500, "detect file type failed", &cause);
  }
  if (!thumbnail::IsHEIFType(thumbnail::PictureType(std::string_view(head.data(), static_cast<std::size_t>(n))))) {
    return f_.AbortWithError(c, 400, "thumbnail upload is only allowed for HEIC/HEIF files", nullptr);
  }
  if (t.user_id.empty()) {
    pellix::Error cause("missing login user");
    return f_.AbortWithInternalError(c, 401, "missing login user", &cause);
  }
  if (!d_.upload_thumbnail) return GinError(c, 501, "not implemented");
  d_.upload_thumbnail(c, t, info->mtime);
}

// ---- streaming ----------------------------------------------------------------------

// The playlist ("vod.m3u8") or the segment file ("media.mp4") of a video in the drive's
// data. The playlist request remuxes the video first when its stream set is missing or
// stale; the segment file is only served (a player asks for the playlist first).
void API::GetStreaming(tree::Context& c, Target& t, bool manifest) const {
  const drives::RootType live{};
  if (!RequireACL(c, t, t.path, kReadData)) return;
  if (!Guard(c, t, live, t.path, false)) return;
  if (!d_.streaming) return GinError(c, 501, "not implemented");
  const std::string media = t.drive.OSPath(live, t.path);
  auto file = manifest ? d_.streaming->Manifest(c.Req.ctx, media) : d_.streaming->Media(media);
  if (!file) {
    const auto& err = file.error();
    const int status = streaming::FailureStatus(err);
    // The server's own paths stay out of the answer.
    if (status == 404) return f_.AbortWithError(c, 404, "file not found", &err);
    if (status != 500) return f_.AbortWithError(c, status, err.message(), &err);
    return f_.AbortWithInternalError(c, 500, manifest ? "failed to get streaming manifest" : "failed to get streaming media",
                                     &err);
  }
  const auto slash = file->rfind('/');
  // The stream set is the daemon's own folder; its file is opened beneath it.
  ServeFileBeneath(c, file->substr(0, slash), "/" + file->substr(slash + 1), f_);
}

}  // namespace handlers

using namespace handlers;

int ErrToStatus(const pellix::Error& err) {
  using pellix::Is;
  if (Is(err, fio::kAccessDenied) || HasSystemError(err, EROFS) || HasSystemError(err, EACCES) ||
      HasSystemError(err, EPERM)) {
    return 403;
  }
  if (Is(err, pellix::kNotFound) || HasSystemError(err, ENOENT)) return 404;
  if (Is(err, fio::kExists) || HasSystemError(err, EEXIST)) return 409;
  std::string text = err.message();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (text.find("disk quota exceeded") != std::string::npos) return 403;
  if (HasSystemError(err, ENOSPC)) return 507;
  if (text.find("file name too long") != std::string::npos || Is(err, fio::kOutsideRoot) || Is(err, fio::kLinkRefused)) {
    return 403;
  }
  return 500;
}

void ServeFile(tree::Context& c, const Target& t, const Aborter& errors) {
  ServeFileBeneath(c, t.drive.DrivePath()->GetDataPath("").RootDir(), t.path, errors);
}

int ThumbnailFailureStatus(const pellix::Error& err) {
  switch (pellix::KindOf(err)) {
    case pellix::Kind::kNotFound: return 404;
    case pellix::Kind::kPermission:
    case pellix::Kind::kUnavailable: return 403;
    case pellix::Kind::kConflict: return 409;
    case pellix::Kind::kTooMany: return 503;
    default: return 500;
  }
}

void ServeFileBeneath(tree::Context& c, const std::string& root_dir, const std::string& path, const Aborter& errors) {
  auto root = fio::OpenRoot(root_dir);
  if (!root) return FailStatusWith(errors, c, root.error(), "failed to download resource");
  // Non-blocking, so that a named pipe never holds the request.
  auto fd = fio::OpenBeneath(root->get(), Rel(path), O_RDONLY | O_NONBLOCK | O_NOFOLLOW, fio::Links::kInside);
  if (!fd) {
    if (pellix::Is(fd.error(), fio::kLinkRefused) || pellix::Is(fd.error(), fio::kOutsideRoot)) {
      return FailDownload(errors, c, 403, fd.error(), "failed to download resource");
    }
    return FailStatusWith(errors, c, fd.error(), "failed to download resource");
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) {
    pellix::Error cause(fmt::format("stat: {}", std::strerror(errno)));
    return FailStatusWith(errors, c, cause, "failed to download resource");
  }
  const std::string name = BaseName(path);
  c.Resp.Header().Set("Content-Disposition", "attachment; filename*=utf-8''" + PercentEscape(name));
  if (S_ISFIFO(st.st_mode)) {
    c.Resp.WriteHeader(200);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    pellix::Error cause(fmt::format("{} is no regular file", path));
    return FailDownload(errors, c, 403, cause, "failed to download resource");
  }
  c.Resp.Header().Set("Cache-Control", "private");
  // Never let a browser guess a type that runs script from what someone uploaded.
  c.Resp.Header().Set("X-Content-Type-Options", "nosniff");
  c.Resp.Header().Set("X-Accel-Buffering", "no");
  const auto modtime = pellix::clock::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  ServeWithErrorBody(c, name, modtime, fd->get(), static_cast<std::uint64_t>(st.st_size));
}

}  // namespace tavix::api::files
