// Downloading one file of a cloud snapshot straight to an HTTP client: the whole file
// streamed from the store and checked against its content hash, or the byte ranges a
// "Range" header asks for, read through a seekable reader that opens a ranged cloud
// download at the position reached and keeps it while reads stay adjacent.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "internal/xqsbackup/browse.h"
#include "pellix/http/servecontent.h"
#include "pellix/strconv/strconv.h"

namespace tavix::xqsbackup {

namespace {

const pellix::Sentinel kErrPipeClosed{"xqsbackup: range reader closed"};

// A one-chunk hand-over between the download task and the reader: the writer waits until
// the reader took the previous chunk, so nothing beyond a copy buffer is held.
class ChunkPipe {
 public:
  pellix::Status Write(std::string_view data) {
    std::unique_lock lock(mu_);
    while (!data.empty()) {
      cv_.wait(lock, [&] { return pending_.empty() || reader_closed_; });
      if (reader_closed_) return pellix::Fail(kErrPipeClosed);
      pending_.assign(data);
      data = {};
      cv_.notify_all();
    }
    return pellix::Ok();
  }
  void CloseWriter(pellix::Status result) {
    std::lock_guard lock(mu_);
    writer_closed_ = true;
    if (!result) err_ = result.error();
    cv_.notify_all();
  }
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pending_.empty() || writer_closed_ || reader_closed_; });
    if (reader_closed_) return pellix::Fail(kErrPipeClosed);
    if (pending_.empty()) {
      if (err_) return pellix::Fail(*err_);
      return std::size_t{0};
    }
    const std::size_t n = std::min(buf.size(), pending_.size() - taken_);
    std::memcpy(buf.data(), pending_.data() + taken_, n);
    taken_ += n;
    if (taken_ == pending_.size()) {
      pending_.clear();
      taken_ = 0;
      cv_.notify_all();
    }
    return n;
  }
  void CloseReader() {
    std::lock_guard lock(mu_);
    reader_closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::size_t taken_ = 0;
  bool writer_closed_ = false;
  bool reader_closed_ = false;
  std::optional<pellix::Error> err_;
};

// The reading end of a ranged download running on its own thread; closing it cancels the
// download and waits for the thread.
class CancelCloser {
 public:
  CancelCloser(BrowseService& svc, const pellix::Context& parent, std::string key, std::int64_t offset,
               std::int64_t length) {
    auto [ctx, cancel] = pellix::WithCancel(parent);
    cancel_ = cancel;
    task_ = std::thread([this, &svc, ctx = std::move(ctx), key = std::move(key), offset, length] {
      auto st = svc.DownloadResumable(ctx, key, offset, length, [this](std::string_view b) { return pipe_.Write(b); });
      pipe_.CloseWriter(std::move(st));
    });
  }
  CancelCloser(const CancelCloser&) = delete;
  CancelCloser& operator=(const CancelCloser&) = delete;
  ~CancelCloser() { Close(); }

  pellix::Result<std::size_t> Read(std::span<std::byte> buf) { return pipe_.Read(buf); }
  void Close() {
    if (!task_.joinable()) return;
    cancel_();
    pipe_.CloseReader();
    task_.join();
  }

 private:
  ChunkPipe pipe_;
  pellix::CancelFunc cancel_;
  std::thread task_;
};

// Reads an object of known size at any position, opening a ranged download from the
// position on at the first read after a move.
class CloudRangeSeeker {
 public:
  CloudRangeSeeker(BrowseService& svc, const pellix::Context& ctx, std::string key, std::int64_t size)
      : svc_(svc), ctx_(ctx), key_(std::move(key)), size_(size) {}

