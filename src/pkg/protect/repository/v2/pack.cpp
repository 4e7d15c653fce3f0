/*
 * Reads and writes pack files: runs of chunk records, each a varint header length, an encoded
 * header and a payload, closed by a footer, its size and a magic number once sealed. An ActivePack
 * appends records and tracks them as pending until Commit, while Rollback cuts the file back to
 * the last committed offset; Seal adds the footer. Readers get their index from that footer, or
 * for an unsealed pack by scanning the records up to a committed offset, and then look chunks up
 * by ID. Offsets are kept in 32 bits, so a record must start below 4 GiB. RewritePackFile builds a
 * replacement pack beside the old one and renames it into place.
 */
#include "pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace tavix::repository::v2 {

// The leading bytes of the ID serve as the hash, so IDs that agree in them share a bucket and are
// told apart by the full comparison. memcpy is used because the ID's bytes need not be aligned for
// a size_t.
std::size_t ChunkIDHash::operator()(const ChunkID& id) const noexcept {
  std::size_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

namespace {

inline constexpr std::size_t kReadBufferSize = 4096;

// Takes the error number as an argument, so a caller can save errno before a cleanup call
// overwrites it, as SyncDir does.
pellix::Error Errno(int err) { return pellix::Error(std::system_category().message(err)); }
pellix::Error ShortRead() { return pellix::Error("unexpected EOF"); }

// write may accept only part of the data, so the loop drops what was taken and goes on. On
// failure, part of the data may already be in the file; callers must treat the tail as torn.
pellix::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellix::Fail(Errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return pellix::Ok();
}

// Writes the pieces one after the other in as few calls as the kernel allows.
pellix::Status WriteAllV(int fd, std::initializer_list<std::string_view> pieces) {
  // Room for four non-empty pieces; there is no bounds check, so a caller passing more must
  // enlarge this. Empty pieces are left out and take no slot.
  std::array<iovec, 4> iov{};
  std::size_t n = 0;
  for (std::string_view p : pieces) {
    if (!p.empty()) iov[n++] = iovec{const_cast<char*>(p.data()), p.size()};
  }
  std::size_t first = 0;
  while (first < n) {
    ssize_t w = ::writev(fd, iov.data() + first, static_cast<int>(n - first));
    if (w < 0) {
      if (errno == EINTR) continue;
      return pellix::Fail(Errno(errno));
    }
    // A partial write can end inside a piece. With pieces of 1, 40 and 1000 bytes and 50 written,
    // the first two are skipped, 9 remains, and the third continues at its byte 9 with 991 left.
    auto left = static_cast<std::size_t>(w);
    while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return pellix::Ok();
}

// Reads up to n bytes at off; fewer only at the end of the file.
pellix::Result<std::size_t> PreadSome(int fd, char* buf, std::size_t n, std::uint64_t off) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return pellix::Fail(Errno(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// For callers that need exactly n bytes: reaching the end of the file early becomes an error here,
// where PreadSome reports it as a smaller count.
pellix::Status PreadFull(int fd, char* buf, std::size_t n, std::uint64_t off) {
  auto got = PreadSome(fd, buf, n, off);
  if (!got) return pellix::Fail(got.error());
  if (*got != n) return pellix::Fail(ShortRead());
  return pellix::Ok();
}

pellix::Result<std::uint64_t> FileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return pellix::Fail(Errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Works by path, so it needs no open descriptor: Rollback uses it after Close, and OpenActivePack
// before it opens the file for appending. A size above the current one would extend the file with
// zeros.
pellix::Status TruncatePath(const std::filesystem::path& path, std::uint64_t size) {
  while (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    return pellix::Fail(Errno(errno));
  }
  return pellix::Ok();
}

pellix::Status TruncateFd(int fd, std::uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno == EINTR) continue;
    return pellix::Fail(Errno(errno));
  }
  return pellix::Ok();
}

// Emits seven bits per byte, lowest first, with the top bit set on all but the last byte. 300
// becomes 0xAC 0x02: the low seven bits are 44 (0x2C), marked as continued, and 300 >> 7 is 2.
void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Decodes a varint from b; returns the number of bytes used, 0 when b ends inside it,
// or -1 when it is longer than 10 bytes.
int ParseVarint(std::string_view b, std::uint64_t& v) {
  // The result is built up in v as bytes arrive, so v holds a partial value when the return is 0
  // or -1 and must not be used then.
  v = 0;
  for (std::size_t i = 0; i < b.size() && i < 10; ++i) {
    const auto byte = static_cast<std::uint8_t>(b[i]);
    v |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return static_cast<int>(i + 1);
  }
  return b.size() >= 10 ? -1 : 0;
}

// One record's header, read from the file at `pos` with reads ending at `end`.
struct RecordHead {
  pb::ChunkHeader header;
  std::uint64_t payload_offset = 0;  // file offset of the payload
};

// Reads the header length and header of the record at pos. nullopt: the end `end` lies
// exactly at pos (no more records).
pellix::Result<std::optional<RecordHead>> ReadRecordHead(int fd, std::uint64_t pos, std::uint64_t end, bool scan) {
  // The parameter scan only changes the error texts: a scan adds file offsets to them, a lookup of
  // a single chunk does not. The limits checked are the same.
  if (pos >= end) return std::optional<RecordHead>();
  char buf[kReadBufferSize];
  // Reads ahead in the hope of getting the length and the header with one call, but never past
  // end, so footer bytes or uncommitted records are not mistaken for part of this one.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBufferSize, end - pos));
  auto got = PreadSome(fd, buf, want, pos);
  auto size_err = [&](pellix::Error e) {
    return scan ? pellix::Wrapf(std::move(e), "read header size at offset {}", pos)
                : pellix::Wrap(std::move(e), "read header size");
  };
  if (!got) return pellix::Fail(size_err(got.error()));
  // The file itself ended at pos although end lies further on; this counts as no more records, not
  // as a torn record.
  if (*got == 0) return std::optional<RecordHead>();
  std::uint64_t hlen = 0;
  const int vlen = ParseVarint(std::string_view(buf, *got), hlen);
  if (vlen == 0) return pellix::Fail(size_err(ShortRead()));
  if (vlen < 0) return pellix::Fail(size_err(pellix::Error("varint overflows a 64-bit integer")));
  const std::uint64_t hpos = pos + static_cast<std::uint64_t>(vlen);
  auto head_err = [&](pellix::Error e) {
    return scan ? pellix::Wrapf(std::move(e), "read header at offset {}", hpos)
                : pellix::Wrap(std::move(e), "read header");
  };
  // Checked before hlen is used in sums or as an allocation size, so a damaged length can neither
  // wrap the offsets below nor ask for a huge buffer.
  if (hlen > kMaxChunkHeaderSize) {
    return pellix::Fail(head_err(pellix::Errorf("header length {} exceeds {}", hlen, kMaxChunkHeaderSize)));
  }
  if (hpos + hlen > end) return pellix::Fail(head_err(ShortRead()));
  std::string_view hbytes;
  std::string more;
  // With a 1-byte length, a 40-byte header and 1041 bytes read, 41 <= 1041 and the header is
  // parsed in place. Otherwise it is read again in full into more, which must outlive hbytes
  // because hbytes only points into it.
  if (static_cast<std::uint64_t>(vlen) + hlen <= *got) {
    hbytes = std::string_view(buf + vlen, static_cast<std::size_t>(hlen));
  } else {
    more.resize(static_cast<std::size_t>(hlen));
    if (auto st = PreadFull(fd, more.data(), more.size(), hpos); !st) return pellix::Fail(head_err(st.error()));
    hbytes = more;
  }
  RecordHead rh;
  rh.payload_offset = hpos + hlen;
  if (!rh.header.ParseFromArray(hbytes.data(), static_cast<int>(hbytes.size()))) {
    pellix::Error e("invalid ChunkHeader encoding");
    return pellix::Fail(scan ? pellix::Wrapf(std::move(e), "unmarshal header at offset {}", rh.payload_offset)
                             : pellix::Wrap(std::move(e), "unmarshal header"));
  }
  return std::optional<RecordHead>(std::move(rh));
}

// Scans the records of [0, end) (the end of the file at most), calling visit(id, offset)
// per record; the end of the file at a record's start ends the scan. Returns the end of
// the last record.
struct ScanResult {
  std::uint64_t good_end = 0;
};

// When this fails, visit may already have run for the records before the bad one, so a caller must
// discard or rebuild what it collected.
pellix::Result<ScanResult> ScanRecords(int fd, std::uint64_t end,
                                       const std::function<void(const ChunkID&, std::uint64_t)>& visit) {
  auto size = FileSize(fd);
  if (!size) return pellix::Fail(pellix::Wrap(size.error(), "get current position"));
  end = std::min(end, *size);
  std::uint64_t p = 0;
  while (p < end) {
    auto head = ReadRecordHead(fd, p, end, true);
    if (!head) return pellix::Fail(head.error());
    if (!*head) break;
    const auto& h = (*head)->header;
    // Tested before the ID is converted, so visit only sees IDs made from exactly kChunkIDSize
    // bytes.
    if (h.chunk_id().size() != kChunkIDSize) {
      return pellix::Failf("invalid chunk id size at offset {}: got {} bytes, expected 32", p, h.chunk_id().size());
    }
    // Payloads are skipped by arithmetic, not read, so a scan costs about one small read per
    // record. It checks that a payload fits, not that its content is intact.
    const std::uint64_t payload_end = (*head)->payload_offset + h.chunk_size();
    if (payload_end > end) {
      return pellix::Fail(pellix::Wrapf(ShortRead(), "skip chunk data at offset {}", (*head)->payload_offset));
    }
    // The visitors store offsets in 32 bits; without this check a later record would be indexed at
    // a wrapped offset. Only the start must fit, the payload may run past the limit.
    if (p > UINT32_MAX) return pellix::Failf("record at offset {} lies beyond 4 GiB", p);
    visit(ChunkIDFromBytes(h.chunk_id()), p);
    p = payload_end;
  }
  return ScanResult{p};
}

int OpenReadOnly(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

namespace {

// Stands in while no key is available: both directions fail with kErrStoragePoolLocked. ReadChunk
// calls Decrypt only for payloads marked encrypted, so unencrypted chunks remain readable with it.
class LockedEncryptor final : public Encryptor {
 public:
  pellix::Result<std::string> Encrypt(std::string_view) const override { return pellix::Fail(kErrStoragePoolLocked); }
  pellix::Result<std::string> Decrypt(std::string_view) const override { return pellix::Fail(kErrStoragePoolLocked); }
};

}  // namespace

std::shared_ptr<const Encryptor> NewLockedEncryptor() { return std::make_shared<LockedEncryptor>(); }

// Packs are spread over group folders named after the first ID of the group. If kPackGroupSize
// were 1000, ID 2345 would give 2000/pack-2345.pack. HighestPackFileID relies on this naming.
std::filesystem::path PackPath::Get(std::uint64_t id) const {
  return base_dir_ / std::to_string((id / kPackGroupSize) * kPackGroupSize) / fmt::format("pack-{}.pack", id);
}

// The caller owns the returned descriptor. With O_CREAT, a missing group folder is made and the
// open is tried once more; without it, a missing file is just an error.
pellix::Result<int> PackPath::OpenPackFile(std::uint64_t id, int flags, int mode) const {
  const auto path = Get(id);
  auto open_once = [&] {
    int fd;
    do {
      fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  auto opened = [&](int fd) -> pellix::Result<int> {
    if ((flags & O_CREAT) == 0) return fd;
    // A created file is only there after a crash once its folder entry is on disk.
    if (auto st = SyncDir(path.parent_path()); !st) {
      ::close(fd);
      // The new file is left in place on this path, so a later attempt with O_EXCL and the same ID
      // reports that the pack exists.
      return pellix::Fail(pellix::Wrap(st.error(), "sync pack folder"));
    }
    return fd;
  };
  int fd = open_once();
  if (fd >= 0) return opened(fd);
  if (errno == EEXIST && (flags & O_EXCL) != 0) return pellix::Fail(pellix::Wrap(pellix::Error(kErrPackFileExists), "open pack file"));
  if (errno == ENOENT && (flags & O_CREAT) != 0) {
    // Creates only the group folder, so base_dir_ must exist already. EEXIST means another creator
    // got there first, which is as good. A folder made here has its own entry flushed in
    // base_dir_, or a crash could lose it along with the pack.
    if (::mkdir(path.parent_path().c_str(), 0755) != 0) {
      if (errno != EEXIST) return pellix::Fail(pellix::Wrapf(Errno(errno), "create directory for {} failed", path.string()));
    } else if (auto st = SyncDir(base_dir_); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "sync packs folder"));
    }
    fd = open_once();
    if (fd >= 0) return opened(fd);
    if (errno == EEXIST && (flags & O_EXCL) != 0) return pellix::Fail(pellix::Wrap(pellix::Error(kErrPackFileExists), "open pack file"));
    return pellix::Fail(pellix::Wrap(Errno(errno), "open pack file (retry)"));
  }
  return pellix::Fail(pellix::Wrap(Errno(errno), "open pack file"));
}

// fsync on a folder makes its entries durable: new files, new subfolders and renames. Flushing a
// file's content does not cover its name.
pellix::Status SyncDir(const std::filesystem::path& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return pellix::Fail(pellix::Wrapf(Errno(errno), "open folder {}", dir.string()));
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved first because close may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return pellix::Fail(pellix::Wrapf(Errno(err), "sync folder {}", dir.string()));
  return pellix::Ok();
}

// Returns nullopt when base cannot be opened or holds no pack name, which differs from a highest
// ID of 0. Subfolders that cannot be read are skipped, so the answer covers only those that could.
std::optional<std::uint64_t> HighestPackFileID(const std::filesystem::path& base) {
  std::optional<std::uint64_t> best;
  std::error_code ec;
  std::filesystem::directory_iterator top(base, ec);
  if (ec) return best;
  for (const auto& group : top) {
    std::error_code e2;
    if (!group.is_directory(e2)) continue;
    std::filesystem::directory_iterator files(group.path(), e2);
    if (e2) continue;
    for (const auto& f : files) {
      const std::string name = f.path().filename().string();
      if (!name.starts_with("pack-") || !name.ends_with(".pack")) continue;
      // The prefix and suffix are five characters each and cannot overlap, so the name has at
      // least ten. pack-42.pack has 12, which leaves the two characters 42.
      const std::string_view digits = std::string_view(name).substr(5, name.size() - 10);
      if (digits.empty() || digits.size() > 20) continue;
      std::uint64_t id = 0;
      bool ok = true;
      for (char c : digits) {
        // The limit is tested before multiplying, so id * 10 + 9 cannot wrap around and make a
        // long name look like a small ID.
        if (c < '0' || c > '9' || id > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok && (!best || id > *best)) best = id;
    }
  }
  return best;
}

namespace {

// The header length varint and the encoded ChunkHeader of a record.
pellix::Result<std::string> EncodeRecordHead(const ChunkID& id, std::size_t payload_size, bool compressed,
                                       bool encrypted) {
  // The header stores the payload size in 32 bits; a larger payload would be recorded with a
  // truncated length and break the walk from record to record.
  if (payload_size > UINT32_MAX) return pellix::Failf("marshal chunk header: payload of {} bytes", payload_size);
  pb::ChunkHeader h;
  h.set_chunk_id(std::string(ChunkIDView(id)));
  h.set_chunk_size(static_cast<std::uint32_t>(payload_size));
  h.set_compressed(compressed);
  h.set_encrypted(encrypted);
  std::string hb;
  if (!h.SerializeToString(&hb)) return pellix::Failf("marshal chunk header: cannot encode");
  std::string out;
  AppendVarint(out, hb.size());
  out += hb;
  return out;
}

}  // namespace

// Builds in memory the same bytes that WriteChunk puts in a file: header length, header, payload.
// The payload must already be compressed or encrypted as the flags say; nothing is transformed
// here.
pellix::Result<std::string> EncodeChunkRecord(const ChunkID& id, std::string_view payload, bool compressed,
                                              bool encrypted) {
  auto head = EncodeRecordHead(id, payload.size(), compressed, encrypted);
  if (!head) return head;
  head->append(payload);
  return head;
}

// Same layout as Seal writes: footer, its size in four bytes, then the magic. The size comes after
// the footer because LoadFooterAt starts from the end of the file. The two must change together.
pellix::Result<std::string> EncodePackFooter(const pb::PackFooter& footer) {
  std::string fb;
  if (!footer.SerializeToString(&fb)) return pellix::Failf("marshal pack footer: cannot encode");
  if (fb.size() > UINT32_MAX) return pellix::Failf("marshal pack footer: {} bytes", fb.size());
  AppendUint32(fb, static_cast<std::uint32_t>(fb.size()));
  fb.append(kPackMagic);
  return fb;
}

// ---- active packs ----

ActivePack::ActivePack(std::uint64_t id, int fd, std::filesystem::path path)
    : pack_id_(id), path_(std::move(path)), fd_(fd) {}

ActivePack::~ActivePack() {
  if (fd_ >= 0) ::close(fd_);
}

// O_EXCL keeps an existing pack from being overwritten; the caller gets kErrPackFileExists
// instead. O_APPEND puts each write at the current end of the file, wherever a truncation has
// moved it.
pellix::Result<std::unique_ptr<ActivePack>> ActivePack::Create(const PackPath& paths, std::uint64_t id) {
  auto fd = paths.OpenPackFile(id, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644);
  if (!fd) return pellix::Fail(fd.error());
  return std::unique_ptr<ActivePack>(new ActivePack(id, *fd, paths.Get(id)));
}

// For temporary files: unlike Create, it empties a file left at this path by an earlier attempt.
// O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
pellix::Result<std::unique_ptr<ActivePack>> ActivePack::CreateAt(std::uint64_t id, const std::filesystem::path& path,
                                                                 int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) return pellix::Fail(Errno(errno));
  return std::unique_ptr<ActivePack>(new ActivePack(id, fd, path));
}

pellix::Status ActivePack::WriteChunk(const ChunkID& id, std::string_view payload, bool compressed, bool encrypted) {
  // Held across the duplicate check, the write and the offset update, so two concurrent writers
  // can neither store a chunk twice nor record the same offset.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return pellix::Fail(kErrPackClosed);
  if (sealed_) return pellix::Fail(kErrPackSealed);
  // A chunk already in this pack counts as written, and the first copy stays. This also keeps the
  // two maps disjoint, which lets Stats add their sizes.
  if (committed_entries_.contains(id) || wal_entries_.contains(id)) return pellix::Ok();
  if (offset_ > UINT32_MAX) return pellix::Failf("write chunk: pack offset {} exceeds 4 GiB", offset_);
  auto head = EncodeRecordHead(id, payload.size(), compressed, encrypted);
  if (!head) return pellix::Fail(head.error());
  // The length varint of a header below 128 bytes is one byte.
  const std::string_view vb = std::string_view(*head).substr(0, 1);
  const std::string_view hb = std::string_view(*head).substr(1);
  if (torn_) {
    // An earlier failed write or seal left bytes after the end: cut them first so the
    // record lands at the offset recorded for it.
    if (auto st = TruncateFd(fd_, offset_); !st) return pellix::Fail(pellix::Wrap(st.error(), "truncate torn tail"));
    torn_ = false;
  }
  // offset_ is not advanced on failure: it still marks the end of the last whole record, and torn_
  // tells the next write or seal to cut back to it.
  auto fail = [&](pellix::Error e, const char* step) {
    torn_ = true;
    return pellix::Fail(pellix::Wrap(std::move(e), step));
  };
  if (auto st = WriteAllV(fd_, {vb, hb, payload}); !st) return fail(st.error(), "write chunk record");
  // Recorded only after the write succeeded, and before offset_ moves on, because the entry must
  // point to the start of the record.
  wal_entries_[id] = static_cast<std::uint32_t>(offset_);
  offset_ += vb.size() + hb.size() + payload.size();
  return pellix::Ok();
}

ActivePack::PackStats ActivePack::Stats() {
  std::lock_guard lock(mu_);
  return {offset_, committed_entries_.size() + wal_entries_.size()};
}

// Changes memory only: pending entries become committed and the rollback point moves to the
// current end. Flushing is separate, through Sync or Seal.
void ActivePack::Commit() {
  for (const auto& [id, off] : wal_entries_) committed_entries_[id] = off;
  wal_entries_.clear();
  committed_offset_ = offset_;
}

// Takes the pack back to its last Commit, whether it is open or already closed. In the closed case
// the file is cut through its path.
pellix::Status ActivePack::Rollback() {
  wal_entries_.clear();
  if (fd_ >= 0) {
    if (auto st = TruncateFd(fd_, committed_offset_); !st) return pellix::Fail(pellix::Wrap(st.error(), "truncate file failed"));
    // Truncating does not move the file position. A descriptor opened without O_APPEND, like that
    // of CreateAt, would otherwise write beyond the new end and leave a hole of zeros.
    if (::lseek(fd_, static_cast<off_t>(committed_offset_), SEEK_SET) < 0) {
      return pellix::Fail(pellix::Wrap(Errno(errno), "seek file failed"));
    }
  } else if (auto st = TruncatePath(path_, committed_offset_); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "truncate file failed"));
  }
  offset_ = committed_offset_;
  // Suppose 8000 bytes were flushed and the pack returns to 5000. If the mark stayed at 8000, new
  // records ending exactly there would look flushed and Sync would skip them. Lowering it to 5000
  // prevents that.
  synced_offset_ = std::min(synced_offset_, offset_);
  torn_ = false;
  // A seal that was not made part of the index is undone with the records it listed.
  sealed_ = false;
  return pellix::Ok();
}

pellix::Status ActivePack::Sync() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return pellix::Fail(kErrPackClosed);
  // Nothing appended since the last flush: every record is on disk already (a store
  // whose chunks were all known writes none).
  if (offset_ == synced_offset_) return pellix::Ok();
  // fdatasync also writes the file size, which is needed to read appended data back, but may leave
  // out metadata such as timestamps.
  while (::fdatasync(fd_) != 0) {
    if (errno == EINTR) continue;
    return pellix::Fail(pellix::Wrap(Errno(errno), "sync pack file"));
  }
  synced_offset_ = offset_;
  return pellix::Ok();
}

// Lists committed and pending records in the footer, then writes footer, size and magic and
// flushes them. offset_ stays at the end of the records, so Rollback removes the footer as well.
pellix::Status ActivePack::Seal() {
  std::lock_guard lock(mu_);
  if (sealed_) return pellix::Failf("pack already sealed");
  if (fd_ < 0) return pellix::Fail(kErrPackClosed);
  // Holds pointers to the map keys to avoid copying IDs; they stay valid because neither map
  // changes while the lock is held.
  std::vector<std::pair<std::uint32_t, const ChunkID*>> all;
  all.reserve(committed_entries_.size() + wal_entries_.size());
  for (const auto& [id, off] : committed_entries_) all.emplace_back(off, &id);
  for (const auto& [id, off] : wal_entries_) all.emplace_back(off, &id);
  // Puts the footer entries in file order, independent of how the maps iterate and of which map an
  // entry came from.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  pb::PackFooter footer;
  for (const auto& [off, id] : all) {
    auto* e = footer.add_entries();
    e->set_chunk_id(std::string(ChunkIDView(*id)));
    e->set_offset(off);
  }
  // Encoded before the file is touched, so a failure here leaves the pack as it was, still open
  // for more chunks.
  std::string fb;
  if (!footer.SerializeToString(&fb)) return pellix::Failf("marshal pack footer: cannot encode");
  if (torn_) {
    if (auto st = TruncateFd(fd_, offset_); !st) return pellix::Fail(pellix::Wrap(st.error(), "truncate torn tail"));
    torn_ = false;
  }
  std::string size_bytes;
  AppendUint32(size_bytes, static_cast<std::uint32_t>(fb.size()));
  auto fail = [&](pellix::Error e, const char* step) {
    torn_ = true;
    return pellix::Fail(pellix::Wrap(std::move(e), step));
  };
  if (auto st = WriteAll(fd_, fb); !st) return fail(st.error(), "write pack footer");
  if (auto st = WriteAll(fd_, size_bytes); !st) return fail(st.error(), "write footer size");
  if (auto st = WriteAll(fd_, kPackMagic); !st) return fail(st.error(), "write magic");
  while (::fdatasync(fd_) != 0) {
    if (errno == EINTR) continue;
    return fail(Errno(errno), "sync pack failed");
  }
  // Set only once the flush succeeded. After an earlier failure the pack stays unsealed with torn_
  // set, so Seal can be called again.
  sealed_ = true;
  return pellix::Ok();
}

bool ActivePack::IsSealed() {
  std::lock_guard lock(mu_);
  return sealed_;
}

// May be called repeatedly; later calls do nothing. fd_ is cleared before close, so the destructor
// cannot close a number that has since been reused. EINTR is not retried because Linux releases
// the descriptor anyway.
pellix::Status ActivePack::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return pellix::Ok();
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return pellix::Fail(Errno(errno));
  return pellix::Ok();
}

// Recovers the offsets of an unsealed pack from its records. If an ID occurs twice, the later
// record wins. A record cut off by the limit or the end of the file makes the whole call fail.
pellix::Result<ChunkOffsets> RebuildEntries(const std::filesystem::path& path, std::uint64_t limit) {
  const int fd = OpenReadOnly(path);
  if (fd < 0) return pellix::Fail(pellix::Wrap(Errno(errno), "open pack file"));
  ChunkOffsets entries;
  auto res = ScanRecords(fd, limit, [&](const ChunkID& id, std::uint64_t off) {
    entries[id] = static_cast<std::uint32_t>(off);
  });
  ::close(fd);
  if (!res) return pellix::Fail(res.error());
  return entries;
}

// Reopens an unsealed pack for appending: indexes the records up to the committed offset, cuts the
// file there and opens it. Records after that offset were never committed and are dropped.
pellix::Result<std::unique_ptr<ActivePack>> OpenActivePack(const PackPath& paths, std::uint64_t id,
                                                           std::uint64_t committed_offset) {
  const auto path = paths.Get(id);
  const int rfd = OpenReadOnly(path);
  if (rfd < 0) return pellix::Fail(pellix::Wrap(pellix::Wrap(Errno(errno), "open pack file"), "rebuild entries"));
  ChunkOffsets entries;
  std::uint64_t limit = committed_offset;
  auto size = FileSize(rfd);
  if (!size) {
    ::close(rfd);
    return pellix::Fail(pellix::Wrap(size.error(), "rebuild entries: stat pack file"));
  }
  // A file shorter than its committed offset lost its tail (the disk, not us): keep the
  // whole records it still has and continue from the last of them, instead of growing the
  // file with zeros that a later scan would take for records.
  if (*size < limit) limit = *size;
  auto scan = ScanRecords(rfd, limit, [&](const ChunkID& cid, std::uint64_t off) {
    entries[cid] = static_cast<std::uint32_t>(off);
  });
  ::close(rfd);
  // The file is long enough, so a bad record here is damage and not a lost tail. It is reported
  // and the file is left untouched.
  if (!scan && *size >= committed_offset) return pellix::Fail(pellix::Wrap(scan.error(), "rebuild entries"));
  std::uint64_t end = committed_offset;
  if (*size < committed_offset) {
    if (scan) {
      // The shortened file happens to end exactly between two records, so the first scan already
      // gave a complete index.
      end = scan->good_end;
    } else {
      // Scan again and stop at the last whole record.
      entries.clear();
      const int fd2 = OpenReadOnly(path);
      if (fd2 < 0) return pellix::Fail(pellix::Wrap(pellix::Wrap(Errno(errno), "open pack file"), "rebuild entries"));
      // If records end at 1000, 2500 and 4000 and only 3000 bytes of the file remain, the first
      // scan fails on the third record. This loop keeps the first two and stops with p at 2500,
      // which becomes the new end.
      std::uint64_t p = 0;
      while (true) {
        auto head = ReadRecordHead(fd2, p, limit, true);
        if (!head || !*head) break;
        const auto& h = (*head)->header;
        const std::uint64_t pe = (*head)->payload_offset + h.chunk_size();
        if (h.chunk_id().size() != kChunkIDSize || pe > limit) break;
        entries[ChunkIDFromBytes(h.chunk_id())] = static_cast<std::uint32_t>(p);
        p = pe;
      }
      ::close(fd2);
      end = p;
    }
  }
  // Must come before appending starts: O_APPEND writes at the physical end, so leftover bytes
  // would put new records at other offsets than those stored for them.
  if (auto st = TruncatePath(path, end); !st) return pellix::Fail(pellix::Wrap(st.error(), "truncate file failed"));
  auto fd = paths.OpenPackFile(id, O_WRONLY | O_APPEND, 0);
  if (!fd) return pellix::Fail(fd.error());
  auto pack = std::unique_ptr<ActivePack>(new ActivePack(id, *fd, path));
  // The recovered records count as committed, so a Rollback before the next Commit returns to
  // exactly this state. After a lost tail, this end lies below the offset passed in.
  pack->committed_entries_ = std::move(entries);
  pack->committed_offset_ = end;
  pack->offset_ = end;
  return pack;
}

namespace {

struct LoadedFooter {
  pb::PackFooter footer;
  std::uint64_t data_end = 0;  // where the footer begins
};

pellix::Result<LoadedFooter> LoadFooterAt(int fd);

}  // namespace

// Reads the footer only; the descriptor stays the caller's to close, on failure too.
pellix::Result<pb::PackFooter> LoadFooter(int fd) {
  auto lf = LoadFooterAt(fd);
  if (!lf) return pellix::Fail(lf.error());
  return std::move(lf->footer);
}

namespace {

// Works backwards from the end of the file. With an 8-byte trailer, a 10000-byte file and a footer
// of 492 bytes, the footer starts at 9500, and data_end is 9500 too, the limit for reading
// records.
pellix::Result<LoadedFooter> LoadFooterAt(int fd) {
  auto size = FileSize(fd);
  if (!size) return pellix::Fail(pellix::Wrap(size.error(), "stat pack file"));
  const std::uint64_t s = *size;
  if (s < kPackTrailerSize) return pellix::Failf("pack file too small to have footer");
  char trailer[kPackTrailerSize];
  if (auto st = PreadFull(fd, trailer, sizeof trailer, s - kPackTrailerSize); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "read footer trailer"));
  }
  const std::uint32_t magic = ReadUint32(std::string_view(trailer + 4, 4));
  // A pack that was never sealed normally ends in payload bytes and is turned away here, before
  // those bytes are used as a footer length.
  if (magic != kPackMagicNumber) {
    return pellix::Failf("invalid pack magic: expected {:x}, got {:x}", kPackMagicNumber, magic);
  }
  const std::uint64_t len = ReadUint32(std::string_view(trailer, 4));
  // Keeps the subtraction below from wrapping to a huge offset when the stored length is larger
  // than the file.
  if (len > s - kPackTrailerSize) return pellix::Failf("invalid footer size: {} exceeds file size {}", len, s);
  std::string fb(static_cast<std::size_t>(len), '\0');
  if (auto st = PreadFull(fd, fb.data(), fb.size(), s - kPackTrailerSize - len); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "read footer bytes"));
  }
  LoadedFooter lf;
  if (!lf.footer.ParseFromString(fb)) return pellix::Failf("unmarshal pack footer: invalid PackFooter encoding");
  lf.data_end = s - kPackTrailerSize - len;
  return lf;
}

}  // namespace

