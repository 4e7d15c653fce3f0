/*
 * Carries an upload from its creation to a finished file. Creating one makes a bin file beneath
 * the root and a record in the repository; chunks then grow the bin file, and finishing moves it
 * to its final path and drops the record. The bin file's size is the upload's offset, while the
 * record is saved with offset 0. Chunks, concatenation, length declaration, finishing and
 * termination first lock the upload's id, so what they read stays true while they act. Record
 * removals that fail after a finish are remembered and tried again by a later cleanup.
 */
#include "internal/fileupload/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/filestore/move.h"
#include "internal/utils/version_suffix.h"
#include "pellix/executor/executor.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "pellix/restclient/restclient.h"
#include "pkg/osext/owner.h"
#include "pkg/tvorm/codec.h"

namespace tavix::fileupload {

using pellix::Context;
using pellix::Error;
using pellix::Errorf;
using pellix::Fail;
using pellix::Failf;
using pellix::Result;
using pellix::Status;
namespace fileio = pellix::fileio;

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// The largest file the file system holding `fd` can take: no more than the bits of its
// file sizes allow, nor than the whole file system.
std::int64_t LargestFile(int fd) {
  // Both limits below can only lower this value, and a query that fails leaves it as it was. File
  // sizes are signed: 32 bits allow 2^31 - 1 = 2147483647 bytes. At 64 bits the shift is skipped,
  // as kMaxInt64 already is that limit.
  std::int64_t largest = kMaxInt64;
  if (const long bits = ::fpathconf(fd, _PC_FILESIZEBITS); bits > 1 && bits < 64) {
    largest = (std::int64_t{1} << (bits - 1)) - 1;
  }
  struct statvfs vfs{};
  if (::fstatvfs(fd, &vfs) == 0 && vfs.f_frsize > 0) {
    const auto frsize = static_cast<std::uint64_t>(vfs.f_frsize);
    const auto blocks = static_cast<std::uint64_t>(vfs.f_blocks);
    // Dividing first keeps the product from overflowing: a block count above the quotient means
    // that the file system is larger than the limit, which then stands. 1000 blocks of 4096 bytes
    // give 4096000.
    if (blocks <= static_cast<std::uint64_t>(largest) / frsize) {
      largest = std::min(largest, static_cast<std::int64_t>(blocks * frsize));
    }
  }
  return largest;
}

// A length equal to the limit passes. The limit belongs to the file system behind `fd`, so
// NewUpload can ask only once the bin file exists, and has to remove that file again when the
// answer is no.
Status CheckLength(int fd, const std::string& id, std::int64_t length) {
  if (const std::int64_t largest = LargestFile(fd); length > largest) {
    return Fail(Error(kUploadTooLarge, fmt::format("upload {} declares {} bytes; the pool holds files of at most {}",
                                                   id, length, largest)));
  }
  return pellix::Ok();
}

// Writes a chunk's buffers to its staging file in order, on the process's shared pool of
// upload writes, so that the next buffer is received while the last one is written. One
// write is in flight at a time; after a failed one nothing more is written, and every
// later Wait gives that failure. A pool with no room leaves the write to the caller's
// thread.
class OverlappedWriter {
 public:
  explicit OverlappedWriter(int fd) : fd_(fd) {}
  ~OverlappedWriter() { writes_.Wait(); }  // the buffer and the file outlive the write
  OverlappedWriter(const OverlappedWriter&) = delete;
  OverlappedWriter& operator=(const OverlappedWriter&) = delete;

  // Waits until the write in flight is done; the first failure of any write.
  Status Wait() {
    // Waiting comes before the look at failed_: a pool thread may still be setting it, and the
    // field has no lock of its own.
    writes_.Wait();
    if (failed_) return Fail(*failed_);
    return pellix::Ok();
  }
  // Starts writing `data`, which stays as it is until the next Wait has returned. Called
  // only after Wait.
  void Start(std::string_view data) {
    if (failed_) return;
    if (writes_.Go([this, data](const Context&) { Write(data); })) return;
    Write(data);
  }

 private:
  void Write(std::string_view data) {
    // A write on a pool thread has nobody to return its error to, so the error is kept for the
    // next Wait. Whoever uses this class must therefore call Wait once more after the last Start,
    // or a failed last write goes unnoticed.
    if (auto st = fileio::WriteAll(fd_, data); !st) failed_ = std::move(st).error();
  }