  pellix::Result<std::size_t> Read(std::span<std::byte> buf) {
    if (pos_ >= size_) return std::size_t{0};
    if (!reader_) reader_ = std::make_unique<CancelCloser>(svc_, ctx_, key_, pos_, size_ - pos_);
    auto n = reader_->Read(buf);
    if (n) pos_ += static_cast<std::int64_t>(*n);
    return n;
  }
  pellix::Result<std::int64_t> Seek(std::int64_t offset, int whence) {
    std::int64_t target = 0;
    switch (whence) {
      case 0: target = offset; break;
      case 1: target = pos_ + offset; break;
      case 2: target = size_ + offset; break;
      default: return pellix::Failf("xqsbackup: invalid whence {}", whence);
    }
    if (target < 0) return pellix::Failf("xqsbackup: seek to negative offset {}", target);
    if (target == pos_) return pos_;
    Close();
    pos_ = target;
    return pos_;
  }
  void Close() { reader_.reset(); }

 private:
  BrowseService& svc_;
  pellix::Context ctx_;
  std::string key_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
  std::unique_ptr<CancelCloser> reader_;
};


// `length` bytes from `start` into the answer; a failing read ends the body early.
bool CopyRange(CloudRangeSeeker& seeker, pellix::http::ResponseWriter& w, std::uint64_t start, std::uint64_t length) {
  if (!seeker.Seek(static_cast<std::int64_t>(start), 0)) return false;
  std::array<std::byte, 64 * 1024> buf{};
  while (length > 0) {
    const std::size_t want = std::min<std::uint64_t>(buf.size(), length);
    auto n = seeker.Read(std::span<std::byte>(buf.data(), want));
    if (!n || *n == 0) return false;
    if (!w.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *n))) return false;
    length -= *n;
  }
  return true;
}

std::string ContentRange(const pellix::http::ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// Answers a ranged request over the seeker, the way the file responder does for open
// files, without a modification time or entity tag: If-Range never matches.
void ServeRanges(pellix::http::ResponseWriter& w, const pellix::http::Request& r, CloudRangeSeeker& seeker,
                 std::uint64_t size) {
  using pellix::http::RangeRequest;
  w.Header().Set("Accept-Ranges", "bytes");
  const bool head = r.method == "HEAD";
  RangeRequest rr;
  if (!r.headers.Has("If-Range")) rr = pellix::http::ParseRange(r.headers.Get("Range"), size);
  switch (rr.outcome) {
    case RangeRequest::Outcome::kUnsatisfiable:
      w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
      w.Header().Del("Content-Disposition");
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      (void)w.Write("invalid range: failed to overlap\n");
      return;
    case RangeRequest::Outcome::kWhole:
      w.Header().Set("Content-Length", std::to_string(size));
      w.WriteHeader(200);
      if (!head) CopyRange(seeker, w, 0, size);
      return;
    case RangeRequest::Outcome::kPartial:
      break;
  }
  if (rr.ranges.size() == 1) {
    const auto& one = rr.ranges.front();
    w.Header().Set("Content-Range", ContentRange(one, size));
    w.Header().Set("Content-Length", std::to_string(one.length));
    w.WriteHeader(206);
    if (!head) CopyRange(seeker, w, one.start, one.length);
    return;
  }
  std::array<unsigned char, 12> rnd{};
  RAND_bytes(rnd.data(), static_cast<int>(rnd.size()));
  std::string boundary;
  for (const auto b : rnd) boundary += fmt::format("{:02x}", b);
  const std::string part_type = w.Header().Get("Content-Type");
  std::vector<std::string> heads;
  std::uint64_t total = 0;
  for (const auto& one : rr.ranges) {
    heads.push_back(fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", boundary, part_type,
                                ContentRange(one, size)));
    total += heads.back().size() + one.length;
  }
  const std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  total += tail.size();
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.Header().Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (head) return;
  for (std::size_t i = 0; i < rr.ranges.size(); ++i) {
    if (!w.Write(heads[i])) return;
    if (!CopyRange(seeker, w, rr.ranges[i].start, rr.ranges[i].length)) return;
  }
  (void)w.Write(tail);
}

}  // namespace