// ---- read-only packs ----

namespace {

// Reads take the lock shared and Close takes it exclusively, so a close waits for running reads
// and later ones get kErrPackClosed. The index is filled by the open functions before the pack is
// handed out and only looked up afterwards, even after Close.
class ReadOnlyPackImpl final : public ReadOnlyPack {
 public:
  ReadOnlyPackImpl(std::uint64_t id, int fd, std::uint64_t data_end, std::shared_ptr<const Compressor> compressor,
                   std::shared_ptr<const Encryptor> encryptor)
      : id_(id), fd_(fd), data_end_(data_end), compressor_(std::move(compressor)), encryptor_(std::move(encryptor)) {}
  ~ReadOnlyPackImpl() override { (void)Close(); }

  pellix::Status Close() override {
    std::unique_lock lock(mutex_);
    if (fd_ < 0) return pellix::Ok();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return pellix::Fail(Errno(errno));
    return pellix::Ok();
  }
  // Null for a pack opened unsealed, since only the sealed open sets footer_. The pointer refers
  // into the pack and dies with it.
  const pb::PackFooter* GetFooter() const override { return footer_ ? &*footer_ : nullptr; }
  std::uint64_t ID() const override { return id_; }

  // Returns the payload as stored, with the header whose flags say whether it is still encrypted
  // or compressed.
  pellix::Result<RawChunk> ReadRawChunk(const ChunkID& id) override {
    std::shared_lock lock(mutex_);
    return ReadRawLocked(id);
  }