  const int fd_;
  std::optional<Error> failed_;  // written by the write, read after Wait
  pellix::executor::TaskGroup writes_{pellix::executor::Shared("upload-writes")};
};

// Keeps the records in a map under one mutex and returns copies, which stay usable after the lock
// is released. An unknown id is an error only when a record is loaded; SetOrigin and Delete accept
// it, so two cleanups may drop the same record.
class MemoryInfoRepository final : public InfoRepository {
 public:
  Status Save(const Context&, const FileInfo& info) override {
    std::lock_guard lock(mu_);
    auto [it, inserted] = infos_.try_emplace(info.id);
    // Saving an id again replaces its info alone. The creation time, origin and share link stay,
    // so declaring a length does not make an old upload look new to CleanupExpiredUploads.
    if (inserted) it->second.created_at = std::chrono::system_clock::now();
    it->second.info = info;
    return pellix::Ok();
  }
  Result<FileInfo> Load(const Context& ctx, const std::string& id) override {
    // LoadRecord takes the mutex. Taking it here as well would deadlock, since a std::mutex cannot
    // be locked twice by one thread.
    PX_ASSIGN_OR_RETURN(auto rec, LoadRecord(ctx, id));
    return rec.info;
  }
  Result<UploadRecord> LoadRecord(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = infos_.find(id);
    if (it == infos_.end()) return Fail(kUploadNotFound);
    return it->second;
  }
  Result<std::vector<UploadRecord>> CreatedBefore(const Context&, std::chrono::system_clock::time_point cutoff) override {
    std::lock_guard lock(mu_);
    std::vector<UploadRecord> out;
    for (const auto& [id, rec] : infos_) {
      if (rec.created_at < cutoff) out.push_back(rec);
    }
    return out;
  }
  Result<std::vector<UploadRecord>> WithShareLink(const Context&, const std::string& link) override {
    std::lock_guard lock(mu_);
    std::vector<UploadRecord> out;
    for (const auto& [id, rec] : infos_) {
      // An empty `link` selects every record that has a share link, not the records without one.
      // DeleteAllGuestUploads depends on this.
      if (!rec.share_link_id.empty() && (link.empty() || rec.share_link_id == link)) out.push_back(rec);
    }
    return out;
  }
  Status SetOrigin(const Context&, const std::string& id, const std::string& origin, const std::string& link) override {
    std::lock_guard lock(mu_);
    if (auto it = infos_.find(id); it != infos_.end()) {
      it->second.origin = origin;
      it->second.share_link_id = link;
    }
    return pellix::Ok();
  }
  Status Delete(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    infos_.erase(id);
    return pellix::Ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, UploadRecord> infos_;
};

// A missing key and an empty value give the same answer, so callers test for empty() and treat
// both as not given.
std::string Meta(const FileInfo& info, const std::string& key) {
  auto it = info.meta_data.find(key);
  return it == info.meta_data.end() ? std::string() : it->second;
}

std::string StorageOf(const FileInfo& info, const std::string& key) {
  auto it = info.storage.find(key);
  return it == info.storage.end() ? std::string() : it->second;
}

}  // namespace

std::shared_ptr<InfoRepository> NewMemoryInfoRepository() { return std::make_shared<MemoryInfoRepository>(); }

// Only the prefix counts: "guest-" with nothing after it is a guest id too. FinishUpload keeps
// these uploads from the finalize hook.
bool IsGuestUploadID(std::string_view id) { return id.size() >= 6 && id.starts_with("guest-"); }

// The id comes from the upload name alone, so the same name leads to the same id, and with it to
// the same lock and record.
std::string UploadID(std::string_view upload_name) { return pellix::restclient::EscapeSegment(upload_name); }

// Holds one upload's lock until it goes out of scope.
class FileStore::LockGuard {
 public:
  LockGuard(FileStore* store, std::string id) : store_(store), id_(std::move(id)) {}
  // The guard moved from gets a null store and unlocks nothing, so each lock is released once, by
  // the last guard that holds it.
  LockGuard(LockGuard&& other) noexcept : store_(std::exchange(other.store_, nullptr)), id_(std::move(other.id_)) {}
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() {
    if (store_ != nullptr) store_->Unlock(id_);
  }

 private:
  FileStore* store_;
  std::string id_;
};

// The comma expression checks the options before they are moved into the member. The logger is
// then taken from options_, not from the emptied parameter, so options_ has to be declared before
// log_.
FileStore::FileStore(StoreOptions options, std::shared_ptr<InfoRepository> repo)
    : options_((pellix::MustHave(options.Check()), std::move(options))),
      repo_(std::move(repo)),
      log_(options_.logger ? options_.logger : pellix::logger::Discard()) {}

std::unique_ptr<FileStore> NewFileStore(StoreOptions options, std::shared_ptr<InfoRepository> repo) {
  return std::make_unique<FileStore>(std::move(options), std::move(repo));
}

// Waits up to `lock_wait` for the key to be free. The keys are upload ids and also the "name:"
// keys of MoveIntoPlace, all in one set. A lock is not reentrant: a method that holds an id and
// asks for it again waits out the time and gets kUploadLocked.
Result<FileStore::LockGuard> FileStore::Lock(const Context& ctx, const std::string& id) {
  std::unique_lock lock(mu_);
  auto until = Context::Clock::now() + options_.lock_wait;
  if (!pellix::WaitUntil(ctx, cv_, lock, until, [&] { return !locked_.contains(id); })) {
    // The wait can end for two reasons, and the caller's own cancellation is reported first, so
    // that kUploadLocked means another holder kept the key for the whole wait.
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(kUploadLocked);
  }
  locked_.insert(id);
  // mu_ is still held while the guard moves into the result. The temporary left behind must not
  // unlock, as Unlock would take mu_ a second time; its null store prevents that.
  return LockGuard(this, id);
}

void FileStore::Unlock(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    locked_.erase(id);
  }
  // Waiters for different keys share one condition variable. Waking a single one could pick a
  // waiter whose key is still taken and leave the right one asleep until its time runs out.
  cv_.notify_all();
}

// Turns an absolute path into one relative to the root, as the beneath-style opens need it. With
// root "/pool/", "/pool/a/b.bin" gives "a/b.bin", while "/poolx/b.bin" and "/pool/" itself fail.
// The comparison is of text only; nothing is looked up on disk.
Result<std::string> FileStore::BinRel(const std::string& bin_path) const {
  std::string root = options_.root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The closing slash makes the prefix end at a path component. A root of "/" already has it, and
  // adding another would match no ordinary path.
  std::string prefix = root == "/" ? root : root + "/";
  if (!bin_path.starts_with(prefix) || bin_path.size() == prefix.size()) {
    return Fail(Error(fileio::kOutsideRoot, fmt::format("bin path {} is not beneath {}", bin_path, root)));
  }
  return bin_path.substr(prefix.size());
}

std::int64_t FileStore::OwnerUID(const std::string& owner) const {
  if (!options_.uid_of_name) return osext::GetUserIDInt(owner);
  auto text = options_.uid_of_name(owner);
  if (!text) return -1;
  std::int64_t uid = -1;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), uid);
  // The whole text has to be a number that fits: "1000" gives 1000, while "1000x", an empty text
  // or a number too large for 64 bits gives -1, which NewUpload takes as an unknown user.
  return ec == std::errc() && end == text->data() + text->size() ? uid : -1;
}

