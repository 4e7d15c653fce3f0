/*
 * Checks ahead of encryption that a drive and its pool have enough space and that no file name is
 * too long, and maps errors to the codes kept for a drive. The name check walks the data and the
 * trash in parallel; both walks push long names into one bounded queue, which a writer thread
 * drains into an error list. The queue has to be closed after the walks and before the writer is
 * joined. The list is removed again when both walks succeed and find nothing, and it stays in
 * place otherwise. Details attached to an error, such as the number of long names, are read back
 * when it is mapped to a code.
 */
#include "internal/encryption/drive/precheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "pellix/queue/bounded.h"
#include "pellix/thread/parallel.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::drive {
namespace {

namespace fs = std::filesystem;
using Lines = pellix::queue::Bounded<std::string>;

pellix::Error SystemError(std::string_view what, const std::string& path, const std::error_code& ec) {
  return pellix::Errorf("{} {}: {}", what, path, ec.message());
}

// Counts the names of 144 bytes or more under `root` (the root included), sending one line
// per name: [Trash/]<drive name>/<path relative to root>. Links are counted by their own
// name and never followed, and the walk goes no deeper than the walker's bound.
pellix::Result<std::int64_t> CheckFileNamesInDir(const pellix::Context& ctx, Lines& lines, const std::string& root,
                                                 const std::string& drive_name, bool trash) {
  if (ctx.Done()) return pellix::Fail(ctx.Err());
  // The error_code overload reports a failure in ec instead of throwing, and the status itself is
  // not needed. A link at the root is not followed by this test.
  std::error_code ec;
  (void)fs::symlink_status(root, ec);
  if (ec) return pellix::Fail(SystemError("lstat", root, ec));

  std::int64_t cnt = 0;
  // For a drive "ann", the trash entry a/b gives the line "Trash/ann/a/b", and the root itself
  // gives "Trash/ann/.".
  const std::string prefix = (trash ? "Trash/" : "") + drive_name + "/";
  auto count = [&](std::string_view name, std::string_view rel) -> pellix::Status {
    if (name.size() <= kMaxEncryptableNameBytes) return pellix::Ok();
    // Counted before the push; if the push fails, its error ends the walk and the count is
    // discarded.
    ++cnt;
    return lines.Push(ctx, fmt::format("{}{}\n", prefix, rel));
  };
  PX_TRY(count(fs::path(root).filename().native(), "."));
  auto dir = pellix::fileio::OpenRoot(root);
  if (!dir) return pellix::Fail(pellix::Wrapf(dir.error(), "open {}", root));
  // The callback can only return a walk action, so the reason for a stop is kept here. A Status
  // tests true while it is Ok, so !failed below means that an error was stored.
  pellix::Status failed = pellix::Ok();
  auto walked = pellix::fileio::WalkAt(dir->get(), [&](const pellix::fileio::WalkEntry& e) {
    if (ctx.Done()) {
      failed = pellix::Fail(ctx.Err());
      return pellix::fileio::WalkAction::kStop;
    }
    failed = count(e.name, e.rel);
    return failed ? pellix::fileio::WalkAction::kContinue : pellix::fileio::WalkAction::kStop;
  });
  if (!walked) return pellix::Fail(pellix::Wrapf(walked.error(), "read {}", root));
  if (!failed) return pellix::Fail(std::move(failed.error()));
  return cnt;
}

// Writes the lines to the error list through a 4096-byte buffer until the queue closes;
// without a file, or once a write failed (logged), the lines are read and dropped.
void WriteLines(Lines& lines, int fd, const pellix::logger::LoggerPtr& logger) {
  std::string buf;
  buf.reserve(4096);
  auto flush = [&] {
    if (fd >= 0) {
      if (auto st = pellix::fileio::WriteAll(fd, buf); !st) {
        logger->Error("failed to write encryption error list file: {}", st.error());
        // Changes this function's copy only; the caller keeps the descriptor and closes it.
        // Reading goes on after a failed write, because walkers would otherwise block on a full
        // queue.
        fd = -1;
      }
    }
    buf.clear();
  };
  while (true) {
    auto line = lines.Pop(pellix::Context::Background());
    if (!line) break;
    // Flushes before a line that would not fit: with 4000 bytes held and a line of 120, the 4000
    // are written and the buffer then holds 120. A single line longer than 4096 bytes is still
    // taken whole.
    if (buf.size() + line->size() > 4096) flush();
    buf += *line;
  }
  // Writes the rest that never filled the buffer.
  flush();
}

}  // namespace

