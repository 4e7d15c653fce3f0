/*
 * Turns entry calls into zip bytes on a caller's file descriptor. Folder and file entries both
 * pass through one name check before ZipWriter formats them, and ZipWriter hands its output back
 * through a callback that writes to the descriptor. A flag shared by the calls makes body bytes
 * acceptable only once a file entry has begun.
 */
#include "internal/archive/zipstream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/archive/archive.h"
#include "internal/archive/zipwriter.h"

namespace tavix::archive {

struct ZipStreamWriter::Impl {
  int fd = -1;
  int last_errno = 0;
  Method method = Method::kStore;
  bool in_file = false;
  std::unique_ptr<ZipWriter> zip;

  // A write may take only part of the buffer: if 4 of 10 bytes go out, the loop retries with the
  // other 6. An interrupted call is repeated and not recorded as a failure.
  pellix::Status WriteAll(std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::write(fd, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        last_errno = errno;
        return pellix::Failf("write zip: {}", std::strerror(errno));
      }
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return pellix::Ok();
  }
};

ZipStreamWriter::ZipStreamWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

int ZipStreamWriter::LastErrno() const { return impl_->last_errno; }
// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
ZipStreamWriter::~ZipStreamWriter() = default;

pellix::Result<std::unique_ptr<ZipStreamWriter>> ZipStreamWriter::Open(int fd, Method method) {
  if (fd < 0) return pellix::Failf("create zip writer: no file");
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->method = method;
  Impl* raw = impl.get();
  // The callback keeps a plain pointer, which stays valid because moving the unique_ptr below does
  // not move the Impl it owns.
  impl->zip = std::make_unique<ZipWriter>([raw](std::string_view b) { return raw->WriteAll(b); });
  return std::unique_ptr<ZipStreamWriter>(new ZipStreamWriter(std::move(impl)));
}

pellix::Status ZipStreamWriter::Header(std::string_view name, bool dir, std::int64_t mtime) {
  // A NUL would cut the name short once cleaned, turning "..\0x" into "..".
  if (name.find('\0') != std::string_view::npos) return pellix::Failf("invalid zip entry name: it holds a NUL byte");
  std::string clean = EntryName(name);
  if (clean.empty()) return pellix::Failf("invalid zip entry name \"{}\"", name);
  if (dir) {
    // Folders have no body, so a Write after this is refused.
    impl_->in_file = false;
    return impl_->zip->AddDir(clean, mtime, 0755);
  }
  PX_TRY(impl_->zip->BeginFile(clean, mtime, 0644,
                               impl_->method == Method::kDeflate ? ZipWriter::Method::kDeflate : ZipWriter::Method::kStore));
  impl_->in_file = true;
  return pellix::Ok();
}

pellix::Status ZipStreamWriter::AddDir(std::string_view name, std::int64_t mtime) { return Header(name, true, mtime); }

pellix::Status ZipStreamWriter::BeginFile(std::string_view name, std::int64_t mtime) {
  return Header(name, false, mtime);
}

pellix::Status ZipStreamWriter::Write(std::string_view data) {
  if (!impl_->in_file) return pellix::Failf("zip write without a file entry");
  return impl_->zip->Write(data);
}

pellix::Status ZipStreamWriter::Close() {
  impl_->in_file = false;
  return impl_->zip->Close();
}

}  // namespace tavix::archive
