// The resumable upload protocol (version 1.0.0) over the upload store: creation (POST),
// the offset query (HEAD), appending (PATCH) and cancelling (DELETE), with the deferred
// length of creation. Routes authenticate the caller and add their own metadata first;
// the uploader answers with the protocol's headers.
//
//   Uploader up(store, {.base_path = "/api/v1/files"});
//   router.Handle("PATCH", "/v1/files/{id}", [&](auto& w, auto& r) { up.PatchFile(w, r, r.vars["id"]); });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/fileupload/metadata.h"
#include "internal/fileupload/status.h"
#include "internal/fileupload/store.h"
#include "pellix/executor/executor.h"
#include "pellix/http/http.h"
#include "pellix/required.h"

namespace tavix::fileupload {

inline constexpr std::string_view kProtocolVersion = "1.0.0";

// "Upload-Metadata": comma-separated pairs of a key and its value in Base64 (standard
// alphabet, padded); a key may stand alone for an empty value. A value that does not
// decode keeps the bytes decoded before the fault.
[[nodiscard]] pellix::Result<MetaData> ParseMetadataHeader(std::string_view header);
[[nodiscard]] std::string FormatMetadataHeader(const MetaData& meta);

// An on_complete failure that is (or wraps) this one fails the upload ("failed" in the
// status) while its last chunk is answered as taken: the bytes did arrive, and the client
// learns what became of them from the status and the upload notice.
inline constexpr pellix::Sentinel kCompletionFailed{"upload completion failed"};

// The refusal of a creation request whose body is not of the chunk type: its bytes
// would have no place to go.
inline constexpr std::string_view kCreationBodyNotTaken =
    "the body of a creation request is taken only as Content-Type application/offset+octet-stream";

// Required: on_complete, on_failure, statuses, after_complete (Check, when the uploader is
// made).
struct UploaderOptions {
  // Where the upload routes live: a created upload is at <base_path>/<id>; empty: at /<id>.
  std::string base_path;
  // Largest declared length accepted; 0 for no limit.
  std::int64_t max_size = 0;
  // Called on the request that brings an upload's last byte, once the store has moved
  // it into place (FileStore::FinishUpload) and before the request is answered; a
  // failure is the request's answer, except one that is kCompletionFailed.
  std::function<pellix::Status(const pellix::Context&, const FileInfo&)> on_complete;
  // Called when a complete upload could not be put in place, with the upload as it was
  // before the attempt, and when a chunk could not be written, with the upload as it was
  // before the chunk.
  std::function<void(const pellix::Context&, const FileInfo&, const pellix::Error&)> on_failure;
  // Where an upload's finish is followed: "processing" from its last byte, then
  // "completed" once it is in place and on_complete succeeded, or "failed".
  std::shared_ptr<StatusStore> statuses;
  // Called on a task of the uploader's own once an upload is completed (on_complete
  // succeeded, its status is "completed" and its last request is being answered): what
  // may take its time without holding up either, such as announcements that wait for a
  // throttled read of the drive's usage. When the pool has no room the call is left out
  // (and logged): it never holds up the upload's answer.
  std::function<void(const pellix::Context&, const FileInfo&)> after_complete;
  // Where a left-out after_complete is told; may be null.
  pellix::logger::LoggerPtr log;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("fileupload::UploaderOptions", {PX_MEMBER(on_complete), PX_MEMBER(on_failure),
                                                                  PX_MEMBER(statuses), PX_MEMBER(after_complete)});
  }
};

// The status a failed request of the protocol answers: 413 past a size, 423 a held upload,
// 400 a path that leads out or through a link, 507 a write the file system refused for
// room (the drive's quota or the pool), else the failure's kind's.
[[nodiscard]] int FailureStatus(const pellix::Error& err);

class Uploader {
 public:
  Uploader(FileStore& store, UploaderOptions options)
      : store_(store), options_((pellix::MustHave(options.Check()), std::move(options))) {}
  // Stop().
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Waits for the after_complete calls under way and drops those still queued; later
  // completions skip after_complete.
  void Stop();

  // Creates an upload from "Upload-Length" (or "Upload-Defer-Length: 1") and the
  // metadata, which the route has filled in (see FilterClientMetadata): 201 and Location.
  // A body of Content-Type "application/offset+octet-stream" is the upload's first bytes
  // (an upload that gets all its bytes so lands at once), answered with "Upload-Offset";
  // a body of any other type is refused with 400 (kCreationBodyNotTaken) before anything
  // is made, one past the declared length with 413. A first chunk the store refuses takes
  // the upload with it.
  void PostFile(pellix::http::ResponseWriter& w, pellix::http::Request& r);
  // 200 with "Upload-Offset", the length and the metadata; never cached.
  void HeadFile(pellix::http::ResponseWriter& w, pellix::http::Request& r, const std::string& id);
  // Appends the body at "Upload-Offset": 204 and the new offset. A wrong offset is 409,
  // a body past the length 413, an upload busy with another request 423.
  void PatchFile(pellix::http::ResponseWriter& w, pellix::http::Request& r, const std::string& id);
  // Tells on_failure that a chunk of the upload could not be written (`err`, such as a
  // lack of room found before its bytes were read); nothing for an unknown upload.
  void TellChunkFailure(const pellix::Context& ctx, const std::string& id, const pellix::Error& err);
  // Cancels the upload: 204.
  void DelFile(pellix::http::ResponseWriter& w, pellix::http::Request& r, const std::string& id);
  // The server's capabilities: 204 with "Tus-Version", "Tus-Extension" and "Tus-Max-Size".
  void Options(pellix::http::ResponseWriter& w, pellix::http::Request& r);

 private:
  bool CheckVersion(pellix::http::ResponseWriter& w, const pellix::http::Request& r);
  void Fail(pellix::http::ResponseWriter& w, const pellix::Error& err);
  [[nodiscard]] pellix::Status Complete(const pellix::Context& ctx, const std::string& id);

  FileStore& store_;
  UploaderOptions options_;
  pellix::executor::TaskGroup after_{pellix::executor::Shared("uploads")};  // after_complete calls
};

}  // namespace tavix::fileupload
