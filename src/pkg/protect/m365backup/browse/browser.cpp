/*
 * Holds what the drive and mailbox operations share: temporary files, the user id check, stream
 * copying, the constructor, the version summary of a user and thumbnail generation. Failures
 * travel back as results, mostly wrapped with the step that failed. A thumbnail passes through a
 * temporary file that is gone again when the call returns.
 */
#include "pkg/protect/m365backup/browse/browser.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pellix/fileio/fileio.h"
#include "pkg/protect/m365backup/browse/browser_internal.h"
#include "pkg/protect/m365backup/task_db.h"
#include "pkg/tvorm/codec.h"

namespace tavix::m365backup::browse {

namespace internal {

pellix::Result<std::unique_ptr<TempFile>> TempFile::Create(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  std::string tmpl = fmt::format("{}/{}XXXXXX", dir, prefix);
  // mkostemp overwrites the six X's in place, so afterwards tmpl is the real path. O_CLOEXEC keeps
  // the descriptor out of programs this process starts.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return pellix::Fail(pellix::Errorf("mkstemp {}: {}", tmpl, std::strerror(errno)));
  return std::unique_ptr<TempFile>(new TempFile(std::move(tmpl), fd));
}

TempFile::~TempFile() {
  // Closes the descriptor before the name is removed; this does nothing more if CloseFd already
  // ran.
  fd_ = pellix::fileio::UniqueFd();
  (void)::unlink(path_.c_str());
}

pellix::Status CheckUserID(std::string_view user_id) {
  if (IsPathSafeUserID(user_id)) return pellix::Ok();
  return pellix::Fail(pellix::Error(kErrInvalidUserID, fmt::format("invalid user id {:?}", user_id)));
}

pellix::Status CopyToFd(mailbox::ReadCloser& from, int fd) {
  std::string buf(256 * 1024, '\0');
  for (;;) {
    PX_ASSIGN_OR_RETURN(std::size_t n, from.Read(std::as_writable_bytes(std::span(buf.data(), buf.size()))));
    // A read of zero bytes marks the end of the stream; a shorter read than the buffer does not.
    if (n == 0) return pellix::Ok();
    PX_TRY(pellix::fileio::WriteAll(fd, std::string_view(buf.data(), n)));
  }
}

}  // namespace internal

// The comma operator makes the check run before the options are moved from.
Browser::Browser(BrowserOptions options) : o_((pellix::MustHave(options.Check()), std::move(options))) {
  if (!o_.logger) o_.logger = pellix::logger::Discard();
}

pellix::Result<BrowseInfo> Browser::GetServiceBrowseInfo(const pellix::Context& ctx, std::string_view task_id,
                                                         std::string_view entity_id, M365Service service) {
  if (!o_.db) return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "browse: no database"));
  auto task = o_.store->GetTask(task_id, {WithLocalDeleted()});
  if (!task) return pellix::Fail(pellix::Wrap(task.error(), "get task"));
  // The user is looked up by tenant, which only the task knows, so the task has to be read first.
  PX_ASSIGN_OR_RETURN(User user, o_.store->GetUser(ctx, task->tenant_id, entity_id));
  TaskDB view(o_.db, task->id);
  auto snaps = view.ListSnapshots(EntityType::kUser, entity_id, service);
  if (!snaps) return pellix::Fail(pellix::Wrap(snaps.error(), "list snapshots"));
  BrowseInfo info{.id = user.user_id,
                  .display_name = user.display_name,
                  .email = user.user_principal_name,
                  .versions = {},
                  .deleted = user.deleted};
  for (const auto& s : *snaps) info.versions.push_back({s.version, s.created_at});
  return info;
}

pellix::Result<std::shared_ptr<const std::string>> Browser::GenerateThumbnail(const pellix::Context& ctx,
                                                                              const std::string& source_path) {
  if (!o_.thumbnails) return pellix::Fail(kErrThumbnailNotApplicable);
  // The file only reserves a unique name: its descriptor is closed and the generator writes by
  // path. The destructor removes it on every return, so the bytes must be read before that.
  auto dst = internal::TempFile::Create("m365-thumbnail-dst-");
  if (!dst) return pellix::Fail(pellix::Wrap(dst.error(), "create temp thumbnail file"));
  (*dst)->CloseFd();
  if (auto st = o_.thumbnails->Gen(ctx, pkg::thumbnail::Source(source_path), (*dst)->path(), kThumbnailSize); !st) {
    // An unsupported format or a directory becomes kErrThumbnailNotApplicable, so callers can tell
    // it from a generator that failed.
    if (pkg::thumbnail::IsUnsupported(st.error()) || pellix::Is(st.error(), pkg::thumbnail::kErrSourceIsDirectory)) {
      return pellix::Fail(kErrThumbnailNotApplicable);
    }
    return pellix::Fail(pellix::Wrap(st.error(), "generate thumbnail"));
  }
  auto bytes = pellix::fileio::ReadFile((*dst)->path());
  if (!bytes) return pellix::Fail(pellix::Wrap(bytes.error(), "read generated thumbnail"));
  return std::make_shared<const std::string>(std::move(*bytes));
}

}  // namespace tavix::m365backup::browse
