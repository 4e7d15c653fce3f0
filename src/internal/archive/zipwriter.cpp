/*
 * Turns calls for entries into zip bytes that only move forward. The public methods check the
 * writer's state and drive Impl, which holds all of it. Body bytes go from Write through Take,
 * which checks and counts them, to Body and, when deflating, Deflate; headers and bodies alike
 * leave through Emit, which keeps the running offset. A local header goes out once the entry's
 * method is chosen, End adds the descriptor and the central record, and CloseArchive writes the
 * directory and the end records. The first failure recorded by Impl::Fail sticks: later calls that
 * would write return it.
 */
#include "internal/archive/zipwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pellix/fileio/fd.h"

namespace tavix::archive {

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kLocator64Sig = 0x07064b50;
constexpr std::uint16_t kFlagDescriptor = 1u << 3;
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint16_t kMethodStore = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraTime = 0x5455;
constexpr std::uint32_t kMax32 = 0xffffffffu;
constexpr std::uint16_t kMax16 = 0xffffu;
// Sizes from here on are written in zip64 form (a deflated body may be a little larger
// than its file).
constexpr std::uint64_t kZip64From = 0xf0000000u;

// What is gathered before the sink is called: headers and small bodies come in pieces.
constexpr std::size_t kGather = 256 * 1024;
// The central directory kept in memory before it goes to the spool file.
constexpr std::size_t kCentralBuffer = 256 * 1024;
// The first block of a file that decides whether deflating it pays.
constexpr std::size_t kSample = 64 * 1024;

void Put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
// Shifts give little-endian output whatever the host's byte order: kLocalSig, 0x04034b50, comes
// out as 50 4b 03 04, "PK" and two more bytes.
void Put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The MS-DOS time and date fields, in local time; before 1980 is 1980-01-01.
std::pair<std::uint16_t, std::uint16_t> DosTime(std::int64_t mtime) {
  const std::time_t t = static_cast<std::time_t>(mtime);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) return {0, static_cast<std::uint16_t>((1 << 5) | 1)};
  // The year has 7 bits counted from 1980, so 2107 (tm_year 207) is the last; later times become
  // its final moment instead of overflowing the field.
  if (tm.tm_year > 207) tm = std::tm{.tm_sec = 58, .tm_min = 59, .tm_hour = 23, .tm_mday = 31, .tm_mon = 11, .tm_year = 207};
  // Seconds are kept in steps of two. 13:45:30 gives (13 << 11) | (45 << 5) | 15 = 28079, and
  // 2024-03-09 gives (44 << 9) | (3 << 5) | 9 = 22633.
  const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  const auto date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

// Bytes whose order-0 entropy is this close to 8 bits are compressed already (or random):
// deflating them gains nothing, and the trial itself costs more than the copy.
constexpr double kIncompressibleBits = 7.9;
// Below this many bytes the estimate says too little; the trial is cheap there anyway.
constexpr std::size_t kEntropyFrom = 1024;

// Shannon entropy of the byte values, in bits per byte: one repeated value gives 0, and 1024 bytes
// holding each of the 256 values four times give 8. Order plays no part. Values that do not occur
// are skipped because log2(0) is not finite; an empty block returns 0.
double EntropyBits(std::string_view b) {
  std::array<std::uint32_t, 256> counts{};
  for (const unsigned char c : b) ++counts[c];
  double h = 0;
  const double n = static_cast<double>(b.size());
  for (const auto c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

bool LooksCompressed(std::string_view b) { return b.size() >= kEntropyFrom && EntropyBits(b) >= kIncompressibleBits; }

// The time field has 32 signed bits; times outside that range are clamped so that they do not wrap
// to another date.
std::uint32_t UnixTime32(std::int64_t mtime) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(mtime, INT32_MIN, INT32_MAX));
}

}  // namespace

// Decodes each sequence from its lead byte and checks the code point that results. For c3 a9, n is
// 1 and cp is 3, then (3 << 6) | 0x29 = 0xe9, which passes. ed a0 80 gives 0xd800, a surrogate,
// and is refused. An empty string is valid.
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // c0 and c1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i is below s.size() here, so the subtraction cannot wrap; a sequence cut off at the end is
    // refused before its missing bytes are read.
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Lives behind a pointer at a fixed address, which matters for `zs`: once deflateInit2 has run,
// zlib's state points back at the z_stream, so the struct must not be copied or moved.
struct ZipWriter::Impl {
  Sink sink;
  std::string spool_dir;
  // The first failure recorded by Fail. Once it is set, Check refuses further calls, since the
  // bytes already sent cannot be taken back.
  std::optional<pellix::Error> failed;
  bool closed = false;

