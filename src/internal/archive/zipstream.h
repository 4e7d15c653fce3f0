// A zip file written entry by entry into an open file as the entries arrive, for archives
// whose bodies come from elsewhere than a local tree (a cloud store, say): entries are
// stored without compression (or deflated when the writer is opened so), a file's size
// and checksum follow its data, zip64 records are written where sizes or counts need
// them, and names are reduced to safe relative names (no "..", no leading "/") and
// written as their bytes (marked UTF-8 when they are). Memory does not grow with the
// number of entries (ZipWriter).
//
//   PX_ASSIGN_OR_RETURN(auto zip, archive::ZipStreamWriter::Open(fd));
//   PX_TRY(zip->AddDir("photos/", mtime));
//   PX_TRY(zip->BeginFile("photos/a.jpg", mtime));
//   PX_TRY(zip->Write(bytes));
//   PX_TRY(zip->Close());
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "pellix/error.h"

namespace tavix::archive {

class ZipStreamWriter {
 public:
  enum class Method { kStore, kDeflate };
  // Writes into `fd` (not taken over; the caller closes it after Close); every file entry
  // with `method`.
  [[nodiscard]] static pellix::Result<std::unique_ptr<ZipStreamWriter>> Open(int fd, Method method = Method::kStore);
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // A folder entry ("name/", no data). `mtime` is in Unix seconds.
  [[nodiscard]] pellix::Status AddDir(std::string_view name, std::int64_t mtime);
  // Starts a file entry; its body follows through Write. The previous entry ends here.
  [[nodiscard]] pellix::Status BeginFile(std::string_view name, std::int64_t mtime);
  // Body bytes of the current file entry.
  [[nodiscard]] pellix::Status Write(std::string_view data);
  // Ends the last entry and writes the central directory. Nothing may follow.
  [[nodiscard]] pellix::Status Close();
  // The system error number behind the last failure (a write to the file that failed,
  // ENOSPC for a full disk), 0 when there is none.
  [[nodiscard]] int LastErrno() const;

 private:
  struct Impl;
  explicit ZipStreamWriter(std::unique_ptr<Impl> impl);
  [[nodiscard]] pellix::Status Header(std::string_view name, bool dir, std::int64_t mtime);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavix::archive