// Everything that can be judged from the metadata is checked before the disk is touched. The bin
// file comes next and the record last, so each failure in between has only the file to take back.
Result<FileInfo> FileStore::NewUpload(const Context& ctx, FileInfo info) {
  std::string id = UploadID(Meta(info, "upload-name"));
  if (id.empty()) return Fail(Error(pellix::Kind::kInvalid, "missing upload name"));
  std::string bin_path = Meta(info, "upload-bin-path");
  if (bin_path.empty()) return Fail(Error(pellix::Kind::kInvalid, "missing bin path"));
  std::string final_path = Meta(info, "upload-final-path");
  if (final_path.empty()) return Fail(Error(pellix::Kind::kInvalid, "missing final path"));
  if (!info.size_is_deferred && info.size < 0) return Fail(Error(pellix::Kind::kInvalid, "negative upload length"));
  std::string owner = Meta(info, "owner");
  if (owner.empty()) return Fail(Error(pellix::Kind::kInvalid, "missing owner"));
  std::int64_t uid = options_.set_owner ? OwnerUID(owner) : -1;
  if (options_.set_owner && uid < 0) return Failf("failed to find user {} in os", owner);

  PX_ASSIGN_OR_RETURN(std::string rel, BinRel(bin_path));
  PX_ASSIGN_OR_RETURN(auto root, fileio::OpenRoot(options_.root));
  auto file = fileio::CreateBeneath(root.get(), rel, 0660, fileio::Links::kNone);
  if (!file) {
    if (pellix::Is(file.error(), pellix::kNotFound)) {
      // The slash is surely there: BinRel has accepted the path, and its prefix ends in one.
      return Fail(Error(pellix::kNotFound,
                        fmt::format("upload directory does not exist: {}", bin_path.substr(0, bin_path.rfind('/')))));
    }
    return Fail(std::move(file).error());
  }
  if (!info.size_is_deferred) {
    if (auto fits = CheckLength(file->get(), id, info.size); !fits) {
      // A failed removal is only logged, here and below, so that the caller gets the reason the
      // upload was refused.
      if (auto removed = RemoveBin(bin_path); !removed) log_->Error("failed to clean bin file {}: {}", bin_path, removed.error());
      return Fail(std::move(fits).error());
    }
  }
  // A group of -1 leaves the file's group as it is; only the owner changes.
  if (options_.set_owner && ::fchown(file->get(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)) != 0) {
    // The error text is built before RemoveBin, whose own system calls could overwrite errno.
    Error err = Errorf("failed to change file owner: {}", std::strerror(errno));
    if (auto removed = RemoveBin(bin_path); !removed) log_->Error("failed to clean bin file {}: {}", bin_path, removed.error());
    return Fail(std::move(err));
  }

  info.id = id;
  info.offset = 0;
  // Later steps read both paths from `storage`, not from the metadata the client sent. This
  // replaces whatever `storage` held before.
  info.storage = {{"binPath", bin_path}, {"finalPath", final_path}};
  if (auto saved = repo_->Create(ctx, info); !saved) {
    if (auto removed = RemoveBin(bin_path); !removed) log_->Error("failed to clean bin file {}: {}", bin_path, removed.error());
    return Fail(pellix::Wrap(std::move(saved).error(), "save upload info to database"));
  }
  log_->Info("new upload {} created ({})", id, final_path);
  return info;
}

