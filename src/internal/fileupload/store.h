// The resumable upload store: where an upload's bytes go and where its state lives.
//
// An upload is a staging ("bin") file beneath the store's root plus a record (FileInfo)
// kept by an InfoRepository. The bytes received so far are the bin file's size, so
// appending a chunk touches no record. One request at a time works on an upload: a
// second one waits for the upload's lock, at most `lock_wait`, and then gets kUploadLocked.
//
//   auto store = NewFileStore({.root = "/volumes"}, NewMemoryInfoRepository());
//   PX_ASSIGN_OR_RETURN(auto info, store->NewUpload(ctx, {.size = n, .meta_data = md}));
//   PX_ASSIGN_OR_RETURN(auto offset, store->WriteChunk(ctx, info.id, 0, request.Body()));
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/cleanup/housekeeper/housekeeper.h"
#include "internal/fileupload/hooks.h"
#include "internal/fileupload/metadata.h"
#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/http/http.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::fileupload {

inline constexpr pellix::Sentinel kUploadNotFound{"upload not found", pellix::Kind::kNotFound};
// The chunk does not start where the upload's bytes end.
inline constexpr pellix::Sentinel kOffsetMismatch{"mismatched offset", pellix::Kind::kConflict};
// The chunk would carry the upload past its declared length.
inline constexpr pellix::Sentinel kSizeExceeded{"upload exceeds its declared length", pellix::Kind::kInvalid};
// The declared length is more than the pool can hold in one file.
inline constexpr pellix::Sentinel kUploadTooLarge{"upload is larger than the pool can hold", pellix::Kind::kInvalid};
// Another request held the upload longer than a request may wait for it.
inline constexpr pellix::Sentinel kUploadLocked{"upload is locked by another request", pellix::Kind::kConflict};
// The bytes received do not match the checksum the client declared.
inline constexpr pellix::Sentinel kChecksumMismatch{"checksum mismatched", pellix::Kind::kInvalid};
// Finishing was asked of an upload that has not received all its bytes.
inline constexpr pellix::Sentinel kUploadIncomplete{"upload is not complete", pellix::Kind::kConflict};
// Moves a finished file to `destination`. Unless `replace` is set the destination must
// not exist yet (kDestinationExists of internal/filestore when it does).
using MoveFn = std::function<pellix::Status(const pellix::Context&, const std::string& source,
                                            const std::string& destination, bool replace)>;
// The checksum of a file, in the form clients send in the "checksum" metadata.
using ChecksumFn = std::function<pellix::Result<std::string>(const std::string& path)>;

// The state of one upload.
struct FileInfo {
  std::string id;
  std::int64_t size = 0;          // declared total length
  bool size_is_deferred = false;  // length not declared yet
  std::int64_t offset = 0;        // bytes received
  MetaData meta_data;
  bool is_partial = false;
  bool is_final = false;
  std::vector<std::string> partial_uploads;
  std::map<std::string, std::string> storage;  // "binPath" and "finalPath"

  friend bool operator==(const FileInfo&, const FileInfo&) = default;
};

// A stored upload with what the record keeps beside its state.
struct UploadRecord {
  FileInfo info;
  std::chrono::system_clock::time_point created_at;
  std::string origin;         // "guest" for guest uploads of a share link
  std::string share_link_id;  // empty unless a guest upload
};

// Where upload records live (the database in the daemon, memory in tests).
class InfoRepository {
 public:
  // The uploads created before `cutoff`.
  [[nodiscard]] virtual pellix::Result<std::vector<UploadRecord>> CreatedBefore(
      const pellix::Context& ctx, std::chrono::system_clock::time_point cutoff) = 0;
  // The uploads of the share link; with an empty link, those of any share link.
  [[nodiscard]] virtual pellix::Result<std::vector<UploadRecord>> WithShareLink(const pellix::Context& ctx,
                                                                             const std::string& share_link_id) = 0;
  // Sets origin and share link of an upload (an empty link clears it); no record: nothing changes.
  [[nodiscard]] virtual pellix::Status SetOrigin(const pellix::Context& ctx, const std::string& id,
                                                 const std::string& origin, const std::string& share_link_id) = 0;
  // The whole record; kUploadNotFound when there is none.
  [[nodiscard]] virtual pellix::Result<UploadRecord> LoadRecord(const pellix::Context& ctx, const std::string& id) = 0;
  virtual ~InfoRepository() = default;
  // Inserts the record, or replaces the info of an existing one with the same id.
  [[nodiscard]] virtual pellix::Status Save(const pellix::Context& ctx, const FileInfo& info) = 0;
  // Save for a new upload, giving the record as it is stored: one that existed with the
  // same id keeps its time, origin and link.
  [[nodiscard]] virtual pellix::Result<UploadRecord> Create(const pellix::Context& ctx, const FileInfo& info) {
    if (auto saved = Save(ctx, info); !saved) return pellix::Fail(std::move(saved).error());
    return LoadRecord(ctx, info.id);
  }
  // kUploadNotFound when there is none.
  [[nodiscard]] virtual pellix::Result<FileInfo> Load(const pellix::Context& ctx, const std::string& id) = 0;
  // Deleting a record that is not there is no error.
  [[nodiscard]] virtual pellix::Status Delete(const pellix::Context& ctx, const std::string& id) = 0;
};

