#include "internal/archive/zipstream.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "internal/archive/archive.h"

namespace tavix::archive {

namespace {

// The writer's message, with the system's reason when a write to the file failed (the
// writer itself says only "Write error").
std::string ErrText(struct archive* a) {
  const char* s = archive_error_string(a);
  std::string text = s != nullptr ? s : "unknown archive error";
  const int n = archive_errno(a);
  if (n > 0) {
    const char* reason = std::strerror(n);
    if (text.find(reason) == std::string::npos) text += std::string(": ") + reason;
  }
  return text;
}

struct WriterFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// The longest name a zip header can carry.
constexpr std::size_t kZipMaxName = 65535;

}  // namespace

struct ZipStreamWriter::Impl {
  std::unique_ptr<struct archive, WriterFree> a;
  bool in_file = false;
  bool closed = false;
};

ZipStreamWriter::ZipStreamWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

int ZipStreamWriter::LastErrno() const {
  const int n = archive_errno(impl_->a.get());
  return n > 0 ? n : 0;
}
ZipStreamWriter::~ZipStreamWriter() = default;

pellix::Result<std::unique_ptr<ZipStreamWriter>> ZipStreamWriter::Open(int fd, Method method) {
  auto impl = std::make_unique<Impl>();
  impl->a.reset(archive_write_new());
  struct archive* a = impl->a.get();
  if (a == nullptr) return pellix::Failf("create zip writer: out of memory");
  if (archive_write_set_format_zip(a) != ARCHIVE_OK || archive_write_set_options(a, "zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      (method == Method::kDeflate ? archive_write_zip_set_compression_deflate(a)
                                  : archive_write_zip_set_compression_store(a)) != ARCHIVE_OK) {
    return pellix::Failf("create zip writer: {}", ErrText(a));
  }
  // The file ends with the central directory, not padded out to a whole block.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_fd(a, fd) != ARCHIVE_OK) return pellix::Failf("create zip writer: {}", ErrText(a));
  return std::unique_ptr<ZipStreamWriter>(new ZipStreamWriter(std::move(impl)));
}

pellix::Status ZipStreamWriter::Header(std::string_view name, bool dir, std::int64_t mtime) {
  if (impl_->closed) return pellix::Failf("zip writer is closed");
  // The writer takes names as C strings: a NUL would cut the name short after it was
  // cleaned, turning "..\0x" into "..".
  if (name.find('\0') != std::string_view::npos) return pellix::Failf("invalid zip entry name: it holds a NUL byte");
  std::string clean = EntryName(name);
  if (clean.empty()) return pellix::Failf("invalid zip entry name \"{}\"", name);
  if (dir) clean += '/';
  if (clean.size() > kZipMaxName) return pellix::Failf("{}: name longer than a zip entry can hold", clean);
  struct archive* a = impl_->a.get();
  if (impl_->in_file) {
    if (archive_write_finish_entry(a) != ARCHIVE_OK) return pellix::Failf("finish zip entry: {}", ErrText(a));
    impl_->in_file = false;
  }
  std::unique_ptr<struct archive_entry, EntryFree> e(archive_entry_new());
  if (!e) return pellix::Failf("zip entry: out of memory");
  archive_entry_set_pathname_utf8(e.get(), clean.c_str());
  archive_entry_set_filetype(e.get(), dir ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(e.get(), dir ? 0755 : 0644);
  archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime), 0);
  // A file's size is left unset, so its size and checksum follow the data (zip64 form).
  if (dir) archive_entry_set_size(e.get(), 0);
  if (archive_write_header(a, e.get()) != ARCHIVE_OK) return pellix::Failf("{}: {}", clean, ErrText(a));
  impl_->in_file = !dir;
  return pellix::Ok();
}

pellix::Status ZipStreamWriter::AddDir(std::string_view name, std::int64_t mtime) { return Header(name, true, mtime); }

pellix::Status ZipStreamWriter::BeginFile(std::string_view name, std::int64_t mtime) {
  return Header(name, false, mtime);
}

pellix::Status ZipStreamWriter::Write(std::string_view data) {
  if (!impl_->in_file) return pellix::Failf("zip write without a file entry");
  struct archive* a = impl_->a.get();
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(a, data.data(), data.size());
    if (n <= 0) return pellix::Failf("write zip data: {}", ErrText(a));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return pellix::Ok();
}

pellix::Status ZipStreamWriter::Close() {
  if (impl_->closed) return pellix::Ok();
  impl_->closed = true;
  struct archive* a = impl_->a.get();
  if (impl_->in_file && archive_write_finish_entry(a) != ARCHIVE_OK) {
    return pellix::Failf("finish zip entry: {}", ErrText(a));
  }
  impl_->in_file = false;
  if (archive_write_close(a) != ARCHIVE_OK) return pellix::Failf("close zip: {}", ErrText(a));
  return pellix::Ok();
}

}  // namespace tavix::archive
