// A zip file written entry by entry into a sink as the entries arrive, with no seek back:
// every file's checksum and sizes follow its data (a data descriptor), zip64 records are
// written where sizes, offsets or counts need them, and the central directory is kept in
// a bounded buffer that spills into an unnamed temporary file, so a writer's memory does
// not grow with its entry count.
//
// Names are written as the bytes they are: a name that is valid UTF-8 is marked so; any
// other (a file named over rsync in another character set) is written unmarked, as
// zip's older names are, and extractors take its bytes as they stand.
//
// A file entry is stored, deflated, or (kSmaller) deflated only when that makes it
// smaller: a file that fits in the first block (64 KiB) is deflated whole and stored when
// its deflated form is not smaller; a larger file is judged by its first block. Bytes
// whose spread of values says they are compressed already are stored without a trial.
//
//   ZipWriter zip(sink);
//   PX_TRY(zip.AddDir("photos/", mtime, 0755));
//   PX_TRY(zip.BeginFile("photos/a.txt", mtime, 0644, ZipWriter::Method::kSmaller, size));
//   PX_TRY(zip.Write(bytes));
//   PX_TRY(zip.Close());
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace tavix::archive {

class ZipWriter {
 public:
  enum class Method { kStore, kDeflate, kSmaller };
  using Sink = std::function<pellix::Status(std::string_view)>;

  // `spool_dir`: the folder of the central directory's temporary file once it outgrows
  // its buffer; empty: TMPDIR, else /tmp.
  explicit ZipWriter(Sink sink, std::string spool_dir = "");
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder entry; "/" is added to the name when it has none. `mtime` in Unix seconds.
  [[nodiscard]] pellix::Status AddDir(std::string_view name, std::int64_t mtime, std::uint32_t mode);
  // Starts a file entry whose body follows through Write; the previous entry ends here.
  // `size` is the body's length when known (a file entry then holds exactly that many
  // bytes: Write past it fails); unknown sizes are written in zip64 form.
  [[nodiscard]] pellix::Status BeginFile(std::string_view name, std::int64_t mtime, std::uint32_t mode, Method method,
                                         std::optional<std::uint64_t> size = std::nullopt);
  [[nodiscard]] pellix::Status Write(std::string_view data);
  // Ends the current file entry (BeginFile, AddDir and Close do so too).
  [[nodiscard]] pellix::Status EndFile();
  // Ends the last entry and writes the central directory. Nothing may follow.
  [[nodiscard]] pellix::Status Close();

  // Bytes handed to the sink so far.
  [[nodiscard]] std::uint64_t Written() const;
  // Entries begun so far.
  [[nodiscard]] std::uint64_t Entries() const;
  // Whether the entry written last was stored (not deflated).
  [[nodiscard]] bool LastStored() const;

  // The longest name an entry can carry.
  static constexpr std::size_t kMaxName = 65535;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
[[nodiscard]] bool ValidUtf8(std::string_view s);

}  // namespace tavix::archive