[[nodiscard]] std::shared_ptr<InfoRepository> NewMemoryInfoRepository();

// Guest uploads of share links have ids beginning "guest-".
[[nodiscard]] bool IsGuestUploadID(std::string_view id);

// The upload id of an upload name: the name escaped as one URL path segment.
[[nodiscard]] std::string UploadID(std::string_view upload_name);

// Required: checksum (Check, when the store is made).
struct StoreOptions {
  // Every bin file lies beneath this folder; a bin path outside it, or one that passes
  // through a link, is refused.
  std::string root;
  // How long a request waits for an upload another request is working on.
  std::chrono::milliseconds lock_wait{std::chrono::seconds(10)};
  // How long one chunk may hold its upload; a client that stalls longer keeps the bytes
  // it sent and must resume.
  std::chrono::milliseconds max_write{std::chrono::minutes(30)};
  // The bytes of a chunk are written in pieces of this size.
  std::size_t buffer_size = 1 << 20;
  pellix::logger::LoggerPtr logger;  // null: nothing is logged
  // Moves a finished upload into place; the no-clobber move of internal/filestore when unset.
  MoveFn move;
  // Verifies the "checksum" metadata before the upload lands.
  ChecksumFn checksum;
  // How many taken names a finish steps over before it gives up.
  int max_name_tries = 100;
  // Whether a bin file is given to the system account named by "owner". Off where the
  // console's users have no system accounts (a sandbox): the file stays the daemon's.
  bool set_owner = true;
  // The uid (decimal text) of a system account by name, from the accounts of the host the
  // drives belong to; the process's own account database when unset.
  std::function<pellix::Result<std::string>(const std::string&)> uid_of_name;

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("fileupload::StoreOptions", {PX_MEMBER(checksum)}); }
};

class FileStore {
 public:
  FileStore(StoreOptions options, std::shared_ptr<InfoRepository> repo);

  // Creates the upload from the metadata "upload-name", "upload-bin-path" (absolute,
  // beneath the root), "upload-final-path" and "owner": a new, empty bin file owned by
  // that user, and its record. An existing bin file is refused, never written through; a
  // declared length larger than the pool can hold in one file is kUploadTooLarge.
  [[nodiscard]] pellix::Result<FileInfo> NewUpload(const pellix::Context& ctx, FileInfo info);

  // The upload's record, its offset the bin file's current size.
  [[nodiscard]] pellix::Result<FileInfo> GetUpload(const pellix::Context& ctx, const std::string& id);

  // Appends the body at `offset`, which must be the upload's current size, and returns
  // the new offset. The body is streamed in bounded buffers and may not go past the
  // declared length (a body that does leaves the upload as it was). A client that goes
  // away, or stalls past max_write, is no failure: the bytes that arrived stay.
  [[nodiscard]] pellix::Result<std::int64_t> WriteChunk(const pellix::Context& ctx, const std::string& id,
                                                        std::int64_t offset, pellix::http::BodyReader& body);
  // The same for an upload the caller has just read (GetUpload or DeclareLength): its
  // record is not read again, only the bin file's size; kUploadNotFound when the upload
  // was finished or cancelled meanwhile.
  [[nodiscard]] pellix::Result<std::int64_t> WriteChunk(const pellix::Context& ctx, const FileInfo& upload,
                                                        std::int64_t offset, pellix::http::BodyReader& body);

  // Moves a complete upload to its final path and forgets it. The final path gets the
  // first free version suffix ("name (1).ext"), names compared without letter case,
  // unless "conflict-handling" is "overwrite"; a name taken meanwhile is never replaced,
  // the next suffix is tried. A declared checksum is verified first: a mismatch removes
  // the upload and leaves the destination untouched. A "modify-time" (RFC 3339) becomes
  // the file's modification time, unless it is a thumbnail; one that does not parse is
  // logged and the upload still lands. Returns the upload with the final
  // path it got in "upload-final-path" and Storage["finalPath"].
  [[nodiscard]] pellix::Result<FileInfo> FinishUpload(const pellix::Context& ctx, const std::string& id);

  // Declares the length of an upload created without one; it may not be less than the
  // bytes received, and a declared length cannot change.
  [[nodiscard]] pellix::Result<FileInfo> DeclareLength(const pellix::Context& ctx, const std::string& id,
                                                       std::int64_t length);

  // Removes the bin file and the record.
  [[nodiscard]] pellix::Status Terminate(const pellix::Context& ctx, const std::string& id);