  // Decrypts first and decompresses second, so writers must compress before encrypting. A missing
  // encryptor matters only for an encrypted chunk, and a missing compressor only for a compressed
  // one.
  pellix::Result<std::string> ReadChunk(const ChunkID& id) override {
    std::shared_lock lock(mutex_);
    auto raw = ReadRawLocked(id);
    if (!raw) return pellix::Fail(raw.error());
    std::string data = std::move(raw->payload);
    if (raw->header.encrypted()) {
      if (!encryptor_) return pellix::Fail(kErrStoragePoolLocked);
      auto plain = encryptor_->Decrypt(data);
      if (!plain) return pellix::Fail(pellix::Wrap(plain.error(), "decrypt chunk"));
      data = std::move(*plain);
    }
    if (raw->header.compressed()) {
      if (!compressor_) return pellix::Failf("decompress chunk: no compressor");
      auto out = compressor_->Decompress(data);
      if (!out) return pellix::Fail(out.error());
      data = std::move(*out);
    }
    return data;
  }

  std::unordered_map<ChunkID, pb::ChunkEntry, ChunkIDHash> index_;
  std::optional<pb::PackFooter> footer_;

 private:
  pellix::Result<RawChunk> ReadRawLocked(const ChunkID& id) {
    if (fd_ < 0) return pellix::Fail(kErrPackClosed);
    auto it = index_.find(id);
    if (it == index_.end()) return pellix::Fail(kErrChunkNotFound);
    const std::uint64_t off = it->second.offset();
    if (off >= data_end_) return pellix::Fail(pellix::Wrapf(ShortRead(), "seek to chunk at offset {}", off));
    auto head = ReadRecordHead(fd_, off, data_end_, false);
    if (!head) return pellix::Fail(head.error());
    // off lies before data_end_, so finding no record means the file has become shorter than it
    // was when the pack was opened.
    if (!*head) return pellix::Fail(pellix::Wrap(ShortRead(), "read header size"));
    RawChunk raw;
    raw.header = std::move((*head)->header);
    // Guards against an index entry that points to another record: the chunk is returned only if
    // the header on disk carries the ID asked for.
    if (ChunkIDFromBytes(raw.header.chunk_id()) != id || raw.header.chunk_id().size() != kChunkIDSize) {
      return pellix::Failf("read header: record at offset {} holds chunk {}, not {}", off,
                           HexBytes(raw.header.chunk_id()), ChunkIDHex(id));
    }
    const std::uint64_t poff = (*head)->payload_offset;
    // Checked before the buffer is sized, so a damaged chunk_size cannot cause an allocation
    // beyond the record area, nor let the payload run into the footer.
    if (poff + raw.header.chunk_size() > data_end_) return pellix::Fail(pellix::Wrap(ShortRead(), "read chunk data"));
    raw.payload.resize(raw.header.chunk_size());
    if (auto st = PreadFull(fd_, raw.payload.data(), raw.payload.size(), poff); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "read chunk data"));
    }
    return raw;
  }

  std::uint64_t id_;
  int fd_;
  std::uint64_t data_end_;  // records lie before this offset
  std::shared_mutex mutex_;
  std::shared_ptr<const Compressor> compressor_;
  std::shared_ptr<const Encryptor> encryptor_;
};

}  // namespace