  std::uint64_t offset = 0;  // bytes of the archive so far (gathered ones included)
  std::string gather;
  std::uint64_t entries = 0;

  // The central directory: what was spilled to the spool file, then the buffer.
  std::string central;
  pellix::fileio::UniqueFd spool;
  std::uint64_t spooled = 0;

  z_stream zs{};
  bool zs_ready = false;
  std::array<unsigned char, 64 * 1024> zbuf{};

  // The file entry being written.
  bool in_file = false;
  bool decided = false;   // its method chosen and its local header written
  bool deflating = false;
  Method method = Method::kStore;
  std::string name;
  std::int64_t mtime = 0;
  std::uint32_t mode = 0;
  // Empty when the length is not known beforehand.
  std::optional<std::uint64_t> size;
  // Settled in BeginFile, before any body byte is seen, and the same for the entry's local header
  // and its descriptor: readers take the width of the descriptor's sizes from the header.
  bool zip64 = false;
  std::uint64_t local_offset = 0;
  std::uint32_t crc = 0;
  std::uint64_t raw = 0;       // body bytes taken
  std::uint64_t packed = 0;    // body bytes written
  std::string sample;          // kSmaller: the first block, until the method is chosen
  std::string trial;           // kSmaller: the first block deflated
  // Set by Decide. With kSmaller it still tells of the file before until the method is chosen, and
  // AddDir leaves it as it is.
  bool last_stored = false;

  ~Impl() {
    if (zs_ready) deflateEnd(&zs);
  }

  // Makes the writer unusable from here on. Errors returned through pellix::Failf directly, such
  // as a refused name, are not recorded, and the writer can go on.
  pellix::Status Fail(pellix::Error e) {
    if (!failed) failed = e;
    return pellix::Fail(std::move(e));
  }
  pellix::Status Check() const {
    if (failed) return pellix::Fail(*failed);
    if (closed) return pellix::Failf("zip writer is closed");
    return pellix::Ok();
  }

  pellix::Status Flush() {
    if (gather.empty()) return pellix::Ok();
    auto st = sink(gather);
    gather.clear();
    if (!st) return Fail(st.error());
    return pellix::Ok();
  }
  // Order is kept by flushing what is gathered before a large piece goes straight to the sink.
  // With 200 KiB gathered, a 100 KiB piece flushes the 200 and is held itself; a 300 KiB piece
  // goes through uncopied. The offset grows here, before the sink has seen the bytes.
  pellix::Status Emit(std::string_view b) {
    offset += b.size();
    if (gather.size() + b.size() <= kGather) {
      gather.append(b);
      return pellix::Ok();
    }
    PX_TRY(Flush());
    if (b.size() >= kGather) {
      auto st = sink(b);
      if (!st) return Fail(st.error());
      return pellix::Ok();
    }
    gather.append(b);
    return pellix::Ok();
  }