// The count goes into the message for readers and into a detail for ToEncryptionError, which so
// needs no parsing of text.
pellix::Error FileNameTooLongErr(std::int64_t cnt) {
  return pellix::WithDetail(pellix::Error(kErrFileNameTooLong, fmt::format("{} of file names too long", cnt)),
                            FileNameTooLong{cnt});
}

// With make set, missing folders are created below the service folder; without it the list folder
// must exist already, and a link in its place is refused.
pellix::Result<pellix::fileio::UniqueFd> OpenErrorListDir(const std::string& service_path, const std::string& list_dir, bool make) {
  PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(service_path));
  if (make) return pellix::fileio::MkdirAllBeneath(root.get(), list_dir, 0770, {.shown_root = service_path});
  return pellix::fileio::OpenDirBeneath(root.get(), list_dir, pellix::fileio::Links::kNone);
}

// CheckFileNamesInDrive splits this path again, so it must keep the shape of service folder, one
// list folder and file name.
std::string ErrListPath(const std::string& service_path, const Uuid& drive_id) {
  return (fs::path(service_path) / kErrorListDir / (tvorm::ToString(drive_id) + ".log")).string();
}

pellix::Status CheckDriveAndPoolLeftSpace(const pellix::Context& ctx, QuotaSource& quota,
                                          const drivepath::PathHelper& ph) {
  // A reply without figures is asked once more; figures that stay missing, or a drive
  // without a limit, never count as full.
  const auto read_twice = [](const auto& read) -> pellix::Result<std::optional<drive_config::client::QuotaInfo>> {
    // An error on the first read is returned at once; only a successful reply without figures
    // leads to the second read.
    PX_ASSIGN_OR_RETURN(auto first, read());
    if (first) return first;
    return read();
  };
  const std::string drive = ph.DriveFullPath();
  auto drive_quota = read_twice([&] { return quota.DriveQuota(ctx, drive, false); });
  if (!drive_quota) return pellix::Fail(pellix::Wrapf(drive_quota.error(), "get quota of {} err", drive));
  const std::string srv = ph.ServicePath();
  auto pool_quota = read_twice([&] { return quota.PoolQuota(ctx, srv); });
  if (!pool_quota) return pellix::Fail(pellix::Wrapf(pool_quota.error(), "get quota group of {} err", srv));
  // Both quotas have been read by now, so a failed pool read is reported even for a full drive.
  // Without drive figures, usage counts as 0.
  const std::int64_t usage = *drive_quota ? (*drive_quota)->usage : 0;
  // A drive exactly at its limit is full: usage 100 with limit 100 fails, usage 99 passes.
  if (*drive_quota && (*drive_quota)->limit > 0 && usage >= (*drive_quota)->limit) return pellix::Fail(kErrInsufficientSpace);
  // The pool needs one and a half times the drive's usage free: for usage 100, an avail of 149
  // fails and 150 passes.
  if (*pool_quota && static_cast<double>((*pool_quota)->avail) < 1.5 * static_cast<double>(usage)) {
    return pellix::Fail(kErrInsufficientPoolSpace);
  }
  return pellix::Ok();
}