pellix::Result<std::unique_ptr<ReadOnlyPack>> OpenSealedReadOnlyPack(const PackPath& paths, std::uint64_t id,
                                                                     std::shared_ptr<const Compressor> compressor,
                                                                     std::shared_ptr<const Encryptor> encryptor) {
  const int fd = OpenReadOnly(paths.Get(id));
  if (fd < 0) return pellix::Fail(pellix::Wrap(Errno(errno), "open file failed"));
  auto loaded = LoadFooterAt(fd);
  if (!loaded) {
    ::close(fd);
    return pellix::Fail(pellix::Wrap(loaded.error(), "load footer failed"));
  }
  // From here the pack owns fd and its destructor closes it; before this point each error path has
  // to do so itself.
  auto pack =
      std::make_unique<ReadOnlyPackImpl>(id, fd, loaded->data_end, std::move(compressor), std::move(encryptor));
  auto* footer = &loaded->footer;
  for (const auto& e : footer->entries()) {
    pb::ChunkEntry entry = e;
    const ChunkID cid = ChunkIDFromBytes(e.chunk_id());
    entry.set_chunk_id(std::string(ChunkIDView(cid)));
    pack->index_[cid] = std::move(entry);
  }
  pack->footer_ = std::move(*footer);
  return std::unique_ptr<ReadOnlyPack>(std::move(pack));
}