  // The record is appended before the size is checked, so the buffer may exceed its limit by one
  // record. A spill moves the whole buffer to the end of the spool file; the spool therefore
  // always holds the older records and `central` the newer ones.
  pellix::Status CentralAppend(std::string_view rec) {
    central.append(rec);
    if (central.size() < kCentralBuffer) return pellix::Ok();
    if (!spool) PX_TRY(OpenSpool());
    std::string_view left = central;
    while (!left.empty()) {
      const ssize_t n = ::write(spool.get(), left.data(), left.size());
      if (n < 0) {
        // Interrupted before anything was written: the same bytes are tried again. A short write
        // goes on with the rest.
        if (errno == EINTR) continue;
        return Fail(pellix::Errorf("zip central directory: write spool file: {}", std::strerror(errno)));
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    spooled += central.size();
    central.clear();
    return pellix::Ok();
  }
  pellix::Status OpenSpool() {
    std::string dir = spool_dir;
    if (dir.empty()) {
      const char* t = std::getenv("TMPDIR");
      dir = t != nullptr && *t != '\0' ? t : "/tmp";
    }
    // O_TMPFILE gives a file without a name. Where the open fails, for instance on a file system
    // that lacks it, a named file is made and unlinked at once; both vanish when the descriptor
    // closes.
    spool = pellix::fileio::UniqueFd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!spool) {
      std::string path = dir + "/.zip-central-XXXXXX";
      const int fd = ::mkostemp(path.data(), O_CLOEXEC);
      if (fd < 0) return Fail(pellix::Errorf("zip central directory: spool file in {}: {}", dir, std::strerror(errno)));
      (void)::unlink(path.c_str());
      spool = pellix::fileio::UniqueFd(fd);
    }
    return pellix::Ok();
  }

  // Has to run before the first Deflate of each entry. It also discards a stream left half done by
  // a trial whose result was not used.
  pellix::Status Zlib() {
    if (zs_ready) {
      if (deflateReset(&zs) != Z_OK) return Fail(pellix::Errorf("zip: deflate reset failed"));
      return pellix::Ok();
    }
    zs = z_stream{};
    // Negative window bits select raw deflate, the form zip uses, without zlib's own header and
    // checksum.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail(pellix::Errorf("zip: deflate: out of memory"));
    }
    zs_ready = true;
    return pellix::Ok();
  }