Result<struct stat> FileStore::StatBin(const std::string& bin_path) const {
  PX_ASSIGN_OR_RETURN(std::string rel, BinRel(bin_path));
  PX_ASSIGN_OR_RETURN(auto root, fileio::OpenRoot(options_.root));
  // Opening a FIFO for reading would block until a writer came; O_NONBLOCK makes it return at
  // once, and the check for a regular file below then refuses it.
  PX_ASSIGN_OR_RETURN(auto file, fileio::OpenBeneath(root.get(), rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, fileio::Links::kNone));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Failf("stat {}: {}", bin_path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failf("bin file {} is no regular file", bin_path);
  return st;
}

// Answers true only when the loss is certain: the file is not found and its folder can be opened.
// Any other failure counts as not gone, because ForgetFinished drops the record on a true.
bool FileStore::BinGone(const std::string& bin_path) const {
  auto st = StatBin(bin_path);
  if (st || !pellix::Is(st.error(), pellix::kNotFound)) return false;
  // The folder must be there: a pool that is away (not mounted, a locked drive) hides its
  // uploads' files without ending them.
  auto rel = BinRel(bin_path);
  if (!rel) return false;
  const auto slash = rel->rfind('/');
  auto root = fileio::OpenRoot(options_.root);
  if (!root) return false;
  // A file directly beneath the root has no folder of its own; the root opened just above is its
  // folder.
  if (slash == std::string::npos) return true;
  return static_cast<bool>(fileio::OpenDirBeneath(root->get(), rel->substr(0, slash), fileio::Links::kNone));
}

// Joins the record with the state on disk. A record whose bin file is missing is reported as
// kUploadNotFound, just like an unknown id, so callers need to handle one case.
Result<FileInfo> FileStore::GetUpload(const Context& ctx, const std::string& id) {
  auto info = repo_->Load(ctx, id);
  if (!info) {
    if (pellix::Is(info.error(), kUploadNotFound)) return info;
    return Fail(pellix::Wrap(std::move(info).error(), "get upload info from database"));
  }
  auto st = StatBin(StorageOf(*info, "binPath"));
  if (!st) {
    log_->Error("stat bin file error: {}", st.error());
    if (pellix::Is(st.error(), pellix::kNotFound)) return Fail(kUploadNotFound);
    return Fail(std::move(st).error());
  }
  // The record's offset is not kept up to date while chunks arrive. The file's size is what
  // counts, so after a restart an upload goes on from the bytes that are there.
  info->offset = st->st_size;
  return info;
}

// Appends complete uploads to this one, in the order given. The parts keep their files and
// records; removing them is left to the caller. A failure while copying cuts the target back to
// the size it had.
Status FileStore::ConcatUploads(const Context& ctx, const std::string& id, const std::vector<std::string>& partial_uploads) {
  PX_ASSIGN_OR_RETURN(auto guard, Lock(ctx, id));
  PX_ASSIGN_OR_RETURN(FileInfo info, GetUpload(ctx, id));
  PX_ASSIGN_OR_RETURN(auto root, fileio::OpenRoot(options_.root));
  // Every partial is checked before a byte is written.
  std::vector<std::string> rels;
  // The bytes already in the target count as well. With 20 bytes present and a declared length of
  // 100, parts of 50 and 30 fit exactly; parts of 50 and 31 make 101 and are refused.
  std::int64_t total = info.offset;
  for (const auto& pid : partial_uploads) {
    if (pid == id) return Fail(Error(pellix::Kind::kInvalid, fmt::format("upload {} cannot be a part of itself", id)));
    PX_ASSIGN_OR_RETURN(FileInfo part, GetUpload(ctx, pid));
    if (part.size_is_deferred || part.offset != part.size) {
      return Fail(Error(pellix::Kind::kInvalid, fmt::format("partial upload {} is not complete", pid)));
    }
    PX_ASSIGN_OR_RETURN(std::string rel, BinRel(StorageOf(part, "binPath")));
    rels.push_back(std::move(rel));
    total += part.size;
  }
  if (!info.size_is_deferred && total > info.size) {
    return Fail(Error(kSizeExceeded, fmt::format("upload {}: its parts hold {} bytes, more than its {}", id, total, info.size)));
  }
  const std::string bin_path = StorageOf(info, "binPath");
  PX_ASSIGN_OR_RETURN(std::string rel, BinRel(bin_path));
  // O_APPEND puts each write at the end of the file, so the target needs no seek to its offset
  // first.
  PX_ASSIGN_OR_RETURN(auto file, fileio::OpenBeneath(root.get(), rel, O_WRONLY | O_APPEND | O_NOFOLLOW, fileio::Links::kNone));
  const std::int64_t start = info.offset;
  auto undo = [&](const Error& err) -> Status {
    if (::ftruncate(file.get(), start) != 0) log_->Error("upload {}: cannot cut back to offset {}: {}", id, start, std::strerror(errno));
    return Fail(err);
  };
  // At least one byte, here and in Append: a read into an empty buffer returns 0, which would pass
  // for the end of the part and copy nothing.
  std::string buf(std::max<std::size_t>(options_.buffer_size, 1), '\0');
  for (std::size_t i = 0; i < rels.size(); ++i) {
    auto part = fileio::OpenBeneath(root.get(), rels[i], O_RDONLY | O_NOFOLLOW, fileio::Links::kNone);
    if (!part) return undo(pellix::Wrapf(part.error(), "open partial upload {}", partial_uploads[i]));
    for (;;) {
      if (auto st = ctx.Check(); !st) return undo(st.error());
      const ssize_t n = ::read(part->get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return undo(Errorf("read partial upload {}: {}", partial_uploads[i], std::strerror(errno)));
      if (n == 0) break;
      if (auto w = fileio::WriteAll(file.get(), std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
        return undo(pellix::Wrapf(std::move(w).error(), "write upload {}", id));
      }
    }
  }
  return pellix::Ok();
}

Result<std::int64_t> FileStore::WriteChunk(const Context& ctx, const std::string& id, std::int64_t offset,
                                           pellix::http::BodyReader& body) {
  // The lock comes before the record and the file size are read, so no other chunk can move the
  // offset between the check and the write.
  PX_ASSIGN_OR_RETURN(auto guard, Lock(ctx, id));
  PX_ASSIGN_OR_RETURN(FileInfo info, GetUpload(ctx, id));
  return Append(ctx, std::move(info), offset, body);
}

Result<std::int64_t> FileStore::WriteChunk(const Context& ctx, const FileInfo& upload, std::int64_t offset,
                                           pellix::http::BodyReader& body) {
  PX_ASSIGN_OR_RETURN(auto guard, Lock(ctx, upload.id));
  // A length still open may have been declared meanwhile: the record is read again. A
  // declared length and the paths never change, so the bin file tells the rest.
  if (upload.size_is_deferred) {
    PX_ASSIGN_OR_RETURN(FileInfo info, GetUpload(ctx, upload.id));
    return Append(ctx, std::move(info), offset, body);
  }
  FileInfo info = upload;
  // A negative offset tells Append to take the size from the file it opens, which spares a
  // repository read and a second open for each chunk.
  info.offset = -1;  // the bin file's size, once it is open
  return Append(ctx, std::move(info), offset, body);
}

// Writes one chunk and returns the new offset; the caller must hold the upload's lock. A body that
// breaks off or takes too long is no error: the bytes received are written and counted. A body
// that is too long undoes the whole chunk. After a failed write the file is left as it is, and the
// next call finds its offset from the file's size.
Result<std::int64_t> FileStore::Append(const Context& ctx, FileInfo info, std::int64_t offset,
                                       pellix::http::BodyReader& body) {
  const std::string& id = info.id;
  std::string bin_path = StorageOf(info, "binPath");
  PX_ASSIGN_OR_RETURN(std::string rel, BinRel(bin_path));
  PX_ASSIGN_OR_RETURN(auto root, fileio::OpenRoot(options_.root));
  auto opened = fileio::OpenBeneath(root.get(), rel, O_WRONLY | O_NOFOLLOW, fileio::Links::kNone);
  if (!opened) {
    // Finished, cancelled or removed since the caller read it.
    if (pellix::Is(opened.error(), pellix::kNotFound)) return Fail(kUploadNotFound);
    return Fail(std::move(opened).error());
  }
  auto file = std::move(*opened);
  if (info.offset < 0) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Failf("stat {}: {}", bin_path, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Failf("bin file {} is no regular file", bin_path);
    info.offset = st.st_size;
  }
  // Only the exact end of the file is accepted. A lower offset would overwrite bytes already
  // received, a higher one would leave a hole, so a client that repeats an old chunk is told the
  // current offset instead.
  if (offset != info.offset) {
    return Fail(Error(kOffsetMismatch, fmt::format("upload {} is at offset {}, not {}", id, info.offset, offset)));
  }
  if (::lseek(file.get(), offset, SEEK_SET) < 0) return Failf("seek {}: {}", bin_path, std::strerror(errno));

  // With a declared length the body may bring at most what is missing; one byte more
  // is read to tell a body that is too long.
  // Every count below stays within [0, room]: room is what the upload may still take
  // (its declared length less the offset, or what a file offset can reach), so no sum
  // can overflow.
  const bool limited = !info.size_is_deferred;
  if (offset < 0 || (limited && offset > info.size)) {
    return Fail(Error(kOffsetMismatch, fmt::format("upload {}: offset {} outside its length {}", id, offset, info.size)));
  }
  const std::int64_t room = limited ? info.size - offset : kMaxInt64 - offset;
  // Bounds how long one chunk may hold the upload's lock. `ctx` stays separate, so that the
  // caller's cancellation can be told from this limit below.
  auto [write_ctx, cancel] = pellix::WithTimeout(ctx, options_.max_write);
  // No larger than what the upload may still take and the byte more: a small upload's
  // chunk does not take a buffer sized for a large one's.
  std::size_t size = std::max<std::size_t>(options_.buffer_size, 1);
  // With 10 bytes of room the buffer is 11 bytes, however large buffer_size is. The sum cannot
  // overflow, since room is below `size` here.
  if (room < static_cast<std::int64_t>(size)) size = static_cast<std::size_t>(room) + 1;
  // Two buffers: one is received into while the other is written; the second is made
  // when it is first needed. A chunk that fits in one buffer is written on this thread.
  std::unique_ptr<char[]> bufs[2] = {std::make_unique_for_overwrite<char[]>(size), nullptr};
  // Declared after the file and the buffers, and so destroyed before them: on an early return its
  // destructor waits for the write in flight while the memory and descriptor it uses still exist.
  std::optional<OverlappedWriter> writer;
  int current = 0;
  std::int64_t written = 0;  // handed to the file
  bool ended = false;
  while (!ended && !write_ctx.Done()) {
    if (!bufs[current]) bufs[current] = std::make_unique_for_overwrite<char[]>(size);
    char* buf = bufs[current].get();
    // One byte more than the room is read, to tell a body that is too long.
    const std::int64_t left = room - written;
    std::size_t want = size;
    // With nothing left, one byte is still asked for: getting 0 back means that the body ended in
    // time, getting 1 that it is too long.
    if (left < static_cast<std::int64_t>(want)) want = static_cast<std::size_t>(left) + 1;
    // The buffer is filled before it is written: the file system takes few large writes
    // at a lower cost per byte than many small ones.
    std::size_t filled = 0;
    while (filled < want && !write_ctx.Done()) {
      auto n = body.Read(buf + filled, want - filled);
      if (!n) {
        // The client went away or broke off: what arrived counts, it resumes from there.
        log_->Info("upload {}: body ended early after {} bytes: {}", id, written + static_cast<std::int64_t>(filled),
                   n.error());
        ended = true;
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    // With room 60 and a buffer of 32, the first round takes 32 and leaves 28, so the second asks
    // for 29. If all 29 arrive the body is too long, and the 32 bytes of the first round are cut
    // off too.
    if (static_cast<std::int64_t>(filled) > left) {
      // The write in flight has to end before the cut; finishing after it, it would make the file
      // longer again.
      if (writer) (void)writer->Wait();
      if (::ftruncate(file.get(), offset) != 0) {
        log_->Error("upload {}: cannot cut back to offset {}: {}", id, offset, std::strerror(errno));
      }
      return Fail(Error(kSizeExceeded, fmt::format("upload {} has {} of {} bytes left", id, room, info.size)));
    }
    if (filled == 0) break;
    const std::string_view data(buf, filled);
    // The body ended within the first buffer, so there is nothing to receive during the write. A
    // body that exactly fills a room of 10 gets here as well: its buffer of 11 has space for the
    // read that returns 0.
    if (!writer && ended) {
      if (auto w = fileio::WriteAll(file.get(), data); !w) {
        return Fail(pellix::Wrapf(std::move(w).error(), "write upload {}", id));
      }
    } else {
      if (!writer) writer.emplace(file.get());
      // Once this returns, the other buffer is free, and the flip of `current` below makes it the
      // next to fill. Without the wait the next round could overwrite bytes still being written.
      if (auto w = writer->Wait(); !w) return Fail(pellix::Wrapf(std::move(w).error(), "write upload {}", id));
      writer->Start(data);
      current ^= 1;
    }
    written += static_cast<std::int64_t>(filled);
  }
  if (writer) {
    // `written` counts bytes handed over, not bytes known to be in the file. The last write has to
    // be confirmed before the new offset is reported.
    if (auto w = writer->Wait(); !w) return Fail(pellix::Wrapf(std::move(w).error(), "write upload {}", id));
  }
  if (write_ctx.Done() && !ctx.Done()) log_->Info("upload {}: chunk stopped after {} bytes, held too long", id, written);
  cancel();
  return offset + written;
}

// Sets the length of an upload that was created without one; this works once. A length equal to
// the bytes present is accepted and makes the upload complete, a shorter one is refused, and so is
// a negative one, as the offset is at least 0.
Result<FileInfo> FileStore::DeclareLength(const Context& ctx, const std::string& id, std::int64_t length) {
  PX_ASSIGN_OR_RETURN(auto guard, Lock(ctx, id));
  PX_ASSIGN_OR_RETURN(FileInfo info, GetUpload(ctx, id));
  if (!info.size_is_deferred) {
    return Fail(Error(pellix::Kind::kConflict, fmt::format("upload {} has its length declared already", id)));
  }
  if (length < info.offset) {
    return Fail(Error(kSizeExceeded, fmt::format("upload {} has {} bytes, more than {}", id, info.offset, length)));
  }
  {
    PX_ASSIGN_OR_RETURN(std::string rel, BinRel(StorageOf(info, "binPath")));
    PX_ASSIGN_OR_RETURN(auto root, fileio::OpenRoot(options_.root));
    // The descriptor serves only to ask about the file system, so O_PATH, which gives no access to
    // the bytes, is enough.
    PX_ASSIGN_OR_RETURN(auto file, fileio::OpenBeneath(root.get(), rel, O_PATH | O_NOFOLLOW, fileio::Links::kNone));
    PX_TRY(CheckLength(file.get(), id, length));
  }
  info.size = length;
  info.size_is_deferred = false;
  std::int64_t offset = info.offset;
  info.offset = 0;  // the record keeps the offset of creation; the bytes are the bin file's
  PX_TRY(repo_->Save(ctx, info));
  // The caller gets the real offset back, unlike the record just saved.
  info.offset = offset;
  return info;
}

// A file or folder that is already missing counts as removed, so a cleanup can be repeated after
// it was interrupted. The parent folder is opened beneath the root and the name removed within it:
// "a/b/c.bin" is split into "a/b" and "c.bin".
Status FileStore::RemoveBin(const std::string& bin_path) {
  PX_ASSIGN_OR_RETURN(std::string rel, BinRel(bin_path));
  auto slash = rel.rfind('/');
  std::string dir = slash == std::string::npos ? "" : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  PX_ASSIGN_OR_RETURN(auto root, fileio::OpenRoot(options_.root));
  auto parent = fileio::OpenDirBeneath(root.get(), dir, fileio::Links::kNone);
  if (!parent) {
    if (pellix::Is(parent.error(), pellix::kNotFound)) return pellix::Ok();
    return Fail(std::move(parent).error());
  }
  if (::unlinkat(parent->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return Failf("remove {}: {}", bin_path, std::strerror(errno));
  }
  return pellix::Ok();
}

// Returns the path the file really got, which can differ from the one asked for: unless the client
// chose "overwrite", a taken name is given a version suffix. The caller holds the upload's lock;
// the name's lock is taken inside it, and no further lock after that.
Result<std::string> FileStore::MoveIntoPlace(const Context& ctx, const FileInfo& info) {
  const std::string bin_path = StorageOf(info, "binPath");
  const std::string final_path = StorageOf(info, "finalPath");
  PX_ASSIGN_OR_RETURN(std::string final_rel, BinRel(final_path));
  // The move works on plain path names, not beneath an open root, so a ".." has to be caught here.
  // The added slashes let one search find it anywhere: "../x" becomes "/../x/", while a name such
  // as "a..b" passes.
  if (("/" + final_rel + "/").find("/../") != std::string::npos) {
    return Fail(Error(fileio::kOutsideRoot, fmt::format("final path {} leaves {}", final_path, options_.root)));
  }
  MoveFn move = options_.move;
  if (!move) {
    move = [](const Context& c, const std::string& from, const std::string& to, bool replace) -> Status {
      if (!replace) return filestore::Move(c, from, to);
      // rename replaces an existing destination in one step, so readers see either the old file or
      // the new one.
      if (::rename(from.c_str(), to.c_str()) != 0) return Failf("move {} {}: {}", from, to, std::strerror(errno));
      return pellix::Ok();
    };
  }
  if (Meta(info, "conflict-handling") == "overwrite") {
    PX_TRY(move(ctx, bin_path, final_path, true));
    return final_path;
  }
  // Finishes into one folder under names that differ only in letter case take their
  // suffixes one after the other.
  std::string folder = final_path.substr(0, final_path.rfind('/') + 1);
  std::string base = final_path.substr(folder.size());
  // "/pool/Docs/A.TXT" and "/pool/Docs/a.txt" share the key "name:/pool/Docs/a.txt"; the folder
  // keeps its case. The lambda takes an unsigned char because tolower is undefined for negative
  // values other than EOF.
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) { return std::tolower(c); });
  PX_ASSIGN_OR_RETURN(auto name_guard, Lock(ctx, "name:" + folder + base));
  // The lock holds back only finishes of this store. Something else can still take the name
  // between its choice and the move; the move then reports that the destination exists, and a new
  // name is chosen. Any other failure ends the loop.
  for (int attempt = 0; attempt < options_.max_name_tries; ++attempt) {
    std::string dest = utils::AddVersionSuffixCaseInsensitive(final_path, false);
    auto moved = move(ctx, bin_path, dest, false);
    if (moved) return dest;
    if (!pellix::Is(moved.error(), filestore::kDestinationExists)) return Fail(std::move(moved).error());
  }
  return Failf("no free name for {} after {} tries", final_path, options_.max_name_tries);
}

Status FileStore::SetModifyTime(const std::string& bin_path, const std::string& when) {
  auto t = tvorm::ParseTimestamp(when);
  if (!t) return Fail(pellix::Wrap(std::move(t).error(), "parse modify time failed"));
  PX_ASSIGN_OR_RETURN(std::string rel, BinRel(bin_path));
  PX_ASSIGN_OR_RETURN(auto root, fileio::OpenRoot(options_.root));
  PX_ASSIGN_OR_RETURN(auto file, fileio::OpenBeneath(root.get(), rel, O_WRONLY | O_NOFOLLOW, fileio::Links::kNone));
  auto us = t->time_since_epoch().count();
  // The first entry is the access time, set to now; the second is the modification time, with
  // microseconds turned into nanoseconds.
  struct timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000}};
  // Division rounds toward zero, so times before 1970 give a negative remainder, which futimens
  // refuses. -1500000 us splits into -1 s and -500000000 ns, and becomes -2 s and 500000000 ns.
  if (us < 0 && times[1].tv_nsec != 0) {
    times[1].tv_sec -= 1;
    times[1].tv_nsec += 1000000000;
  }
  if (::futimens(file.get(), times) != 0) return Failf("set times of {}: {}", bin_path, std::strerror(errno));
  return pellix::Ok();
}

namespace {

// Flushes a file or a folder to stable storage.
Status FsyncPath(const std::string& path, bool folder) {
  int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  int rc = ::fsync(fd);
  // close may change errno, so the result of fsync is saved first.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Failf("fsync {}: {}", path, std::strerror(err));
  return pellix::Ok();
}

}  // namespace

// The order matters: completeness, checksum, modification time, hook, move, and only then the
// record. Until the move has succeeded the record stays, so a finish that failed there can be
// tried again; the exception is a wrong checksum, which ends the upload. A checksum that could not
// be calculated leaves the upload in place.
Result<FileInfo> FileStore::FinishUpload(const Context& ctx, const std::string& id) {
  PX_ASSIGN_OR_RETURN(auto guard, Lock(ctx, id));
  log_->Debug("start to finish upload {}", id);
  PX_ASSIGN_OR_RETURN(FileInfo info, GetUpload(ctx, id));
  if (info.size_is_deferred || info.offset != info.size) {
    return Fail(Error(kUploadIncomplete, fmt::format("upload {} has {} of {} bytes", id, info.offset, info.size)));
  }
  const std::string bin_path = StorageOf(info, "binPath");
  if (std::string want = Meta(info, "checksum"); !want.empty()) {
    auto got = options_.checksum(bin_path);
    if (!got) return Fail(pellix::Wrapf(std::move(got).error(), "calculate file({}) checksum err", bin_path));
    if (*got != want) {
      // The bytes are not what the client sent: the upload is dropped, nothing is replaced.
      if (auto removed = RemoveBin(bin_path); !removed) log_->Error("failed to clean bin file {}: {}", bin_path, removed.error());
      Forget(ctx, id);
      return Fail(Error(kChecksumMismatch, fmt::format("file ({}): checksum mismatched", StorageOf(info, "finalPath"))));
    }
  }
  if (std::string when = Meta(info, "modify-time"); !when.empty() && Meta(info, "is-thumbnail") != "true") {
    // The time is set before the move, while the file still has its bin path. Failing to set it is
    // not worth losing an upload for, so it only warns.
    if (auto set = SetModifyTime(bin_path, when); !set) {
      log_->Warn("failed to change modify time for file '{}': {}", bin_path, set.error());
    }
  }
  std::shared_ptr<FinalizeHook> hook;
  {
    std::lock_guard l(hook_mu_);
    // The hook is copied under its lock and called without it. The copy keeps it alive if
    // SetFinalizeHook replaces it meanwhile, and makes sure that an abort reaches the same hook
    // that was told of the start.
    hook = hook_;
  }
  bool tracked = false;
  if (hook && Meta(info, "is-thumbnail") != "true" && !IsGuestUploadID(id)) {
    struct stat bin{};
    FinalizeEvent event{.upload_id = id,
                        .final_path = StorageOf(info, "finalPath"),
                        .size = info.size,
                        .checksum = Meta(info, "checksum"),
                        .local_id = Meta(info, "photo-backup-local-id"),
                        .create_date = Meta(info, "photo-backup-create-date"),
                        .asset_id = Meta(info, "photo-backup-media-asset-id"),
                        .asset_type = Meta(info, "photo-backup-media-asset-type"),
                        .asset_role = Meta(info, "photo-backup-media-asset-role"),
                        .inode = ::lstat(bin_path.c_str(), &bin) == 0 ? static_cast<std::uint64_t>(bin.st_ino) : 0};
    // The hook decides whether it tracks this file. Only then are the flushes to disk paid for,
    // and only then is it told of a failed move.
    tracked = hook->BeforeFinalize(event);
    if (tracked) {
      // The contents are flushed before the file gets its final name, so that after a power loss
      // the name is less likely to lead to missing bytes.
      if (auto st = FsyncPath(bin_path, false); !st) log_->Warn("failed to fsync upload {} before move: {}, continuing", id, st.error());
    }
  }
  auto dest = MoveIntoPlace(ctx, info);
  if (!dest) {
    log_->Error("failed to move upload {}: {}", id, dest.error());
    if (tracked) hook->AbortFinalize(id, StorageOf(info, "finalPath"));
    return Fail(std::move(dest).error());
  }
  if (tracked) {
    if (auto st = FsyncPath(*dest, false); !st) log_->Warn("failed to fsync upload {} after move: {}, continuing", id, st.error());
    // A new name is an entry in its folder, and flushing the file does not store that entry; the
    // folder needs a flush of its own. The file is in place by now, so failures only warn.
    if (auto st = FsyncPath(dest->substr(0, dest->rfind('/')), true); !st) {
      log_->Warn("failed to fsync directory of upload {}: {}, continuing", id, st.error());
    }
  }
  // Both maps are changed in the returned copy only, to tell the caller about a suffixed name. The
  // stored record is about to go and is not updated.
  info.meta_data["upload-final-path"] = *dest;
  info.storage["finalPath"] = *dest;
  Forget(ctx, id);
  log_->Info("upload {} finished", id);
  return info;
}

void FileStore::SetFinalizeHook(std::shared_ptr<FinalizeHook> hook) {
  std::lock_guard l(hook_mu_);
  hook_ = std::move(hook);
}

Status FileStore::Terminate(const Context& ctx, const std::string& id) {
  PX_ASSIGN_OR_RETURN(auto guard, Lock(ctx, id));
  // The record is loaded directly, not through GetUpload, which would report an upload without its
  // bin file as not found and leave its record behind.
  PX_ASSIGN_OR_RETURN(FileInfo info, repo_->Load(ctx, id));
  std::vector<Error> errs;
  std::string bin_path = StorageOf(info, "binPath");
  if (auto removed = RemoveBin(bin_path); !removed) {
    log_->Error("failed to clean bin file {}: {}", bin_path, removed.error());
    errs.push_back(pellix::Wrap(std::move(removed).error(), "clean bin err"));
  }
  // The record is deleted even when the file could not be removed; the errors of both steps are
  // joined, so neither hides the other.
  if (auto deleted = repo_->Delete(ctx, id); !deleted) {
    log_->Error("failed to clean info file {}: {}", id, deleted.error());
    errs.push_back(pellix::Wrap(std::move(deleted).error(), "clean info err"));
  }
  if (!errs.empty()) return Fail(pellix::Join(std::move(errs)));
  return pellix::Ok();
}

namespace {

// Connects the store to the cleanup framework. Only Clean does any work: the usage is empty and
// the pruner has no items. It holds a plain reference, so the store must outlive it.
class UploadHouseKeeper final : public cleanup::housekeeper::HouseKeeper {
 public:
  explicit UploadHouseKeeper(FileStore& store) : store_(store) {}
  const std::string& Name() const override { return name_; }
  pellix::Result<std::map<std::string, std::int64_t>> Usage() override { return std::map<std::string, std::int64_t>(); }
  std::pair<std::map<std::string, std::int64_t>, Status> Clean() override {
    return {{}, store_.CleanupExpiredUploads(Context::Background(), std::chrono::system_clock::now())};
  }
  std::unique_ptr<cleanup::housekeeper::Pruner> Prune(const std::string&) override {
    return std::make_unique<cleanup::housekeeper::Pruner>(std::vector<cleanup::housekeeper::Item>(),
                                                          [](const cleanup::housekeeper::Item&) { return pellix::Ok(); });
  }

 private:
  FileStore& store_;
  std::string name_ = "upload";
};

}  // namespace

std::unique_ptr<cleanup::housekeeper::HouseKeeper> FileStore::HouseKeeper(const std::vector<std::string>&) {
  return std::make_unique<UploadHouseKeeper>(*this);
}

// Called when the upload is already over, so a failure here must not turn a finished upload into
// an error. The id is kept in memory for ForgetFinished.
void FileStore::Forget(const Context& ctx, const std::string& id) {
  auto deleted = repo_->Delete(ctx, id);
  if (deleted) return;
  log_->Warn("failed to clean upload {}: {}; tried again later", id, deleted.error());
  std::lock_guard l(forget_mu_);
  unforgotten_.insert(id);
}

// Without `sweep`, only removals that failed in this process are repeated. With it, each record is
// looked at, which also finds those of uploads whose files were moved just before a restart, when
// the remembered ids were lost.
Result<int> FileStore::ForgetFinished(const Context& ctx, bool sweep) {
  std::set<std::string> ids;
  {
    std::lock_guard l(forget_mu_);
    // Taking the whole set at once means that the mutex is not held during repository calls, and
    // ids added meanwhile wait for the next run.
    ids.swap(unforgotten_);
  }
  int forgotten = 0;
  auto drop = [&](const std::string& id) {
    if (auto deleted = repo_->Delete(ctx, id); !deleted) {
      log_->Warn("failed to clean upload {}: {}", id, deleted.error());
      std::lock_guard l(forget_mu_);
      // Put back for another try; the id is not counted.
      unforgotten_.insert(id);
      return;
    }
    log_->Info("record of finished upload {} removed", id);
    ++forgotten;
  };
  if (!sweep) {
    for (const auto& id : ids) drop(id);
    return forgotten;
  }
  // Every record there is: all were created before tomorrow.
  auto records = repo_->CreatedBefore(ctx, std::chrono::system_clock::now() + std::chrono::hours(24));
  if (!records) {
    std::lock_guard l(forget_mu_);
    // Nothing was tried, so all ids taken go back. merge keeps those added since.
    unforgotten_.merge(ids);
    return Fail(pellix::Wrap(std::move(records).error(), "failed to query uploads"));
  }
  for (const UploadRecord& rec : *records) {
    // A finish under way that has moved its file removes the record itself as well: the
    // second removal finds nothing, which is no error.
    if (ids.erase(rec.info.id) > 0 || BinGone(StorageOf(rec.info, "binPath"))) drop(rec.info.id);
  }
  return forgotten;
}

// An upload expires when both its record and its last write are at least a day old. One created 30
// hours ago and written to 2 hours ago stays; last written to 25 hours ago, it goes. A record
// without a bin file goes by its own age alone.
Status FileStore::CleanupExpiredUploads(const Context& ctx, std::chrono::system_clock::time_point now) {
  const auto cutoff = now - std::chrono::hours(24);
  auto records = repo_->CreatedBefore(ctx, cutoff);
  if (!records) return Fail(pellix::Wrap(std::move(records).error(), "failed to query expired uploads"));
  for (const UploadRecord& rec : *records) {
    const std::string& id = rec.info.id;
    const std::string bin_path = StorageOf(rec.info, "binPath");
    // Each record is handled on its own: a failure is logged and the next one follows, so one bad
    // file does not stop the cleanup. Only a failed query makes the whole call fail.
    auto clean = [&]() -> Status {
      auto st = StatBin(bin_path);
      if (!st && !pellix::Is(st.error(), pellix::kNotFound)) {
        return Fail(pellix::Wrap(std::move(st).error(), "stat bin file failed"));
      }
      if (st) {
        auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st->st_mtim.tv_sec) +
                                                              std::chrono::nanoseconds(st->st_mtim.tv_nsec));
        if (modified > cutoff) return pellix::Ok();  // still being written
      }
      log_->Info("found expired upload {} to delete", id);
      // The record goes first: if that fails, the file is left alone and the next run finds the
      // upload whole.
      if (auto deleted = repo_->Delete(ctx, id); !deleted) {
        return Fail(pellix::Wrap(std::move(deleted).error(), "failed to delete upload info"));
      }
      if (st) PX_TRY(RemoveBin(bin_path));
      return pellix::Ok();
    };
    if (auto done = clean(); !done) log_->Error("failed to cleanup upload {}: {}", id, done.error());
  }
  return pellix::Ok();
}