// committed_offset bounds both the scan and later reads, so records being appended after it stay
// invisible. A shorter file still opens if it ends between records, with the chunks it has; one
// cut inside a record is refused.
pellix::Result<std::unique_ptr<ReadOnlyPack>> OpenUnsealedReadOnlyPack(const PackPath& paths, std::uint64_t id,
                                                                       std::uint64_t committed_offset,
                                                                       std::shared_ptr<const Compressor> compressor,
                                                                       std::shared_ptr<const Encryptor> encryptor) {
  const int fd = OpenReadOnly(paths.Get(id));
  if (fd < 0) return pellix::Fail(pellix::Wrap(Errno(errno), "open pack file"));
  auto pack = std::make_unique<ReadOnlyPackImpl>(id, fd, committed_offset, std::move(compressor), std::move(encryptor));
  auto scan = ScanRecords(fd, committed_offset, [&](const ChunkID& cid, std::uint64_t off) {
    pb::ChunkEntry e;
    e.set_chunk_id(std::string(ChunkIDView(cid)));
    e.set_offset(static_cast<std::uint32_t>(off));
    pack->index_[cid] = std::move(e);
  });
  if (!scan) {
    (void)pack->Close();
    return pellix::Fail(pellix::Wrap(scan.error(), "rebuild index failed"));
  }
  return std::unique_ptr<ReadOnlyPack>(std::move(pack));
}