  // Deflates `in`; the output goes to `to` (nullptr: the archive).
  pellix::Status Deflate(std::string_view in, int flush, std::string* to) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    for (;;) {
      zs.next_out = zbuf.data();
      zs.avail_out = static_cast<uInt>(zbuf.size());
      const int r = deflate(&zs, flush);
      if (r == Z_STREAM_ERROR) return Fail(pellix::Errorf("zip: deflate failed"));
      const std::size_t n = zbuf.size() - zs.avail_out;
      if (n > 0) {
        const std::string_view out(reinterpret_cast<const char*>(zbuf.data()), n);
        if (to != nullptr) {
          to->append(out);
        } else {
          PX_TRY(Emit(out));
          packed += n;
        }
      }
      // With Z_FINISH the stream is done only at Z_STREAM_END. Otherwise, room left in the output
      // buffer shows that zlib has nothing more to hand out; a full buffer may hide pending bytes,
      // so it goes round again.
      if (flush == Z_FINISH ? r == Z_STREAM_END : (zs.avail_out != 0 && zs.avail_in == 0)) break;
    }
    return pellix::Ok();
  }

  std::uint16_t Flags(bool file) const {
    std::uint16_t f = file ? kFlagDescriptor : 0;
    if (ValidUtf8(name)) f |= kFlagUtf8;
    return f;
  }

  pellix::Status LocalHeader(bool file, std::uint16_t m) {
    // Taken before Emit moves the offset on: the central record needs the position of the header's
    // first byte.
    local_offset = offset;
    const auto [t, d] = DosTime(mtime);
    std::string h;
    h.reserve(30 + name.size() + 29);
    Put32(h, kLocalSig);
    Put16(h, zip64 ? 45 : 20);
    Put16(h, Flags(file));
    Put16(h, m);
    Put16(h, t);
    Put16(h, d);
    Put32(h, 0);  // the checksum and sizes follow the data (folders: none)
    // With all bits set, the 32-bit sizes send readers to the zip64 field, whose zeros stand until
    // the descriptor gives the real values.
    Put32(h, zip64 ? kMax32 : 0);
    Put32(h, zip64 ? kMax32 : 0);
    Put16(h, static_cast<std::uint16_t>(name.size()));
    // The time field takes 9 bytes (4 of header, 1 of flags, 4 of time) and the zip64 field 20 (4
    // of header and two 8-byte sizes).
    Put16(h, static_cast<std::uint16_t>(9 + (zip64 ? 20 : 0)));
    h.append(name);
    Put16(h, kExtraTime);
    Put16(h, 5);
    h += '\x01';
    Put32(h, UnixTime32(mtime));
    if (zip64) {
      Put16(h, kExtraZip64);
      Put16(h, 16);
      Put64(h, 0);
      Put64(h, 0);
    }
    return Emit(h);
  }

  pellix::Status CentralRecord(bool file, std::uint16_t m) {
    const auto [t, d] = DosTime(mtime);
    const bool big_raw = raw >= kMax32, big_packed = packed >= kMax32, big_offset = local_offset >= kMax32;
    std::string z;
    // The zip64 field holds only the values whose 32-bit field is set to kMax32, in this fixed
    // order. A 5 GiB file at offset 0 that deflates to 1 GiB stores just `raw`, so z has 8 bytes
    // and the extra length is 9 + 4 + 8 = 21.
    if (big_raw) Put64(z, raw);
    if (big_packed) Put64(z, packed);
    if (big_offset) Put64(z, local_offset);
    const bool any64 = !z.empty() || zip64;
    std::string h;
    h.reserve(46 + name.size() + 9 + 4 + z.size());
    Put32(h, kCentralSig);
    Put16(h, static_cast<std::uint16_t>((3u << 8) | (any64 ? 45 : 20)));  // made on Unix
    Put16(h, any64 ? 45 : 20);
    Put16(h, Flags(file));
    Put16(h, m);
    Put16(h, t);
    Put16(h, d);
    Put32(h, crc);
    Put32(h, big_packed ? kMax32 : static_cast<std::uint32_t>(packed));
    Put32(h, big_raw ? kMax32 : static_cast<std::uint32_t>(raw));
    Put16(h, static_cast<std::uint16_t>(name.size()));
    Put16(h, static_cast<std::uint16_t>(9 + (z.empty() ? 0 : 4 + z.size())));
    Put16(h, 0);  // comment
    Put16(h, 0);  // disk
    Put16(h, 0);  // internal attributes
    const std::uint32_t type = file ? S_IFREG : S_IFDIR;
    // The Unix type and permissions go in the high 16 bits, the MS-DOS folder bit in the low ones.
    // A file with mode 0644 gives 0x81a40000, a folder with 0755 gives 0x41ed0010.
    Put32(h, ((type | (mode & 07777)) << 16) | (file ? 0u : 0x10u));
    Put32(h, big_offset ? kMax32 : static_cast<std::uint32_t>(local_offset));
    h.append(name);
    Put16(h, kExtraTime);
    Put16(h, 5);
    h += '\x01';
    Put32(h, UnixTime32(mtime));
    if (!z.empty()) {
      Put16(h, kExtraZip64);
      Put16(h, static_cast<std::uint16_t>(z.size()));
      h.append(z);
    }
    ++entries;
    return CentralAppend(h);
  }

  // A name refused leaves the archive as it was: the entry is not begun.
  static pellix::Status CheckName(std::string_view n, bool dir, std::string& out) {
    if (n.find('\0') != std::string_view::npos) return pellix::Failf("invalid zip entry name: it holds a NUL byte");
    out.assign(n);
    if (dir && (out.empty() || out.back() != '/')) out += '/';
    if (out.empty() || out == "/") return pellix::Failf("invalid zip entry name \"{}\"", n);
    if (out.size() > kMaxName) return pellix::Failf("{}: name longer than a zip entry can hold", out);
    return pellix::Ok();
  }

  // Writes the local header for the method chosen and what was held back.
  pellix::Status Decide(bool deflate) {
    // The held-back bytes are emitted by the caller right after this, which also adds them to
    // `packed`. No body byte may go out before it, as the local header comes first.
    decided = true;
    deflating = deflate;
    last_stored = !deflate;
    return LocalHeader(true, deflate ? kMethodDeflate : kMethodStore);
  }

  pellix::Status Body(std::string_view data) {
    if (!deflating) {
      packed += data.size();
      return Emit(data);
    }
    return Deflate(data, Z_NO_FLUSH, nullptr);
  }

  pellix::Status Take(std::string_view data) {
    // Checked before the checksum, the counts or the output change. The failure is recorded, so
    // the archive cannot be finished after it.
    if (size && raw + data.size() > *size) {
      return Fail(pellix::Errorf("{}: more bytes than the entry's size of {}", name, *size));
    }
    crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    raw += data.size();
    if (decided) return Body(data);
    // The whole piece is added, so the sample may be larger than kSample: a first Write of 1 MiB
    // is judged as one block of 1 MiB.
    sample.append(data);
    if (sample.size() < kSample) return pellix::Ok();
    // The first block decides: deflated, it must save a little for the rest to be
    // deflated too (a block of compressed data gains a few bytes at most). Bytes that
    // are compressed already are stored without the trial.
    if (LooksCompressed(sample)) {
      PX_TRY(Decide(false));
      packed += sample.size();
      PX_TRY(Emit(sample));
      sample.clear();
      return pellix::Ok();
    }
    PX_TRY(Zlib());
    trial.clear();
    // A sync flush brings out everything taken so far without ending the stream, so the trial can
    // serve as the start of the body and later Writes continue the same stream.
    PX_TRY(Deflate(sample, Z_SYNC_FLUSH, &trial));
    // At least about 2% must be saved: for a sample of 65536 bytes the trial may have at most
    // 64225.
    const bool deflate = trial.size() * 100 < sample.size() * 98;
    PX_TRY(Decide(deflate));
    if (deflate) {
      packed += trial.size();
      PX_TRY(Emit(trial));
    } else {
      packed += sample.size();
      PX_TRY(Emit(sample));
    }
    sample.clear();
    trial.clear();
    return pellix::Ok();
  }

  pellix::Status End() {
    if (!in_file) return pellix::Ok();
    // Cleared first, so a second End, as when EndFile is followed by Close, does nothing.
    in_file = false;
    if (size && raw != *size) return Fail(pellix::Errorf("{}: {} bytes of the entry's {}", name, raw, *size));
    if (!decided) {
      // The whole file is in the first block: it is deflated when that is smaller.
      bool deflate = false;
      trial.clear();
      if (!LooksCompressed(sample)) {
        PX_TRY(Zlib());
        PX_TRY(Deflate(sample, Z_FINISH, &trial));
        // The stream is complete here, so any saving counts. An empty file is stored, since no
        // deflated form is smaller than zero bytes.
        deflate = trial.size() < sample.size();
      }
      PX_TRY(Decide(deflate));
      const std::string& body = deflate ? trial : sample;
      packed += body.size();
      PX_TRY(Emit(body));
      sample.clear();
      trial.clear();
      // A large single Write may have grown these buffers; beyond twice the sample size their
      // memory is given back instead of being kept for later entries.
      if (sample.capacity() > kSample * 2) std::string().swap(sample);
      if (trial.capacity() > kSample * 2) std::string().swap(trial);
    } else if (deflating) {
      // Brings out what zlib still holds and the end of the stream. It must come before the
      // descriptor, which needs the final `packed`.
      PX_TRY(Deflate({}, Z_FINISH, nullptr));
    }
    std::string dd;
    Put32(dd, kDescriptorSig);
    Put32(dd, crc);
    if (zip64) {
      Put64(dd, packed);
      Put64(dd, raw);
    } else {
      if (packed >= kMax32 || raw >= kMax32) return Fail(pellix::Errorf("{}: entry outgrew its size fields", name));
      Put32(dd, static_cast<std::uint32_t>(packed));
      Put32(dd, static_cast<std::uint32_t>(raw));
    }
    PX_TRY(Emit(dd));
    return CentralRecord(true, deflating ? kMethodDeflate : kMethodStore);
  }

  pellix::Status CloseArchive() {
    // The last entry may still emit bytes and add its central record, so the directory's offset
    // and size are taken after this.
    PX_TRY(End());
    closed = true;
    const std::uint64_t cd_offset = offset;
    const std::uint64_t cd_size = spooled + central.size();
    if (spool) {
      PX_TRY(Flush());
      std::string buf(kGather, '\0');
      // The spool goes first and the buffer after it, which puts the records in entry order.
      // Reading at explicit positions avoids a seek back, as the descriptor stands at the end
      // after the writes.
      for (std::uint64_t at = 0; at < spooled;) {
        const ssize_t n = ::pread(spool.get(), buf.data(), std::min<std::uint64_t>(buf.size(), spooled - at),
                                  static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(pellix::Errorf("zip central directory: read spool file: {}",
                                               n < 0 ? std::strerror(errno) : "short file"));
        PX_TRY(Emit(std::string_view(buf.data(), static_cast<std::size_t>(n))));
        at += static_cast<std::uint64_t>(n);
      }
      spool.Reset();
    }
    PX_TRY(Emit(central));
    std::string().swap(central);
    std::string end;
    // The comparisons include the maximum itself, because a field with all bits set means that the
    // value is in the zip64 record.
    const bool need64 = entries >= kMax16 || cd_size >= kMax32 || cd_offset >= kMax32;
    if (need64) {
      const std::uint64_t end64_offset = offset;
      Put32(end, kEnd64Sig);
      // The bytes of this record that follow the size field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
      Put64(end, 44);
      Put16(end, (3u << 8) | 45);
      Put16(end, 45);
      Put32(end, 0);
      Put32(end, 0);
      Put64(end, entries);
      Put64(end, entries);
      Put64(end, cd_size);
      Put64(end, cd_offset);
      Put32(end, kLocator64Sig);
      Put32(end, 0);
      // The locator has a fixed length and sits right before the plain end record, so a reader
      // that has found the end record can step back to it and then to the zip64 record.
      Put64(end, end64_offset);
      Put32(end, 1);
    }
    Put32(end, kEndSig);
    Put16(end, 0);
    Put16(end, 0);
    // With 70000 entries this writes 65535, and the zip64 record holds the true count.
    Put16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(entries, kMax16)));
    Put16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(entries, kMax16)));
    Put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_size, kMax32)));
    Put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(cd_offset, kMax32)));
    Put16(end, 0);
    PX_TRY(Emit(end));
    // The tail is still gathered at this point; without the flush the sink would never get it.
    return Flush();
  }
};