  // Appends the bin files of the partial uploads, whole and in order, to the bin file of
  // upload `id` (the final upload of a concatenation); the partial uploads stay. Every
  // partial must be complete and other than `id`, and together they may not pass the
  // final upload's declared length: what is refused, or fails on the way, leaves the
  // final upload as it was.
  [[nodiscard]] pellix::Status ConcatUploads(const pellix::Context& ctx, const std::string& id,
                                             const std::vector<std::string>& partial_uploads);

  // Removes the uploads created more than 24 hours before `now` whose bin file has not
  // changed for 24 hours, or is gone. One upload that cannot be removed is logged and
  // the others still go; only a failed query fails the pass.
  [[nodiscard]] pellix::Status CleanupExpiredUploads(const pellix::Context& ctx,
                                                     std::chrono::system_clock::time_point now);
  // Removes the records of uploads that are over: those whose removal failed at their
  // finish (the database was away), and with `sweep` every record whose bin file is gone
  // from its folder (a finish or a removal that a crash cut short). A record is made only
  // once its bin file exists, so no upload still under way is touched. Gives how many
  // records went; what was not removed is tried again by the next pass, and a failed
  // query fails a sweep.
  [[nodiscard]] pellix::Result<int> ForgetFinished(const pellix::Context& ctx, bool sweep);

  // The housekeeper "upload" of the data-retention clean-up: it counts nothing towards
  // any pool and frees nothing on demand; its Clean removes the expired uploads as above.
  // The pools are not used.
  [[nodiscard]] std::unique_ptr<cleanup::housekeeper::HouseKeeper> HouseKeeper(const std::vector<std::string>& pools);

  struct Origin {
    std::string origin;
    std::string share_link_id;
    bool found = false;
    std::string owner_id;  // the upload's "owner-id" metadata: who created it
  };
  [[nodiscard]] pellix::Status SetUploadOrigin(const pellix::Context& ctx, const std::string& id,
                                               const std::string& origin, const std::string& share_link_id);
  [[nodiscard]] pellix::Result<Origin> GetUploadOrigin(const pellix::Context& ctx, const std::string& id);
  // Remove the guest uploads of one share link, or of every link; give how many went.
  [[nodiscard]] pellix::Result<int> DeleteUploadsByShareLinkID(const pellix::Context& ctx,
                                                               const std::string& share_link_id);
  [[nodiscard]] pellix::Result<int> DeleteAllGuestUploads(const pellix::Context& ctx);

  // The listener told before and after each finish moves an upload that is neither a
  // thumbnail nor a guest upload into place; null: none.
  void SetFinalizeHook(std::shared_ptr<FinalizeHook> hook);

 private:
  // The uid of the system account of an upload's owner, -1 when there is none.
  std::int64_t OwnerUID(const std::string& owner) const;
  class LockGuard;
  [[nodiscard]] pellix::Result<LockGuard> Lock(const pellix::Context& ctx, const std::string& id);
  void Unlock(const std::string& id);
  [[nodiscard]] pellix::Result<std::string> BinRel(const std::string& bin_path) const;
  // WriteChunk under the upload's lock; an offset below 0 in `info` is read from the bin file.
  [[nodiscard]] pellix::Result<std::int64_t> Append(const pellix::Context& ctx, FileInfo info, std::int64_t offset,
                                                    pellix::http::BodyReader& body);
  [[nodiscard]] pellix::Status RemoveBin(const std::string& bin_path);
  // Whether the bin file is gone from a folder that is there.
  [[nodiscard]] bool BinGone(const std::string& bin_path) const;
  // The bin file's status; pellix::kNotFound when it is gone.
  [[nodiscard]] pellix::Result<struct stat> StatBin(const std::string& bin_path) const;
  [[nodiscard]] int DeleteUploads(const pellix::Context& ctx, const std::vector<UploadRecord>& records,
                                  const std::string& label);
  // Gives the bin file the RFC 3339 modification time `when`.
  [[nodiscard]] pellix::Status SetModifyTime(const std::string& bin_path, const std::string& when);
  [[nodiscard]] pellix::Result<std::string> MoveIntoPlace(const pellix::Context& ctx, const FileInfo& info);

  StoreOptions options_;
  std::shared_ptr<InfoRepository> repo_;
  pellix::logger::LoggerPtr log_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string> locked_;

  // Drops the record of a finished or dropped upload, or keeps its id for ForgetFinished
  // when the repository fails.
  void Forget(const pellix::Context& ctx, const std::string& id);

  std::mutex forget_mu_;  // guards unforgotten_
  std::set<std::string> unforgotten_;

  std::mutex hook_mu_;  // guards hook_
  std::shared_ptr<FinalizeHook> hook_;
};

[[nodiscard]] std::unique_ptr<FileStore> NewFileStore(StoreOptions options, std::shared_ptr<InfoRepository> repo);

}  // namespace tavix::fileupload