std::string AttachmentDisposition(std::string_view s) {
  static constexpr std::string_view kKeep = "-_.~:@&=+$";
  std::string out = "attachment; filename*=utf-8''";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 && c < 0x80) {
      out += ch;
    } else if (kKeep.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

pellix::Status BrowseService::ServeFileContent(const pellix::Context& ctx, const ItemID& id,
                                               pellix::http::ResponseWriter& w, const pellix::http::Request& r,
                                               const Uuid& task_id, const Uuid& snapshot_id) {
  PX_ASSIGN_OR_RETURN(const DecodedItemID item, DecodeItemID(id));
  PX_ASSIGN_OR_RETURN(const SnapshotPtr snap, GetSnapshot(ctx, task_id, snapshot_id));
  PX_ASSIGN_OR_RETURN(const WalkResult walk, WalkPath(ctx, *snap, item.path, task_id, item.drive_id));
  std::optional<TreeNode> node;
  std::string path = item.path;
  if (walk.node != nullptr) node = *walk.node;
  if (node && node->type == kNodeTypeSymlink) {
    PX_ASSIGN_OR_RETURN(ResolvedLeaf leaf,
                        ResolveSymlinkLeaf(ctx, *snap, item.path, walk.node, task_id, item.drive_id));
    node = std::move(leaf.node);
    path = std::move(leaf.path);
  }
  if (!node || node->type != kNodeTypeFile) {
    return pellix::Fail(
        pellix::Error(kErrNotRegularFile, fmt::format("{}: {}", kErrNotRegularFile.text(), pellix::strconv::Quote(path))));
  }
  auto sha = DecodeShaRef(node->content);
  if (!sha) {
    return pellix::Fail(pellix::Wrapf(sha.error(), "decode content sha for {}", pellix::strconv::Quote(path)));
  }
  PX_ASSIGN_OR_RETURN(const std::string key, BlobKey(*sha, task_id));
  auto stat = cloud_->StatObject(ctx, key);
  if (!stat) return pellix::Fail(pellix::Wrapf(stat.error(), "stat {}", key));
  if (!stat->found) {
    return pellix::Fail(pellix::Error(kErrItemNotFound, fmt::format("{}: {}", kErrItemNotFound.text(), key)));
  }
  // A tree whose recorded size differs from the object cannot be answered truthfully:
  // the declared length or the ranges would not match the bytes.
  if (node->size < 0 || stat->info.size != node->size) {
    return pellix::Fail(pellix::Error(
        kErrBlobIntegrity, fmt::format("{}: {} holds {} bytes, the tree records {}", kErrBlobIntegrity.text(), key,
                                       stat->info.size, node->size)));
  }
  w.Header().Set("Content-Disposition", AttachmentDisposition(node->name));
  w.Header().Set("Content-Type", "application/octet-stream");
  if (!r.headers.Get("Range").empty()) {
    CloudRangeSeeker seeker(*this, ctx, key, node->size);
    ServeRanges(w, r, seeker, static_cast<std::uint64_t>(node->size));
    seeker.Close();
    return pellix::Ok();
  }
  return ServeFull(ctx, w, key, node->size, *sha);
}

pellix::Status BrowseService::ServeFull(const pellix::Context& ctx, pellix::http::ResponseWriter& w,
                                        const std::string& key, std::int64_t size, std::string_view sha_hex) {
  w.Header().Set("Content-Length", std::to_string(size));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  // The latest block is held back until the digest of the whole is known: a file whose
  // bytes fail their hash never reaches the client whole (the caller cuts the connection).
  std::string held;
  auto st = DownloadResumable(ctx, key, 0, size, [&](std::string_view b) -> pellix::Status {
    EVP_DigestUpdate(md.get(), b.data(), b.size());
    if (!held.empty()) PX_TRY(w.Write(held));
    held.assign(b);
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(pellix::Wrapf(st.error(), "download {}", key));
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  const std::string actual = ShaHex(digest);
  if (pellix::strconv::ToLower(sha_hex) != actual) {
    logger_->Error("file content integrity failure: key={} expected={} actual={}", key, sha_hex, actual);
    return pellix::Fail(pellix::Error(kErrBlobIntegrity, fmt::format("{}: {} expected={} actual={}",
                                                                       kErrBlobIntegrity.text(), key, sha_hex, actual)));
  }
  if (!held.empty()) PX_TRY(w.Write(held));
  if (size == 0) w.WriteHeader(200);
  return pellix::Ok();
}

}  // namespace tavix::xqsbackup