ZipWriter::ZipWriter(Sink sink, std::string spool_dir) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->spool_dir = std::move(spool_dir);
}

// Defined here, where Impl is complete, as unique_ptr needs. It does not close the archive:
// without Close, gathered bytes and the directory are lost.
ZipWriter::~ZipWriter() = default;

pellix::Status ZipWriter::AddDir(std::string_view name, std::int64_t mtime, std::uint32_t mode) {
  Impl& z = *impl_;
  PX_TRY(z.Check());
  std::string checked;
  // Comes before End, so a refused name leaves the open file entry open and more of its body can
  // follow.
  PX_TRY(Impl::CheckName(name, true, checked));
  PX_TRY(z.End());
  z.name = std::move(checked);
  z.mtime = mtime;
  z.mode = mode;
  z.zip64 = false;
  z.crc = 0;
  z.raw = 0;
  z.packed = 0;
  PX_TRY(z.LocalHeader(false, kMethodStore));
  return z.CentralRecord(false, kMethodStore);
}

pellix::Status ZipWriter::BeginFile(std::string_view name, std::int64_t mtime, std::uint32_t mode, Method method,
                                    std::optional<std::uint64_t> size) {
  Impl& z = *impl_;
  PX_TRY(z.Check());
  std::string checked;
  PX_TRY(Impl::CheckName(name, false, checked));
  // Must run before the fields below are set: it still needs the name, sizes and method of the
  // entry that is ending.
  PX_TRY(z.End());
  z.name = std::move(checked);
  z.in_file = true;
  z.method = method;
  z.mtime = mtime;
  z.mode = mode;
  z.size = size;
  z.zip64 = !size || *size >= kZip64From;
  z.crc = 0;
  z.raw = 0;
  z.packed = 0;
  z.decided = false;
  z.deflating = false;
  z.sample.clear();
  // No header goes out yet. Take or End chooses the method and writes it.
  if (method == Method::kSmaller) return pellix::Ok();
  if (method == Method::kDeflate) PX_TRY(z.Zlib());
  return z.Decide(method == Method::kDeflate);
}

pellix::Status ZipWriter::Write(std::string_view data) {
  Impl& z = *impl_;
  PX_TRY(z.Check());
  if (!z.in_file) return pellix::Failf("zip write without a file entry");
  return z.Take(data);
}

pellix::Status ZipWriter::EndFile() {
  PX_TRY(impl_->Check());
  return impl_->End();
}

pellix::Status ZipWriter::Close() {
  // A second Close after a good one succeeds; after a failed one, Check returns the recorded
  // error.
  if (impl_->closed && !impl_->failed) return pellix::Ok();
  PX_TRY(impl_->Check());
  return impl_->CloseArchive();
}

// Bytes still gathered are included, so this can run ahead of the sink until Close flushes.
std::uint64_t ZipWriter::Written() const { return impl_->offset; }
// Grows when an entry's central record is made, so an open file entry is not counted yet.
std::uint64_t ZipWriter::Entries() const { return impl_->entries; }
bool ZipWriter::LastStored() const { return impl_->last_stored; }

}  // namespace tavix::archive
