// Downloading one file of a cloud snapshot straight to an HTTP client: the whole file, or
// the byte ranges a "Range" header asks for, streamed from the store and checked against
// the content hash, with the last bytes held back until the hash has passed.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "internal/xqsbackup/browse.h"
#include "pellix/http/servecontent.h"
#include "pellix/strconv/strconv.h"

namespace tavix::xqsbackup {

namespace {

std::string ContentRange(const pellix::http::ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// What a ranged answer writes, the latest piece of range data and everything after it
// held back until the whole object has passed its hash: bytes that fail it never make a
// whole range. The status line goes out with the first bytes released, so an answer
// that released nothing can still become an error.
class HeldWriter {
 public:
  HeldWriter(pellix::http::ResponseWriter& w, int status) : w_(w), status_(status) {}

  // Range data: what was held goes out, this is held.
  pellix::Status Data(std::string_view b) {
    PX_TRY(Flush());
    held_.assign(b);
    return pellix::Ok();
  }
  // Framing (part headers, the closing boundary): held with the data before it.
  void Frame(std::string_view b) { held_.append(b); }
  // Everything held goes out: the object passed its hash.
  pellix::Status Release() {
    PX_TRY(Flush());
    if (!w_.HeaderWritten()) w_.WriteHeader(status_);
    return pellix::Ok();
  }

 private:
  pellix::Status Flush() {
    if (held_.empty()) return pellix::Ok();
    if (!w_.HeaderWritten()) w_.WriteHeader(status_);
    auto st = w_.Write(held_);
    held_.clear();
    return st;
  }

  pellix::http::ResponseWriter& w_;
  const int status_;
  std::string held_;
};

}  // namespace

pellix::Status BrowseService::ServeRanges(const pellix::Context& ctx, pellix::http::ResponseWriter& w,
                                          const pellix::http::Request& r, const std::string& key, std::int64_t size,
                                          std::string_view sha_hex) {
  using pellix::http::RangeRequest;
  const auto total_size = static_cast<std::uint64_t>(size);
  w.Header().Set("Accept-Ranges", "bytes");
  RangeRequest rr;
  if (!r.headers.Has("If-Range")) rr = pellix::http::ParseRange(r.headers.Get("Range"), total_size);
  switch (rr.outcome) {
    case RangeRequest::Outcome::kUnsatisfiable:
      w.Header().Set("Content-Range", fmt::format("bytes */{}", total_size));
      w.Header().Del("Content-Disposition");
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      (void)w.Write("invalid range: failed to overlap\n");
      return pellix::Ok();
    case RangeRequest::Outcome::kWhole:
      if (r.method == "HEAD") {
        w.Header().Set("Content-Length", std::to_string(total_size));
        w.WriteHeader(200);
        return pellix::Ok();
      }
      return ServeFull(ctx, w, key, size, sha_hex);
    case RangeRequest::Outcome::kPartial:
      break;
  }
  // The content hash covers the whole object and nothing smaller, so a range is read in
  // the one pass from the start that checks it. Ranges are sent in the order asked; one
  // that goes back behind another is answered with the whole file, as a server may.
  for (std::size_t i = 1; i < rr.ranges.size(); ++i) {
    if (rr.ranges[i].start < rr.ranges[i - 1].start + rr.ranges[i - 1].length) {
      if (r.method == "HEAD") {
        w.Header().Set("Content-Length", std::to_string(total_size));
        w.WriteHeader(200);
        return pellix::Ok();
      }
      return ServeFull(ctx, w, key, size, sha_hex);
    }
  }
  const bool multipart = rr.ranges.size() > 1;
  std::vector<std::string> heads;
  std::string tail;
  if (!multipart) {
    w.Header().Set("Content-Range", ContentRange(rr.ranges.front(), total_size));
    w.Header().Set("Content-Length", std::to_string(rr.ranges.front().length));
  } else {
    std::array<unsigned char, 12> rnd{};
    RAND_bytes(rnd.data(), static_cast<int>(rnd.size()));
    std::string boundary;
    for (const auto b : rnd) boundary += fmt::format("{:02x}", b);
    const std::string part_type = w.Header().Get("Content-Type");
    std::uint64_t total = 0;
    for (const auto& one : rr.ranges) {
      heads.push_back(fmt::format("\r\n--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n", boundary, part_type,
                                  ContentRange(one, total_size)));
      total += heads.back().size() + one.length;
    }
    tail = fmt::format("\r\n--{}--\r\n", boundary);
    total += tail.size();
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.Header().Set("Content-Length", std::to_string(total));
  }
  if (r.method == "HEAD") {
    w.WriteHeader(206);
    return pellix::Ok();
  }
  HeldWriter out(w, 206);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::uint64_t at = 0;     // the object's offset of the next byte downloaded
  std::size_t next = 0;     // the range being sent
  bool client_gone = false;
  auto st = DownloadResumable(ctx, key, 0, size, [&](std::string_view b) -> pellix::Status {
    EVP_DigestUpdate(md.get(), b.data(), b.size());
    const std::uint64_t from = at;
    at += b.size();
    while (next < rr.ranges.size()) {
      const auto& one = rr.ranges[next];
      const std::uint64_t lo = std::max(one.start, from), hi = std::min(one.start + one.length, at);
      if (lo >= at) break;  // this range begins in a later block
      if (lo == one.start && multipart) out.Frame(heads[next]);
      if (hi > lo) {
        if (auto sent = out.Data(b.substr(static_cast<std::size_t>(lo - from), static_cast<std::size_t>(hi - lo)));
            !sent) {
          client_gone = true;
          return sent;
        }
      }
      if (hi < one.start + one.length) break;  // the range goes on in the next block
      ++next;
    }
    return pellix::Ok();
  });
  // A client gone or a download broken ends the answer early: nothing more can be said.
  if (!st) {
    if (client_gone) return pellix::Ok();
    if (!w.HeaderWritten()) return pellix::Fail(pellix::Wrapf(st.error(), "download {}", key));
    logger_->Warn("ranged download of {} ended early: {}", key, st.error());
    return pellix::Ok();
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  const std::string actual = ShaHex(digest);
  if (pellix::strconv::ToLower(sha_hex) != actual) {
    logger_->Error("file content integrity failure: key={} expected={} actual={}", key, sha_hex, actual);
    if (!w.HeaderWritten()) {
      w.Header().Del("Content-Range");
      w.Header().Del("Content-Length");
      w.Header().Del("Accept-Ranges");
    }
    return pellix::Fail(pellix::Error(kErrBlobIntegrity, fmt::format("{}: {} expected={} actual={}",
                                                                       kErrBlobIntegrity.text(), key, sha_hex, actual)));
  }
  if (multipart) out.Frame(tail);
  (void)out.Release();  // a client gone at the end is the connection's
  return pellix::Ok();
}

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
  if (!r.headers.Get("Range").empty()) return ServeRanges(ctx, w, r, key, node->size, *sha);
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