// Replaces a pack as a whole: anyone opening the path finds either the old file or the complete
// new one, and descriptors already open keep reading the old one. suffix must not be empty, or the
// temporary path would be the pack itself and CreateAt would empty it.
pellix::Status RewritePackFile(const PackPath& paths, std::uint64_t id, std::string_view suffix, int mode,
                               bool name_pack, const std::function<pellix::Status(ActivePack&)>& write) {
  const std::filesystem::path final_path = paths.Get(id);
  std::filesystem::path tmp_path = final_path;
  tmp_path += std::string(suffix);
  auto tmp = ActivePack::CreateAt(id, tmp_path, mode);
  if (!tmp) return pellix::Fail(pellix::Wrap(tmp.error(), "create temp pack"));
  bool renamed = false;
  // Cleans up on early returns: closes the file and removes it unless it was renamed. It watches
  // renamed by reference to see the final value, and being declared after tmp it is destroyed
  // first, while p is still valid.
  struct TmpGuard {
    ActivePack* p;
    const std::filesystem::path& path;
    const bool& renamed;
    ~TmpGuard() {
      (void)p->Close();
      if (!renamed) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
    }
  } guard{tmp->get(), tmp_path, renamed};
  // With name_pack set and ID 7, the text becomes "seal temp pack 7"; otherwise the ID is left
  // out.
  auto step = [&](std::string_view what) {
    return name_pack ? fmt::format("{} {}", what, id) : std::string(what);
  };
  // The callback adds the records and must leave the pack open and unsealed, because Seal below
  // fails on a sealed or closed pack.
  PX_TRY(write(**tmp));
  if (auto st = (*tmp)->Seal(); !st) return pellix::Fail(pellix::Wrap(st.error(), step("seal temp pack")));
  if (auto st = (*tmp)->Sync(); !st) return pellix::Fail(pellix::Wrap(st.error(), step("sync temp pack")));
  if (auto st = (*tmp)->Close(); !st) return pellix::Fail(pellix::Wrap(st.error(), step("close temp pack")));
  std::error_code ec;
  // Comes after sealing and flushing, so the final name never points to content that a crash could
  // still lose. The temporary file lies in the same folder, which keeps the rename within one file
  // system.
  std::filesystem::rename(tmp_path, final_path, ec);
  if (ec) {
    return pellix::Fail(pellix::Wrap(pellix::Error(ec.message()), name_pack ? step("atomic rename pack") : "atomic rename"));
  }
  // Set before the folder is flushed: the temporary name is already gone. If that flush fails, the
  // caller gets an error although the new pack is in place.
  renamed = true;
  if (auto st = SyncDir(final_path.parent_path()); !st) return pellix::Fail(pellix::Wrap(st.error(), step("sync pack folder")));
  return pellix::Ok();
}

}  // namespace tavix::repository::v2