pellix::Status CheckFileNamesInDrive(const pellix::Context& ctx, const pellix::logger::LoggerPtr& logger,
                                     const std::string& drive_name, const drivepath::PathHelper& ph,
                                     const std::string& err_list_path) {
  if (ph.IsSystemTrash()) return pellix::Fail(kErrEncryptRemovedPersonalDrive);

  // The list's folder is opened below the service folder without following a link, and the
  // list inside it, so a link planted at either never points the writes elsewhere.
  const fs::path list_path(err_list_path);
  const std::string list_name = list_path.filename().string();
  // From "/srv/lists/x.log" this takes "/srv" as the service folder and "lists" as the list
  // folder. The folder is not created here; if it cannot be opened, the check still runs and only
  // the list is lost.
  auto list_dir = OpenErrorListDir(list_path.parent_path().parent_path().string(), list_path.parent_path().filename().string(), false);
  int fd = -1;
  if (!list_dir) {
    logger->Error("failed to create encryption error list file: {}", list_dir.error());
  } else {
    // Truncating drops the lines of an earlier check, so the list describes this run alone.
    fd = ::openat(list_dir->get(), list_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) logger->Error("failed to create encryption error list file: {}", std::strerror(errno));
  }
  Lines lines(100);
  // Started before the walks, since they push into a queue of 100 lines and would stall once it is
  // full with nobody reading.
  std::jthread writer([&] { WriteLines(lines, fd, logger); });

  // The data and the trash are walked at the same time.
  pellix::Result<std::int64_t> data = 0, trash = 0;
  pellix::thread::ForEachBounded(2, 2, [&](std::size_t i) {
    if (i == 0) {
      data = CheckFileNamesInDir(ctx, lines, ph.FileFullPath(), drive_name, false);
    } else {
      trash = CheckFileNamesInDir(ctx, lines, ph.DriveFullPath() + "/.trashcan", drive_name, true);
    }
  });
  // Closing tells the writer that no more lines follow. Joining first would wait forever, and
  // closing the descriptor before the join would take it from a writer still flushing.
  lines.Close();
  writer.join();
  if (fd >= 0) ::close(fd);
  // When both walks fail, the error of the data is the one returned.
  if (!data) return pellix::Fail(std::move(data.error()));
  if (!trash) return pellix::Fail(std::move(trash.error()));

  if (const std::int64_t total = *data + *trash; total > 0) return pellix::Fail(FileNameTooLongErr(total));
  // Reached only with a total of 0. A list that does not exist, for example because it could not
  // be created, is no reason to warn.
  if (list_dir && ::unlinkat(list_dir->get(), list_name.c_str(), 0) != 0 && errno != ENOENT) {
    logger->Warn("failed to remove temporary error list file {}: {}", err_list_path, std::strerror(errno));
  }
  return pellix::Ok();
}

// Looks for the system's message in the output of the failed copy; an error without a CopyFailure
// detail gives false.
bool IsInsufficientConsoleCapacityError(const pellix::Error& err) {
  const auto* copy = pellix::DetailOf<system::CopyFailure>(err);
  return copy != nullptr && copy->output.find("No space left on device") != std::string::npos;
}

// The first match decides. Only long names carry metadata, so a count of 3 is stored as errFileCnt
// 3. A pool short of space and a copy that ran out of it share one code, and errors not recognised
// here become the internal code.
model::EncryptionError ToEncryptionError(const pellix::Error& err) {
  model::EncryptionError out;
  if (pellix::Is(err, kErrInsufficientSpace)) {
    out.code = kCodeInsufficientSpace;
  } else if (const auto* names = pellix::DetailOf<FileNameTooLong>(err); names != nullptr) {
    out.code = kCodeFilenameTooLong;
    out.metadata.value = boost::json::object{{"errFileCnt", names->cnt}};
  } else if (IsInsufficientConsoleCapacityError(err) || pellix::Is(err, kErrInsufficientPoolSpace)) {
    out.code = kCodeInsufficientConsoleCapacity;
  } else {
    out.code = kCodeInternal;
  }
  return out;
}

}  // namespace tavix::encryption::drive
