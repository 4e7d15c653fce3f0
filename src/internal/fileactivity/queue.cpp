/*
 * Holds waiting records in three stages that Pop empties in order of age: memory_, the spill file,
 * then overflow_. Push picks the stage, and spill encodes a record and appends it at write_off_.
 * When memory_ runs dry, readBack decodes a batch from read_off_ into it, and overflow_ moves up
 * once nothing is left spilled. The file holds records back to back, so spilled_ and the two
 * offsets must change together. EncodeRecord and DecodeRecord share one untagged field order and
 * have to be edited as a pair.
 */
#include "internal/fileactivity/queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

namespace tavix::fileactivity {

namespace {

// A record in the spill file: its length (4 bytes, little end first) and its fields.
class Writer {
 public:
  void U8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(std::uint32_t v) {
    // Shifting fixes the byte order whatever the machine's own: 0x01020304 is stored as 04 03 02
    // 01.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
  void I64(std::int64_t v) { U64(static_cast<std::uint64_t>(v)); }
  void Str(std::string_view s) {
    U32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// A read past the end makes ok() false for good and gives zero or an empty string from then on, so
// a caller can read every field and check once at the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return pos_ == in_.size(); }
  std::uint8_t U8() {
    if (!need(1)) return 0;
    return static_cast<std::uint8_t>(in_[pos_++]);
  }
  std::uint32_t U32() {
    if (!need(4)) return 0;
    std::uint32_t v = 0;
    // The step through unsigned char keeps a byte such as 0xff from being sign-extended over the
    // higher bits.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[pos_++])) << (8 * i);
    return v;
  }
  std::uint64_t U64() {
    if (!need(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_++])) << (8 * i);
    return v;
  }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
  std::string Str() {
    const std::uint32_t n = U32();
    if (!need(n)) return {};
    std::string s(in_.substr(pos_, n));
    pos_ += n;
    return s;
  }

 private:
  bool need(std::size_t n) {
    // Compared by subtraction because pos_ never passes the size, while pos_ + n could overflow
    // for a huge n.
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string_view in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The stored length does not count these bytes, and DecodeRecord expects its input without them.
constexpr std::size_t kLengthBytes = 4;

}  // namespace

std::string EncodeRecord(const FileActivity& r) {
  Writer w;
  w.U32(0);  // the length, filled in below
  w.I64(r.ID);
  w.I64(static_cast<std::int64_t>(r.CreatedAt.time_since_epoch().count()));
  w.Str(r.UserID);
  w.I32(static_cast<std::int32_t>(r.action));
  w.I32(r.SubAction);
  w.U8(r.IsSharedDrive ? 1 : 0);
  w.Str(r.DriveID);
  w.I32(static_cast<std::int32_t>(r.root_type));
  w.Str(r.Path);
  w.U8(r.IsDir ? 1 : 0);
  w.U64(r.Ino);
  w.U64(r.DirIno);
  w.Str(r.Data);
  w.I32(static_cast<std::int32_t>(r.source));
  // An optional field is a flag followed by a value that is written even when unset, so a path set
  // to "" stays distinct from none.
  w.U8(r.PreviousRootType ? 1 : 0);
  w.I32(r.PreviousRootType.value_or(0));
  w.U8(r.PreviousPath ? 1 : 0);
  w.Str(r.PreviousPath.value_or(""));
  w.U8(r.PreviousDirIno ? 1 : 0);
  w.U64(r.PreviousDirIno.value_or(0));
  w.U8(r.ignoreSystemEvent ? 1 : 0);
  auto& out = w.out();
  // A record of 165 bytes in all stores 161 here.
  const auto n = static_cast<std::uint32_t>(out.size() - kLengthBytes);
  for (std::size_t i = 0; i < kLengthBytes; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return std::move(out);
}

std::optional<FileActivity> DecodeRecord(std::string_view bytes) {
  Reader in(bytes);
  FileActivity r;
  r.ID = in.I64();
  r.CreatedAt = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(in.I64()));
  r.UserID = in.Str();
  r.action = static_cast<Action>(in.I32());
  r.SubAction = in.I32();
  r.IsSharedDrive = in.U8() != 0;
  r.DriveID = in.Str();
  r.root_type = static_cast<RootType>(in.I32());
  r.Path = in.Str();
  r.IsDir = in.U8() != 0;
  r.Ino = in.U64();
  r.DirIno = in.U64();
  r.Data = in.Str();
  r.source = static_cast<Source>(in.I32());
  const bool has_root = in.U8() != 0;
  const std::int32_t root = in.I32();
  // The value was read whatever the flag says, since skipping it would shift every later field.
  if (has_root) r.PreviousRootType = root;
  const bool has_path = in.U8() != 0;
  std::string path = in.Str();
  if (has_path) r.PreviousPath = std::move(path);
  const bool has_ino = in.U8() != 0;
  const std::uint64_t ino = in.U64();
  if (has_ino) r.PreviousDirIno = ino;
  r.ignoreSystemEvent = in.U8() != 0;
  // Bytes left over are refused as well as missing ones, so a wrong length does not pass for a
  // record.
  if (!in.ok() || !in.done()) return std::nullopt;
  return r;
}

RecordQueue::RecordQueue(RecordQueueOptions options) : opts_(std::move(options)) {
  if (!opts_.log) opts_.log = pellix::logger::Discard();
  // With zero here no record could go straight to memory, and with a zero read_back Pop would
  // report nothing while spilled records wait.
  if (opts_.memory_capacity == 0) opts_.memory_capacity = 1;
  if (opts_.read_back == 0) opts_.read_back = 1;
}

RecordQueue::~RecordQueue() {
  if (fd_ >= 0) ::close(fd_);
}

// With a capacity of 4, ten pushes in a row put the first four in memory and the other six in the
// file.
void RecordQueue::Push(FileActivity record) {
  // Once records have spilled, later ones follow them there, and once the spill file has
  // failed, later ones follow those kept in memory behind it, so that order is kept.
  if (spilled_ == 0 && overflow_.empty() && memory_.size() < opts_.memory_capacity) {
    memory_.push_back(std::move(record));
    return;
  }
  // After one failure the file is not tried again until Pop has moved overflow_ into memory_.
  if (overflow_.empty()) {
    auto st = spill(record);
    if (st) {
      spill_failed_logged_ = false;
      return;
    }
    // Logged once per run of failures; the next successful spill arms it again.
    if (!spill_failed_logged_) {
      spill_failed_logged_ = true;
      opts_.log->Error("file activity queue: records past {} stay in memory: {}", opts_.memory_capacity,
                       st.error().message());
    }
  }
  overflow_.push_back(std::move(record));
}

std::optional<FileActivity> RecordQueue::Pop() {
  if (memory_.empty() && spilled_ > 0) {
    if (auto st = readBack(); !st) {
      // The spilled records cannot be read: they are given up rather than read again for ever.
      opts_.log->Error("file activity queue: {} spilled records lost: {}", spilled_, st.error().message());
      // Records decoded before the failure are already in memory_ and still come out; clearing the
      // count lets overflow_ follow them.
      spilled_ = 0;
      read_off_ = write_off_ = 0;
      if (fd_ >= 0) (void)::ftruncate(fd_, 0);
    }
  }
  // The spill file emptied: those kept behind it come next, and later records may spill again.
  if (memory_.empty() && spilled_ == 0) memory_.swap(overflow_);
  if (memory_.empty()) return std::nullopt;
  FileActivity r = std::move(memory_.front());
  memory_.pop_front();
  return r;
}

pellix::Status RecordQueue::open() {
  if (fd_ >= 0) return pellix::Ok();
  std::error_code ec;
  std::string dir = opts_.spill_dir.empty() ? std::filesystem::temp_directory_path(ec).string() : opts_.spill_dir;
  if (dir.empty()) dir = "/tmp";
  // An unnamed file where the file system has them: nothing is left behind after a crash.
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return pellix::Ok();
  std::string tmpl = dir + "/file-activity-spill.XXXXXX";
  // mkostemp puts the real name into tmpl, which the unlink needs; the descriptor keeps the file
  // usable without a name.
  fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd_ < 0) return pellix::Failf("make a spill file in {}: {}", dir, std::strerror(errno));
  ::unlink(tmpl.c_str());
  return pellix::Ok();
}

pellix::Status RecordQueue::spill(const FileActivity& record) {
  PX_TRY(open());
  const std::string bytes = EncodeRecord(record);
  // Bytes already read back still count, as write_off_ returns to zero only when the file empties.
  // With a limit of 300, a second 165-byte record would end at 330 and is refused.
  if (write_off_ + bytes.size() > opts_.spill_limit) {
    return pellix::Failf("the spill file holds {} bytes, its limit", write_off_);
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(write_off_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return pellix::Failf("write the spill file: {}", std::strerror(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  // Moved only after the whole record is written, so the remains of a failed write lie past the
  // end and the next record overwrites them.
  write_off_ += bytes.size();
  ++spilled_;
  ++spilled_ever_;
  return pellix::Ok();
}

pellix::Status RecordQueue::readBack() {
  constexpr std::size_t kBlock = 64 * 1024;
  std::string buf;
  std::size_t taken = 0;
  while (taken < opts_.read_back && spilled_ > 0) {
    // One read for as many whole records as a block holds (a longer record is read whole).
    const std::uint64_t left = write_off_ - read_off_;
    buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock)));
    PX_TRY(readAt(read_off_, buf));
    std::size_t pos = 0;
    while (taken < opts_.read_back && spilled_ > 0 && buf.size() - pos >= kLengthBytes) {
      std::uint32_t n = 0;
      for (std::size_t i = 0; i < kLengthBytes; ++i) {
        n |= static_cast<std::uint32_t>(static_cast<unsigned char>(buf[pos + i])) << (8 * i);
      }
      // Checked before the length is used to size a buffer or move an offset.
      if (read_off_ + kLengthBytes + n > write_off_) return pellix::Failf("the spill file is cut at {}", read_off_);
      std::string_view body;
      std::string whole;
      if (buf.size() - pos - kLengthBytes >= n) {
        body = std::string_view(buf).substr(pos + kLengthBytes, n);
      } else if (pos == 0) {
        // A record longer than the block, say 200 KiB, can never fit in buf, so its body is read
        // separately.
        whole.resize(n);
        PX_TRY(readAt(read_off_ + kLengthBytes, whole));
        body = whole;
      } else {
        break;  // the next block starts with it
      }
      auto record = DecodeRecord(body);
      if (!record) return pellix::Failf("the spill file holds no record at {}", read_off_);
      pos += kLengthBytes + n;
      read_off_ += kLengthBytes + n;
      --spilled_;
      ++taken;
      memory_.push_back(std::move(*record));
      // pos is now past the end of buf, and the loop's buf.size() - pos would wrap around to a
      // huge number.
      if (!whole.empty()) break;
    }
  }
  if (spilled_ == 0) {
    // Emptied: the file starts again from its beginning.
    read_off_ = write_off_ = 0;
    (void)::ftruncate(fd_, 0);
  }
  return pellix::Ok();
}

// Fills buf to the size the caller gave it; reaching the end of the file first is an error, not a
// short result.
pellix::Status RecordQueue::readAt(std::uint64_t off, std::string& buf) const {
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t k = ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(off + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return pellix::Failf("read the spill file at {}: {}", off + got, std::strerror(k < 0 ? errno : EIO));
    got += static_cast<std::size_t>(k);
  }
  return pellix::Ok();
}

}  // namespace tavix::fileactivity