Status FileStore::SetUploadOrigin(const Context& ctx, const std::string& id, const std::string& origin,
                                  const std::string& share_link_id) {
  return repo_->SetOrigin(ctx, id, origin, share_link_id);
}

Result<FileStore::Origin> FileStore::GetUploadOrigin(const Context& ctx, const std::string& id) {
  auto rec = repo_->LoadRecord(ctx, id);
  if (!rec) {
    // An unknown id is an answer here, not an error: the caller gets a default Origin and tells
    // the cases apart by `found`.
    if (pellix::Is(rec.error(), kUploadNotFound)) return Origin{};
    return Fail(std::move(rec).error());
  }
  return Origin{.origin = rec->origin, .share_link_id = rec->share_link_id, .found = true,
                .owner_id = Meta(rec->info, "owner-id")};
}

// Returns the number of records deleted. When a record cannot be deleted its file is kept and it
// is not counted; a file that cannot be removed is logged, but its upload still counts.
int FileStore::DeleteUploads(const Context& ctx, const std::vector<UploadRecord>& records, const std::string& label) {
  int count = 0;
  for (const UploadRecord& rec : records) {
    const std::string& id = rec.info.id;
    if (auto deleted = repo_->Delete(ctx, id); !deleted) {
      log_->Error("failed to delete upload info {} for {}: {}", id, label, deleted.error());
      continue;
    }
    if (std::string bin_path = StorageOf(rec.info, "binPath"); !bin_path.empty()) {
      if (auto removed = RemoveBin(bin_path); !removed) {
        log_->Error("failed to remove bin file {} for upload {}: {}", bin_path, id, removed.error());
      }
    }
    ++count;
  }
  return count;
}

Result<int> FileStore::DeleteUploadsByShareLinkID(const Context& ctx, const std::string& share_link_id) {
  // Without this check an empty id would reach WithShareLink, which takes it for all links, and
  // every guest upload with a link would be deleted.
  if (share_link_id.empty()) return Fail(Error(pellix::Kind::kInvalid, "empty share link id"));
  PX_ASSIGN_OR_RETURN(auto records, repo_->WithShareLink(ctx, share_link_id));
  return DeleteUploads(ctx, records, "share link " + share_link_id);
}

Result<int> FileStore::DeleteAllGuestUploads(const Context& ctx) {
  // The empty link is meant here: it selects the uploads of all share links.
  PX_ASSIGN_OR_RETURN(auto records, repo_->WithShareLink(ctx, ""));
  return DeleteUploads(ctx, records, "all share links");
}

}  // namespace tavix::fileupload
