// The object-store operations: upload, download, stat, delete, copy and the listings.
#include <charconv>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "pkg/xqs/b2/client_state.h"

namespace tavix::xqs::b2 {

using pellix::Error;
using pellix::Result;
using pellix::Status;

namespace {

std::string Q(std::string_view s) { return fmt::format("\"{}\"", s); }

// The response body as the consumer sees it: store errors and broken streams become
// CloudStorageErrors (a broken stream is transient).
class MappedReader final : public Reader {
 public:
  // Borrows the inner reader, which has to outlive this object; in DownloadImpl both live on the
  // stack of one attempt.
  explicit MappedReader(Reader& inner) : inner_(inner) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    auto r = inner_.Read(buf);
    if (r) return r;
    // Cancellation and deadline errors pass unchanged, so that they are not taken for a broken
    // stream that is worth another attempt.
    if (pellix::Is(r.error(), pellix::kCanceled) || pellix::Is(r.error(), pellix::kDeadlineExceeded)) return r;
    // A store answer found in the chain keeps its own status. The check for a status or code skips
    // a detail that holds neither, which then counts as a stream failure below.
    if (const auto* a = pellix::DetailOf<S3Answer>(r.error()); a != nullptr && (a->status > 0 || !a->code.empty())) {
      return pellix::Fail(MakeCloudStorageError(a->status, a->message));
    }
    // Status 0 marks a failure that has no HTTP answer behind it.
    return pellix::Fail(MakeCloudStorageError(0, fmt::format("read stream: {}", r.error().message())));
  }

 private:
  Reader& inner_;
};

// Holds the reader to exactly the declared length: an answer that ends early or runs
// long is a broken stream, not a short object.
class LengthReader final : public Reader {
 public:
  LengthReader(Reader& inner, std::int64_t want) : inner_(inner), want_(want) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    // Inner read errors pass through before anything is counted; MappedReader, wrapped around this
    // reader, gives them their final form.
    PX_ASSIGN_OR_RETURN(std::size_t n, inner_.Read(buf));
    got_ += static_cast<std::int64_t>(n);
    // A negative want_ turns both checks off. The excess shows only after the read that crosses
    // the limit, and that read then fails as a whole: with 10 wanted and 8 counted, a read of 4
    // returns an error and no count.
    if (want_ >= 0 && got_ > want_) return pellix::Failf("answer longer than its {} bytes", want_);
    // A read of zero bytes is the end of the stream. With 10 wanted, reads of 6 and then 0 give
    // "answer ended after 6 of 10 bytes".
    if (n == 0 && want_ >= 0 && got_ < want_) return pellix::Failf("answer ended after {} of {} bytes", got_, want_);
    return n;
  }

 private:
  Reader& inner_;
  std::int64_t want_;
  std::int64_t got_ = 0;
};

// Gives -1 when the header is missing or cannot be converted, which the callers take as an unknown
// length.
std::int64_t ContentLength(const HttpResponse& r) {
  const std::string v = r.Header("content-length");
  if (v.empty()) return -1;
  try {
    return std::stoll(v);
  } catch (...) {
    return -1;
  }
}

// The first and last byte of a "bytes <first>-<last>/<total or *>" answer header.
std::optional<std::pair<std::int64_t, std::int64_t>> ParseContentRange(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  const auto slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  std::int64_t first = 0, last = 0;
  const auto num = [](std::string_view s, std::int64_t& out) {
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The number must fill the whole piece, so "9x" and an empty piece are both refused.
    return !s.empty() && ec == std::errc() && p == s.data() + s.size();
  };
  if (!num(v.substr(0, dash), first) || !num(v.substr(dash + 1, slash - dash - 1), last)) return std::nullopt;
  return std::pair{first, last};
}

// The number of body bytes an answer to a download must hold (-1: as many as it sends).
// A ranged request takes only a partial answer that starts at the asked offset and holds
// at most the asked length: a store that ignores the range and sends the whole object
// would otherwise hand the caller bytes from the wrong place.
Result<std::int64_t> ExpectedBodyLength(const HttpResponse& r, std::int64_t offset, std::int64_t length) {
  const int code = r.Status();
  const std::int64_t declared = ContentLength(r);
  // DownloadTo passes length 0 for the whole object, so there is no range to check and the
  // declared length is taken as it is, -1 included.
  if (length <= 0) return declared;
  const std::int64_t last = offset + length - 1;
  // A plain 200 is refused here although DownloadImpl lets it pass its status check, because for a
  // ranged request it would mean a body that starts at byte 0.
  if (code != 206) return pellix::Failf("range {}-{} answered with HTTP {}, not a partial answer", offset, last, code);
  const std::string header = r.Header("content-range");
  const auto range = ParseContentRange(header);
  // A shorter range is accepted, since an object may end inside it. Asking for 50 bytes from
  // offset 100 of a 120-byte object is answered with 100-119, so 20 bytes are expected; an answer
  // of 100-150 holds 51 and is refused.
  if (!range || range->first != offset || range->second < range->first || range->second - range->first + 1 > length) {
    return pellix::Failf("range {}-{} answered with Content-Range {}", offset, last, Q(header));
  }
  const std::int64_t n = range->second - range->first + 1;
  // When both headers are present they must agree, because the number returned here is what
  // LengthReader enforces.
  if (declared >= 0 && declared != n) {
    return pellix::Failf("range {}-{} answered with {} bytes for a Content-Range of {}", offset, last, declared, n);
  }
  return n;
}

// Keeps kErrListCap as the cause and adds the caller's prefix and the count that went over the
// cap.
pellix::Error ListCapError(std::string_view prefix, std::int64_t count) {
  return pellix::Wrap(pellix::Error(kErrListCap), fmt::format("prefix={} at {} entries", Q(prefix), count));
}

// The pages of one paged listing. A truncated page must name a position not asked for
// before: a peer that answers with the same or an earlier position would otherwise keep
// the listing, and what is done with its entries, going until the deadline. Entries
// count toward the row cap, and so does an empty page (as one entry), so that a peer
// answering empty truncated pages with ever new positions is stopped too.
class PageWalk {
 public:
  // One walk covers one pass through a listing. A retried pass needs a new object, or the
  // positions of the failed pass would count as asked for before.
  PageWalk(std::string_view prefix, std::int64_t cap) : prefix_(prefix), cap_(cap) {}

  // Counts one entry of the current page.
  Status Entry() {
    ++entries_;
    // The cap itself is allowed: with a cap of 1000 the entry that fails is number 1001, and the
    // error reports that number.
    if (++count_ > cap_) return pellix::Fail(ListCapError(prefix_, count_));
    return pellix::Ok();
  }

  // Ends the current page, which was truncated, and takes the position of the next one;
  // a position that does not advance is a listing error mapped with `label`.
  Status Next(const std::string& label, const std::string& marker, const std::string& second_marker = "") {
    // Entry is called for its count alone, so an empty page uses up one row and may itself reach
    // the cap.
    if (entries_ == 0) PX_TRY(Entry());
    entries_ = 0;
    // The zero byte keeps the two markers apart: "ab" with "c" and "a" with "bc" would otherwise
    // look like one position. Every position asked for is kept, so a loop over several pages is
    // caught as well as a direct repeat.
    if (marker.empty() || !asked_.insert(marker + '\0' + second_marker).second) {
      return pellix::Fail(
          MapErr(pellix::Errorf("list does not advance (next position {} was asked for before)", Q(marker)), label));
    }
    return pellix::Ok();
  }

 private:
  std::string prefix_;
  std::int64_t cap_;
  std::int64_t count_ = 0;
  std::int64_t entries_ = 0;
  std::set<std::string> asked_{std::string(1, '\0')};  // the first page is asked for without a position
};

}  // namespace

// ---- Upload ---------------------------------------------------------------------------------

void Client::State::AbortUploadsOf(const pellix::Context& ctx, const Target& t, const std::string& full_key) {
  // Starts from a background context, so the cleanup still runs when the upload failed because the
  // caller's context was cancelled or ran out of time. meta_timeout bounds all the requests made
  // here together.
  auto [c, cancel] = pellix::WithTimeout(pellix::Context::Background(), meta_timeout);
  (void)ctx;
  auto resp = S3(c, t, S3Call{.method = "GET", .query = {{"uploads", ""}, {"prefix", full_key}}});
  Status st = pellix::Ok();
  if (!resp) {
    st = pellix::Fail(std::move(resp).error());
  } else if ((*resp)->Status() != 200) {
    st = pellix::Fail(AnswerError(**resp));
  } else {
    auto body = (*resp)->ReadAll(16 << 20);
    auto page = body ? ParseUploadsPage(*body) : Result<UploadsPage>(pellix::Fail(body.error()));
    if (!page) {
      st = pellix::Fail(page.error());
    } else {
      for (const auto& [key, id] : page->uploads) {
        // The listing matches by prefix, so cleaning up "a/b" may also show "a/bc", whose upload
        // must be left alone.
        if (key != full_key) continue;
        auto del = S3(c, t, S3Call{.method = "DELETE", .key = key, .query = {{"uploadId", id}}});
        if (del && (*del)->Status() >= 300) st = pellix::Fail(AnswerError(**del));
        if (!del) st = pellix::Fail(std::move(del).error());
      }
    }
  }
  cancel();
  // Cleanup problems end in the log, so the caller reports the error that made the upload or copy
  // fail. A failed abort does not stop the loop, and the last failure is the one logged.
  if (!st) logger->Warn("b2: abort incomplete upload {}: {}", Q(full_key), st.error());
}

// Makes one complete attempt to store the object, as one PUT below the threshold and as a
// multipart upload from the threshold up. The caller must have put the reader at 0, because the
// single PUT does not seek. A failed multipart attempt returns at once and leaves its upload open
// for Upload to clear.
Status Client::State::PutOnce(const pellix::Context& ctx, const Target& t, const std::string& full_key,
                              ReadSeeker& content, std::int64_t size, const ObjectMetadata& meta,
                              const std::optional<std::string>& sse) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Metadata travels in headers named with this prefix. A multipart upload sends it only with the
  // start request, not with the parts.
  for (const auto& [k, v] : meta) headers.emplace_back("x-amz-meta-" + k, v);
  AddSSEHeaders(headers, sse, false);
  if (size < multipart_threshold) {
    auto h = headers;
    h.emplace_back("Content-Type", "application/octet-stream");
    PX_ASSIGN_OR_RETURN(auto resp, S3(ctx, t, S3Call{.method = "PUT", .key = full_key, .headers = h,
                                                      .body_reader = &content, .body_size = size}));
    if (resp->Status() != 200) return pellix::Fail(AnswerError(*resp));
    (void)resp->ReadAll(1 << 20);
    return pellix::Ok();
  }
  const std::int64_t part_size = PartSize(size, min_part_size);
  auto h = headers;
  h.emplace_back("Content-Type", "application/octet-stream");
  PX_ASSIGN_OR_RETURN(auto start, S3(ctx, t, S3Call{.method = "POST", .key = full_key, .query = {{"uploads", ""}}, .headers = h}));
  if (start->Status() != 200) return pellix::Fail(AnswerError(*start));
  PX_ASSIGN_OR_RETURN(std::string start_body, start->ReadAll(1 << 20));
  // The id ties the parts and the completion to this upload, so nothing can follow without it.
  const std::string upload_id = XMLText(start_body, "UploadId");
  if (upload_id.empty()) return pellix::Failf("multipart start without an upload id");
  std::string complete = "<CompleteMultipartUpload>";
  int part = 1;
  // Parts are numbered from 1 and the last one takes the rest. A size of 250 with parts of 100
  // gives offsets 0, 100 and 200 with lengths 100, 100 and 50.
  for (std::int64_t off = 0; off < size; off += part_size, ++part) {
    const std::int64_t n = std::min(part_size, size - off);
    // Each part sets its own start, so the offset does not depend on how far the previous request
    // read.
    PX_TRY(content.Seek(off, Whence::kStart));
    std::vector<std::pair<std::string, std::string>> ph;
    // The start request's encryption headers do not carry over to the parts, so each part request
    // sends them again.
    AddSSEHeaders(ph, sse, false);
    PX_ASSIGN_OR_RETURN(auto resp, S3(ctx, t, S3Call{.method = "PUT", .key = full_key,
                                                      .query = {{"partNumber", std::to_string(part)}, {"uploadId", upload_id}},
                                                      .headers = ph, .body_reader = &content, .body_size = n}));
    if (resp->Status() != 200) return pellix::Fail(AnswerError(*resp));
    // The completion has to name every part with the ETag the store gave it, so a part without one
    // ends the attempt.
    const std::string etag = resp->Header("etag");
    if (etag.empty()) return pellix::Failf("part {} answered without an ETag", part);
    complete += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", part, XMLEscape(etag));
  }
  complete += "</CompleteMultipartUpload>";
  PX_ASSIGN_OR_RETURN(auto done, S3(ctx, t, S3Call{.method = "POST", .key = full_key, .query = {{"uploadId", upload_id}},
                                                    .headers = {{"Content-Type", "application/xml"}}, .body = complete}));
  if (done->Status() != 200) return pellix::Fail(AnswerError(*done));
  PX_ASSIGN_OR_RETURN(std::string done_body, done->ReadAll(1 << 20));
  // The store may answer 200 and still report a failure in the body.
  if (done_body.find("<Error>") != std::string::npos) {
    // The HTTP status was 200, so the error is given 500 to have it treated as a server failure
    // and not as a success.
    S3Answer a{500, XMLText(done_body, "Code"), XMLText(done_body, "Message")};
    return pellix::Fail(pellix::WithDetail(pellix::Error(fmt::format("{}: {}", a.code, a.message)), a));
  }
  return pellix::Ok();
}

// Credential refresh wraps the retries: one run of the outer lambda fixes key, metadata and
// target, and the attempts inside it share them. After a refresh the outer lambda runs again and
// picks up the new values.
Status Client::Upload(const pellix::Context& ctx, std::string_view key, ReadSeeker& content, const ObjectMetadata& metadata) {
  const std::string label = fmt::format("upload {}", Q(key));
  // Seeking to the end yields the size and leaves the reader there, which is one reason why each
  // attempt has to seek back first.
  auto size = content.Seek(0, Whence::kEnd);
  if (!size) return pellix::Fail(pellix::Wrap(std::move(size).error(), fmt::format("b2: upload {}: size probe", Q(key))));
  const std::int64_t total = *size;
  std::shared_ptr<Target> last_target;
  auto st = s_->WithCredRefresh(ctx, label, [&]() -> Status {
    auto sse = s_->CurrentSSE();
    auto required = s_->CurrentUploadMeta();
    ObjectMetadata meta = metadata;
    // Required metadata is written last, so it replaces a caller's entry of the same name.
    for (const auto& [k, v] : required) meta[k] = v;
    auto t = s_->target.load();
    // Remembered outside the lambda so that the cleanup goes to the bucket and prefix this run
    // used, even if the client's target has changed since.
    last_target = t;
    return s_->Retry(ctx, label, [&]() -> Status {
      // A failed attempt may have read any part of the content; without this the next one would
      // send only the remainder.
      if (auto sk = content.Seek(0, Whence::kStart); !sk) {
        return pellix::Fail(pellix::Wrap(std::move(sk).error(), fmt::format("b2: upload {}: seek", Q(key))));
      }
      auto r = s_->PutOnce(ctx, *t, t->key_prefix + std::string(key), content, total, meta, sse);
      if (!r) return pellix::Fail(MapErr(std::move(r).error(), fmt::format("b2: upload {}", Q(key))));
      return r;
    });
  });
  // Runs once, after the retries and the refresh have given up. Smaller uploads never opened a
  // multipart upload, so they have nothing to clear.
  if (!st && total >= s_->multipart_threshold && last_target) {
    s_->AbortUploadsOf(ctx, *last_target, last_target->key_prefix + std::string(key));
  }
  return st;
}

// ---- Download -------------------------------------------------------------------------------

namespace {

// Shared by whole and ranged downloads; length 0 means no range. Each attempt is a new request
// from the same offset and calls the consumer again with a new reader, so the consumer has to
// discard what it took from a failed attempt. Four attempts are made per run, and a run repeated
// after a credential refresh starts counting afresh.
Status DownloadImpl(Client::State& s, const pellix::Context& ctx, std::string_view key, std::int64_t offset,
                    std::int64_t length, const DownloadConsumer& consumer, const std::string& label) {
  return s.WithCredRefresh(ctx, label, [&]() -> Status {
    std::optional<std::string> sse = s.CurrentSSE();
    // Allows one key lookup per run. If the resolved key is refused too, the 403 is returned and
    // not looked up again.
    bool resolved = false;
    for (int attempt = 1;; ++attempt) {
      auto t = s.target.load();
      std::vector<std::pair<std::string, std::string>> h;
      AddSSEHeaders(h, sse, false);
      // Range ends are inclusive, hence the minus one: offset 100 and length 50 ask for
      // bytes=100-149.
      if (length > 0) h.emplace_back("Range", fmt::format("bytes={}-{}", offset, offset + length - 1));
      Status st = [&]() -> Status {
        auto resp = s.S3(ctx, *t, S3Call{.method = "GET", .key = t->key_prefix + std::string(key), .headers = h});
        if (!resp) return pellix::Fail(MapErr(std::move(resp).error(), fmt::format("b2: download {}", Q(key))));
        const int code = (*resp)->Status();
        if (code != 200 && code != 206) {
          return pellix::Fail(MapErr(Client::State::AnswerError(**resp), fmt::format("b2: download {}", Q(key))));
        }
        // Checked before the consumer sees a byte, so a wrong range cannot leave misplaced data
        // with it.
        auto want = ExpectedBodyLength(**resp, offset, length);
        if (!want) return pellix::Fail(MapErr(std::move(want).error(), fmt::format("b2: download {}", Q(key))));
        // The order of the wrappers matters. Length failures are plain errors, and MappedReader
        // outside turns them into store errors with status 0; the other way round they would reach
        // the loop as errors it does not retry.
        LengthReader exact((*resp)->Body(), *want);
        MappedReader mapped(exact);
        auto r = consumer(mapped);
        (*resp)->Close();
        return r;
      }();
      if (st) return st;
      // Once the caller's context has ended, its own error is returned in place of whatever the
      // broken request reported.
      if (ctx.Done()) return pellix::Fail(ctx.Err());
      const auto* cs = AsCloudStorageError(st.error());
      // A 403 while a key was sent may mean that the object was stored under another key. The
      // lookup needs a resolver and a current key, and is skipped on the last attempt, since no
      // request could follow it.
      if (!resolved && s.sse_key_resolver && sse && cs != nullptr && cs->status_code == 403 && attempt < 4) {
        resolved = true;
        auto key_bytes = s.ResolveSSEForObject(ctx, key);
        if (!key_bytes) {
          return pellix::Fail(pellix::Wrap(std::move(key_bytes).error(), fmt::format("b2: download {}: resolve sse", Q(key))));
        }
        if (*key_bytes) {
          s.logger->Info("b2: download {}: SSE-C mismatch, retrying with resolved key", Q(key));
          // Replaces the key for this run only and retries at once without a delay, though the
          // attempt still counts toward the four. An empty result falls through to the ordinary
          // handling of the 403.
          sse = *key_bytes;
          continue;
        }
      }
      // A null cs means that the error did not come from the store, for instance one the consumer
      // returned itself, and such errors are not repeated.
      if (attempt >= 4 || cs == nullptr || !cs->IsTransient()) return st;
      const auto delay = s.Backoff(attempt);
      s.logger->Warn("b2: download {} transient error (attempt {}, retry in {}ms): {}", Q(key), attempt, delay.count(),
                     st.error());
      PX_TRY(s.Wait(ctx, delay));
    }
  });
}

}  // namespace

Status Client::DownloadTo(const pellix::Context& ctx, std::string_view key, const DownloadConsumer& consumer) {
  return DownloadImpl(*s_, ctx, key, 0, 0, consumer, fmt::format("download {}", Q(key)));
}

Status Client::DownloadRangeTo(const pellix::Context& ctx, std::string_view key, std::int64_t offset, std::int64_t length,
                               const DownloadConsumer& consumer) {
  // A length of 0 has to be refused here, because DownloadImpl would take it as a request for the
  // whole object.
  if (offset < 0 || length <= 0) {
    return pellix::Failf("b2: download range {}: invalid range offset={} length={}", Q(key), offset, length);
  }
  return DownloadImpl(*s_, ctx, key, offset, length, consumer, fmt::format("download range {}", Q(key)));
}

// ---- Stat -----------------------------------------------------------------------------------

Result<CloudStorage::StatResult> Client::State::StatSeries(const pellix::Context& ctx, std::string_view key,
                                                           const std::optional<std::string>& key_sse) {
  StatResult out;
  const std::string label = fmt::format("stat {}", Q(key));
  auto st = Retry(ctx, label, [&]() -> Status {
    auto t = target.load();
    std::vector<std::pair<std::string, std::string>> h;
    AddSSEHeaders(h, key_sse, false);
    auto resp = S3(ctx, *t, S3Call{.method = "HEAD", .key = t->key_prefix + std::string(key), .headers = h});
    if (!resp) return pellix::Fail(MapErr(std::move(resp).error(), fmt::format("b2: stat {}", Q(key))));
    if ((*resp)->Status() != 200) {
      Error err = AnswerError(**resp);
      const auto* a = pellix::DetailOf<S3Answer>(err);
      // AnswerError has to attach an S3Answer, since the code is read from it. A missing key and a
      // name hidden by a prefix both count as not found.
      if (a->code == "NoSuchKey" || IsB2PrefixHiddenError(err)) {
        out = StatResult{};
        return pellix::Ok();
      }
      return pellix::Fail(MapErr(std::move(err), fmt::format("b2: stat {}", Q(key))));
    }
    out.found = true;
    out.info.key = std::string(key);
    // An answer without a usable length gives -1, which is raised to 0 so that callers do not see
    // a negative size.
    out.info.size = std::max<std::int64_t>(0, ContentLength(**resp));
    for (const auto& [name, value] : (*resp)->Headers()) {
      // The prefix is 11 characters long, so "x-amz-meta-encrypted-key-id" is stored as
      // "encrypted-key-id". The comparison is case-sensitive and relies on lower-case header
      // names.
      if (name.starts_with("x-amz-meta-")) out.info.file_info[name.substr(11)] = value;
    }
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(std::move(st).error());
  return out;
}

// One deadline covers the first lookup, the key resolution and the second lookup together.
Result<CloudStorage::StatResult> Client::StatObject(const pellix::Context& caller, std::string_view key) {
  auto [ctx, cancel] = WithDefaultDeadline(caller, s_->meta_timeout);
  StatResult out;
  auto st = s_->WithCredRefresh(ctx, fmt::format("stat {}", Q(key)), [&]() -> Status {
    PX_ASSIGN_OR_RETURN(out, s_->StatSeries(ctx, key, s_->CurrentSSE()));
    return pellix::Ok();
  });
  // Not found is accepted at once when no key was in use or no resolver is set. Otherwise the
  // object may exist under another key, so the key named in its metadata gets one try.
  if (st && !out.found && s_->CurrentSSE() && s_->sse_key_resolver) {
    auto resolved = s_->ResolveSSEForObject(ctx, key);
    if (!resolved) {
      // A failed key lookup is reported as an error, because at that point it is not known whether
      // the object exists.
      st = pellix::Fail(pellix::Wrap(std::move(resolved).error(), fmt::format("b2: stat {}: resolve sse", Q(key))));
    } else if (*resolved) {
      auto second = s_->StatSeries(ctx, key, *resolved);
      if (!second) st = pellix::Fail(std::move(second).error());
      else out = *second;
    }
  }
  if (cancel) (*cancel)();
  if (!st) return pellix::Fail(std::move(st).error());
  return out;
}

// Gets the metadata from the native listing, whose request carries no encryption headers, and
// passes it to the resolver. An object that is not listed, a missing resolver and metadata without
// a key all give an empty optional and no error.
Result<std::optional<std::string>> Client::State::ResolveSSEForObject(const pellix::Context& ctx, std::string_view key) {
  std::optional<std::map<std::string, std::string>> info;
  std::optional<std::string> resume;
  auto st = NativeList(ctx, key, resume, [&](const ObjectInfo& o) -> Status {
    // The key serves as a listing prefix here, so longer names can come back as well and only the
    // exact one counts.
    if (o.key == key) {
      info = o.file_info;
      // A failing callback is the way to end a listing early; the check after the call takes this
      // particular error as success.
      return pellix::Fail(kStopListing);
    }
    return pellix::Ok();
  });
  if (!st && !pellix::Is(st.error(), kStopListing)) return pellix::Fail(pellix::Wrap(std::move(st).error(), "list metadata"));
  if (!info || !sse_key_resolver) return std::optional<std::string>();
  PX_ASSIGN_OR_RETURN(auto k, sse_key_resolver(ctx, *info));
  if (!k) return std::optional<std::string>();
  // SSE-C uses AES-256, so any other length is caught here with a clear message before a request
  // is sent.
  if (k->size() != 32) return pellix::Failf("resolved SSE-C key must be 32 bytes, got {}", k->size());
  return k;
}

// ---- Delete ---------------------------------------------------------------------------------

namespace {

// One page of versions under the full prefix.
Result<VersionsPage> ListVersions(Client::State& s, const pellix::Context& ctx, const Target& t,
                                  const std::string& full_prefix, const std::string& key_marker,
                                  const std::string& version_marker) {
  S3Call call{.method = "GET", .query = {{"versions", ""}, {"prefix", full_prefix}}};
  // Both markers are empty for the first page, and an empty marker is left out of the query.
  if (!key_marker.empty()) call.query.emplace_back("key-marker", key_marker);
  if (!version_marker.empty()) call.query.emplace_back("version-id-marker", version_marker);
  PX_ASSIGN_OR_RETURN(auto resp, s.S3(ctx, t, std::move(call)));
  if (resp->Status() != 200) return pellix::Fail(Client::State::AnswerError(*resp));
  // The page is read into memory as a whole, with 16 MiB as the limit passed to ReadAll.
  PX_ASSIGN_OR_RETURN(std::string body, resp->ReadAll(16 << 20));
  return ParseVersionsPage(body);
}

}  // namespace

namespace {

// Runs `fn` on every page of versions under the full prefix; fn returns false to stop.
// `prefix` is the caller's, for the row cap's error.
Status EachVersionsPage(Client::State& s, const pellix::Context& ctx, const Target& t, const std::string& full,
                        std::string_view prefix, const std::string& list_label,
                        const std::function<Result<bool>(const VersionsPage&)>& fn) {
  PageWalk walk(prefix, s.max_list_rows);
  // The markers start empty on each call, so a retried delete lists from the beginning; versions
  // it already removed no longer take part.
  std::string km, vm;
  for (;;) {
    auto page = ListVersions(s, ctx, t, full, km, vm);
    if (!page) return pellix::Fail(MapErr(std::move(page).error(), list_label));
    // The whole page is counted before fn sees it, so nothing is deleted from a page that goes
    // over the cap.
    for (std::size_t i = 0; i < page->versions.size(); ++i) PX_TRY(walk.Entry());
    PX_ASSIGN_OR_RETURN(bool more, fn(*page));
    // Stopping early and reaching the last page both end in success; fn reports failure through
    // its own error.
    if (!more || !page->truncated) return pellix::Ok();
    km = page->next_key_marker;
    vm = page->next_version_id_marker;
    PX_TRY(walk.Next(list_label, km, vm));
  }
}

}  // namespace

// Deletes each stored version by its id, so no version or delete marker of the name is left
// behind. Deleting a name that has no versions succeeds.
Status Client::DeleteObject(const pellix::Context& caller, std::string_view key) {
  auto [ctx, cancel] = WithDefaultDeadline(caller, s_->meta_timeout);
  const std::string label = fmt::format("delete {}", Q(key));
  auto st = s_->WithCredRefresh(ctx, label, [&]() -> Status {
    return s_->Retry(ctx, label, [&]() -> Status {
      auto t = s_->target.load();
      const std::string full = t->key_prefix + std::string(key);
      return EachVersionsPage(*s_, ctx, *t, full, key, fmt::format("b2: list versions for delete {}", Q(key)),
                              [&](const VersionsPage& page) -> Result<bool> {
        for (const auto& v : page.versions) {
          // Names come back in sorted order, and a name sorts before longer ones that begin with
          // it. For "a" the order is "a", "a/b", "ab", so the first different name ends the work.
          if (v.key != full) return false;  // versions of the exact name come first
          const std::string del_label = fmt::format("b2: delete {} version {}", Q(key), Q(v.version_id));
          auto del = s_->S3(ctx, *t, S3Call{.method = "DELETE", .key = full, .query = {{"versionId", v.version_id}}});
          if (!del) return pellix::Fail(MapErr(std::move(del).error(), del_label));
          if ((*del)->Status() >= 300) {
            Error err = Client::State::AnswerError(**del);
            // A version that is already gone counts as deleted, which lets a retry pass over work
            // that an earlier attempt finished.
            if (IsNotPresent(*pellix::DetailOf<S3Answer>(err))) continue;
            return pellix::Fail(MapErr(std::move(err), del_label));
          }
        }
        return true;
      });
    });
  });
  if (cancel) (*cancel)();
  return st;
}

// Each listing page becomes one bulk delete. An empty prefix covers everything under the target's
// key prefix. Versions removed before a failure stay removed, and the retry lists what is left.
Status Client::DeletePrefix(const pellix::Context& caller, std::string_view prefix) {
  auto [ctx, cancel] = WithDefaultDeadline(caller, s_->request_timeout);
  const std::string label = fmt::format("delete prefix {}", Q(prefix));
  auto st = s_->WithCredRefresh(ctx, label, [&]() -> Status {
    return s_->Retry(ctx, label, [&]() -> Status {
      auto t = s_->target.load();
      return EachVersionsPage(*s_, ctx, *t, t->key_prefix + std::string(prefix), prefix,
                              fmt::format("b2: list during delete prefix {}", Q(prefix)),
                              [&](const VersionsPage& page) -> Result<bool> {
        // Quiet mode leaves the successes out of the answer, so it lists only the entries that
        // failed.
        std::string body = "<Delete><Quiet>true</Quiet>";
        for (const auto& v : page.versions) {
          body += fmt::format("<Object><Key>{}</Key><VersionId>{}</VersionId></Object>", XMLEscape(v.key),
                              XMLEscape(v.version_id));
        }
        body += "</Delete>";
        // An empty page sends no request, but the walk continues, since more pages may follow it.
        if (page.versions.empty()) return true;
        const std::string del_label = fmt::format("b2: delete prefix {}", Q(prefix));
        // The checksum covers exactly the bytes sent, so the body must not change after this line.
        auto resp = s_->S3(ctx, *t, S3Call{.method = "POST", .query = {{"delete", ""}},
                                            .headers = {{"Content-Type", "application/xml"}, {"Content-MD5", Base64(MD5(body))}},
                                            .body = body});
        if (!resp) return pellix::Fail(MapErr(std::move(resp).error(), del_label));
        if ((*resp)->Status() != 200) return pellix::Fail(MapErr(Client::State::AnswerError(**resp), del_label));
        PX_ASSIGN_OR_RETURN(std::string answer, (*resp)->ReadAll(16 << 20));
        // The request can answer 200 while single entries failed, so the errors in the body decide
        // the outcome. The first one that matters ends the pass.
        for (auto e : XMLElements(answer, "Error")) {
          S3Answer a{500, XMLText(e, "Code"), XMLText(e, "Message")};
          // Entries in the body have no HTTP status, so 404 is filled in for the test whether the
          // version was simply gone.
          if (IsNotPresent(S3Answer{404, a.code, a.message})) continue;
          // A refusal is given 403 so that it maps as an access error; other entry errors keep
          // 500.
          if (a.code == "AccessDenied") a.status = 403;
          return pellix::Fail(MapErr(
              pellix::WithDetail(pellix::Error(fmt::format("{}: {}: {}", XMLText(e, "Key"), a.code, a.message)), a), del_label));
        }
        return true;
      });
    });
  });
  if (cancel) (*cancel)();
  return st;
}

// Aborts every unfinished upload under the prefix and returns how many were aborted. An error may
// come with a count above zero, because the uploads removed before it stay removed.
CloudStorage::RemovedUploads Client::RemoveIncompleteUploads(const pellix::Context& caller, std::string_view prefix) {
  auto [ctx, cancel] = WithDefaultDeadline(caller, s_->request_timeout);
  // Lives outside the lambda, so a run repeated after a credential refresh adds to the earlier
  // count.
  int count = 0;
  auto st = s_->WithCredRefresh(ctx, fmt::format("remove incomplete uploads {}", Q(prefix)), [&]() -> Status {
    auto t = s_->target.load();
    PageWalk walk(prefix, s_->max_list_rows);
    std::string km, um;
    for (;;) {
      S3Call call{.method = "GET", .query = {{"uploads", ""}, {"prefix", t->key_prefix + std::string(prefix)}}};
      if (!km.empty()) call.query.emplace_back("key-marker", km);
      if (!um.empty()) call.query.emplace_back("upload-id-marker", um);
      auto resp = s_->S3(ctx, *t, std::move(call));
      if (!resp) return pellix::Fail(MapErr(std::move(resp).error(), "b2: list incomplete uploads"));
      if ((*resp)->Status() != 200) return pellix::Fail(MapErr(Client::State::AnswerError(**resp), "b2: list incomplete uploads"));
      auto body = (*resp)->ReadAll(16 << 20);
      auto page = body ? ParseUploadsPage(*body) : Result<UploadsPage>(pellix::Fail(body.error()));
      if (!page) return pellix::Fail(MapErr(std::move(page).error(), "b2: list incomplete uploads"));
      for (const auto& [key, id] : page->uploads) {
        PX_TRY(walk.Entry());
        // The listing returns full names, so key is sent as it is; adding the key prefix again
        // would address another object.
        auto del = s_->S3(ctx, *t, S3Call{.method = "DELETE", .key = key, .query = {{"uploadId", id}}});
        Status one = pellix::Ok();
        if (!del) one = pellix::Fail(std::move(del).error());
        else if ((*del)->Status() >= 300) one = pellix::Fail(Client::State::AnswerError(**del));
        // One upload that cannot be aborted is logged and left out of the count, and the others
        // still get their turn. Only a failed listing ends the walk.
        if (!one) {
          s_->logger->Warn("b2: remove incomplete upload key={}: {}", key, one.error());
          continue;
        }
        ++count;
      }
      if (!page->truncated) return pellix::Ok();
      km = page->next_key_marker;
      um = page->next_upload_id_marker;
      PX_TRY(walk.Next("b2: list incomplete uploads", km, um));
    }
  });
  if (cancel) (*cancel)();
  if (!st) return {count, std::move(st).error()};
  if (count > 0) s_->logger->Info("b2: removed {} incomplete upload(s) under {}", count, Q(prefix));
  return {count, std::nullopt};
}

// ---- Copy -----------------------------------------------------------------------------------

Status Client::State::CopySeries(const pellix::Context& ctx, std::string_view src, std::string_view dst, std::int64_t size) {
  const std::string label = fmt::format("copy {} -> {}", Q(src), Q(dst));
  return Retry(ctx, label, [&]() -> Status {
    auto t = target.load();
    auto sse = CurrentSSE();
    const std::string full_src = t->key_prefix + std::string(src);
    const std::string full_dst = t->key_prefix + std::string(dst);
    // The copy source is a header value naming bucket and full key, so the key has to be encoded
    // while the bucket stays in front of it.
    const std::string source = "/" + t->bucket + "/" + URIEncode(full_src, true);
    auto mapped = [&](Error e) -> Status {
      // A source that does not exist is treated as nothing to copy, in line with CopyObject, which
      // also succeeds when its lookup finds no object.
      if (const auto* a = pellix::DetailOf<S3Answer>(e); a != nullptr && IsNotPresent(*a)) return pellix::Ok();
      return pellix::Fail(MapErr(std::move(e), fmt::format("b2: copy {} -> {}", Q(src), Q(dst))));
    };
    std::vector<std::pair<std::string, std::string>> h{{"x-amz-copy-source", source}};
    // Two sets of encryption headers are needed: the first for writing the destination, the second
    // for reading the source. The same key serves both.
    AddSSEHeaders(h, sse, false);
    AddSSEHeaders(h, sse, true);
    if (size <= kCopyPartSize) {
      auto resp = S3(ctx, *t, S3Call{.method = "PUT", .key = full_dst, .headers = h});
      if (!resp) return mapped(std::move(resp).error());
      if ((*resp)->Status() != 200) return mapped(AnswerError(**resp));
      auto body = (*resp)->ReadAll(1 << 20);
      // A copy can be answered with 200 and still carry an error in its body, so the status alone
      // does not prove success.
      if (body && body->find("<Error>") != std::string::npos) {
        S3Answer a{500, XMLText(*body, "Code"), XMLText(*body, "Message")};
        return mapped(pellix::WithDetail(pellix::Error(a.code + ": " + a.message), a));
      }
      return pellix::Ok();
    }
    // The start request only opens the destination, so it carries the destination's encryption
    // headers and no copy source.
    std::vector<std::pair<std::string, std::string>> sh;
    AddSSEHeaders(sh, sse, false);
    auto start = S3(ctx, *t, S3Call{.method = "POST", .key = full_dst, .query = {{"uploads", ""}}, .headers = sh});
    if (!start) return mapped(std::move(start).error());
    if ((*start)->Status() != 200) return mapped(AnswerError(**start));
    auto sb = (*start)->ReadAll(1 << 20);
    const std::string upload_id = sb ? XMLText(*sb, "UploadId") : "";
    if (upload_id.empty()) return mapped(pellix::Error("multipart copy start without an upload id"));
    std::string complete = "<CompleteMultipartUpload>";
    int part = 1;
    Status st = pellix::Ok();
    for (std::int64_t off = 0; off < size && st; off += kCopyPartSize, ++part) {
      auto ph = h;
      // Inclusive bounds, hence the minus one. With a part size of 100, a 250-byte source is
      // copied as 0-99, 100-199 and 200-249.
      ph.emplace_back("x-amz-copy-source-range", fmt::format("bytes={}-{}", off, std::min(size, off + kCopyPartSize) - 1));
      auto resp = S3(ctx, *t, S3Call{.method = "PUT", .key = full_dst,
                                     .query = {{"partNumber", std::to_string(part)}, {"uploadId", upload_id}}, .headers = ph});
      if (!resp) { st = mapped(std::move(resp).error()); break; }
      if ((*resp)->Status() != 200) { st = mapped(AnswerError(**resp)); break; }
      auto body = (*resp)->ReadAll(1 << 20);
      const std::string etag = body ? XMLText(*body, "ETag") : "";
      complete += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", part, XMLEscape(etag));
    }
    if (st) {
      complete += "</CompleteMultipartUpload>";
      auto done = S3(ctx, *t, S3Call{.method = "POST", .key = full_dst, .query = {{"uploadId", upload_id}}, .body = complete});
      if (!done) st = mapped(std::move(done).error());
      else if ((*done)->Status() != 200) st = mapped(AnswerError(**done));
    }
    // Runs inside the attempt, so a failed multipart copy is cleared before Retry starts another
    // one.
    if (!st) AbortUploadsOf(ctx, *t, full_dst);
    return st;
  });
}

// A size of zero or more is tried directly, which saves a lookup. If that fails, its error is
// dropped and the copy is repeated with the size the store reports. A negative size goes straight
// to the lookup.
Status Client::CopyObject(const pellix::Context& ctx, std::string_view src, std::string_view dst, std::int64_t size) {
  if (size >= 0) {
    if (auto st = s_->CopySeries(ctx, src, dst, size); st) return st;
  }
  PX_ASSIGN_OR_RETURN(auto stat, StatObject(ctx, src));
  if (!stat.found) return pellix::Ok();
  // The first try had no credential refresh around it; this one does, so its error is the one the
  // caller gets.
  return s_->WithCredRefresh(ctx, fmt::format("copy {} -> {}", Q(src), Q(dst)),
                             [&]() -> Status { return s_->CopySeries(ctx, src, dst, stat.info.size); });
}

// ---- Listings -------------------------------------------------------------------------------

Result<std::vector<std::string>> Client::ListCommonPrefixes(const pellix::Context& caller, std::string_view prefix,
                                                           std::string_view delimiter) {
  auto [ctx, cancel] = WithDefaultDeadline(caller, s_->meta_timeout);
  const std::string label = fmt::format("list common prefixes {}", Q(prefix));
  std::vector<std::string> out;
  auto st = s_->WithCredRefresh(ctx, label, [&]() -> Status {
    return s_->Retry(ctx, label, [&]() -> Status {
      // A failed attempt may already have added names, and this one starts again at the first
      // page. The set of seen names is new for each attempt for the same reason.
      out.clear();
      std::set<std::string> seen;
      auto t = s_->target.load();
      std::string token;
      PageWalk walk(prefix, s_->max_list_rows);
      for (;;) {
        S3Call call{.method = "GET", .query = {{"list-type", "2"}, {"prefix", t->key_prefix + std::string(prefix)},
                                               {"delimiter", std::string(delimiter)}}};
        if (!token.empty()) call.query.emplace_back("continuation-token", token);
        auto resp = s_->S3(ctx, *t, std::move(call));
        if (!resp) return pellix::Fail(MapErr(std::move(resp).error(), "b2: " + label));
        if ((*resp)->Status() != 200) return pellix::Fail(MapErr(Client::State::AnswerError(**resp), "b2: " + label));
        auto body = (*resp)->ReadAll(16 << 20);
        auto page = body ? ParseObjectsPage(*body) : Result<ObjectsPage>(pellix::Fail(body.error()));
        if (!page) return pellix::Fail(MapErr(std::move(page).error(), "b2: " + label));
        for (std::string name : page->names) {
          // Counted before the filters below, so plain objects that are left out of the result
          // still use up the row cap.
          PX_TRY(walk.Entry());
          // With key prefix "ns/", prefix "a/" and delimiter "/", the name "ns/a/x/" becomes
          // "a/x/", then "x/" and finally "x". Names that do not end in the delimiter are objects
          // and are skipped.
          if (name.starts_with(t->key_prefix)) name = name.substr(t->key_prefix.size());
          if (delimiter.empty() || !name.ends_with(delimiter)) continue;
          if (name.starts_with(prefix)) name = name.substr(prefix.size());
          name.resize(name.size() - delimiter.size());
          if (name.empty() || !seen.insert(name).second) continue;
          out.push_back(std::move(name));
        }
        if (!page->truncated) return pellix::Ok();
        token = page->next_token;
        PX_TRY(walk.Next("b2: " + label, token));
      }
    });
  });
  if (cancel) (*cancel)();
  if (!st) return pellix::Fail(std::move(st).error());
  return out;
}

Status Client::ListPrefixWithMetadata(const pellix::Context& ctx, std::string_view prefix, const ListCallback& callback) {
  // Lives outside the lambda so that a run repeated after a credential refresh continues near
  // where the last one stopped. The entry whose callback failed is listed again, so the callback
  // can see it twice.
  std::optional<std::string> resume;
  // No default deadline is set here: a long listing is bounded only by the caller's context and
  // the row cap.
  return s_->WithCredRefresh(ctx, fmt::format("list {}", Q(prefix)),
                             [&]() -> Status { return s_->NativeList(ctx, prefix, resume, callback); });
}

// Logs in to the native API and stores the session that NativeList uses. With force the present
// session is dropped first, as needed after a 401. A failed login leaves authed false, so the next
// call tries again.
Status Client::State::Authorize(const pellix::Context& ctx, bool force) {
  // Held through the request, so callers that arrive together wait and then find the finished
  // session in place of logging in again.
  std::lock_guard lock(native.mu);
  if (force) native.authed = false;
  if (native.authed) return pellix::Ok();
  HttpRequest req{.method = "GET", .url = native.authorize_url + "/b2api/v2/b2_authorize_account"};
  req.headers.emplace_back("Authorization", "Basic " + Base64(native.key_id + ":" + native.app_key));
  auto resp = native_http->Open(ctx, req);
  if (!resp) return pellix::Fail(pellix::Wrap(std::move(resp).error(), "b2 authorize"));
  const int code = (*resp)->Status();
  auto body = (*resp)->ReadAll(kAuthorizeBodyLimit);
  // The status is judged before the read error, so a refused login reports its HTTP code even if
  // its body could not be read.
  if (code >= 400) return pellix::Fail(MakeCloudStorageError(code, fmt::format("b2 authorize failed: HTTP {}", code)));
  if (!body) return pellix::Fail(pellix::Wrap(std::move(body).error(), "b2 authorize"));
  PX_ASSIGN_OR_RETURN(auto a, ParseNativeAuth(*body));
  // The API address comes out of the answer, and the token will be sent there, so it has to pass
  // ValidateB2Endpoint. Local addresses are exempt only when the configuration allows them.
  const bool loopback_ok = allow_loopback_api_url && (a.api_url.starts_with("http://127.0.0.1:") || a.api_url.starts_with("http://localhost:"));
  if (!loopback_ok) {
    if (auto v = ValidateB2Endpoint(a.api_url); !v) return pellix::Fail(pellix::Wrap(std::move(v).error(), "b2 auth: apiURL"));
  }
  if (a.bucket_id.empty()) {
    return pellix::Failf("b2 auth: bucket ID not in response (master keys not supported, use a bucket-scoped application key)");
  }
  // Assigned only after all checks have passed, so a refused answer cannot leave half of a new
  // session behind.
  native.api_url = a.api_url;
  native.token = a.token;
  native.bucket_id = a.bucket_id;
  native.authed = true;
  return pellix::Ok();
}

// Lists names through the native API, which returns each file's metadata in the page itself.
// resume carries the position between calls, without the key prefix, and comes back set when a
// page request or the callback fails.
Status Client::State::NativeList(const pellix::Context& ctx, std::string_view prefix, std::optional<std::string>& resume,
                                 const ListCallback& callback) {
  if (auto st = Authorize(ctx, false); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "b2 native auth"));
  // Copies the three values under one lock, so that a login by another operation cannot mix an old
  // address with a new token.
  auto read_auth = [&] {
    std::lock_guard lock(native.mu);
    return std::tuple{native.api_url, native.token, native.bucket_id};
  };
  auto [api, token, bucket_id] = read_auth();
  auto t = target.load();
  const std::string full_prefix = t->key_prefix + std::string(prefix);
  std::optional<std::string> start;
  // resume has no key prefix, so the current target's prefix is added back: "a/7" under "ns/"
  // starts at "ns/a/7".
  if (resume) start = t->key_prefix + *resume;
  std::int64_t count = 0;
  for (;;) {
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    // The delimiter limits the listing to the level directly below the prefix.
    boost::json::object q{{"bucketId", bucket_id}, {"prefix", full_prefix}, {"delimiter", "/"}, {"maxFileCount", kNativeListPageSize}};
    if (start) q["startFileName"] = *start;
    const std::string body = boost::json::serialize(q);
    const std::string sfn = start.value_or("");
    Result<std::string> page_body = pellix::Failf("no attempt");
    // Reset for each page, so a long listing can log in again every time its token runs out, but
    // only once per page.
    bool reauthed = false;
    for (int attempt = 1; attempt <= 4; ++attempt) {
      HttpRequest req{.method = "POST", .url = api + "/b2api/v2/b2_list_file_names", .body = body};
      req.headers = {{"Authorization", token}, {"Content-Type", "application/json"}};
      page_body = [&]() -> Result<std::string> {
        auto resp = native_http->Open(ctx, req);
        if (!resp) {
          return pellix::Fail(pellix::Wrap(std::move(resp).error(),
                                           fmt::format("b2 native list (prefix={} startFileName={})", Q(full_prefix), Q(sfn))));
        }
        auto b = (*resp)->ReadAll(kNativeListBodyLimit);
        if ((*resp)->Status() >= 400) {
          return pellix::Fail(MakeCloudStorageError((*resp)->Status(), fmt::format("b2 list failed: HTTP {} (prefix={} startFileName={})",
                                                                                   (*resp)->Status(), Q(full_prefix), Q(sfn))));
        }
        if (!b) {
          return pellix::Fail(pellix::Wrap(std::move(b).error(),
                                           fmt::format("b2 native list read (prefix={} startFileName={})", Q(full_prefix), Q(sfn))));
        }
        return b;
      }();
      if (page_body) break;
      if (ctx.Done()) {
        // Stores the start of the failed page, so the next call asks for this page again and not
        // for the first one.
        resume = start ? std::optional(start->substr(t->key_prefix.size())) : std::nullopt;
        return pellix::Fail(ctx.Err());
      }
      const auto* cs = AsCloudStorageError(page_body.error());
      // A 401 means that the token was refused. Logging in again and repeating the request at once
      // uses up one of the four attempts; a second 401 on the same page is left to the checks
      // below.
      if (cs != nullptr && cs->status_code == 401 && !reauthed && attempt < 4) {
        reauthed = true;
        logger->Warn("b2: list {} 401, re-authorizing", Q(prefix));
        if (auto st = Authorize(ctx, true); !st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "b2 re-auth failed"));
        // The locals still hold the refused token, so without this the repeated request would fail
        // in the same way.
        std::tie(api, token, bucket_id) = read_auth();
        continue;
      }
      if (attempt >= 4) break;
      // Errors without a store status are network trouble and are retried; a store status that is
      // not transient ends the attempts.
      if (cs != nullptr && !cs->IsTransient()) break;
      const auto delay = Backoff(attempt);
      if (cs != nullptr) {
        logger->Warn("b2: list {} transient HTTP {} (attempt {}, retry in {}ms)", Q(prefix), cs->status_code, attempt, delay.count());
      } else {
        logger->Warn("b2: list {} network error (attempt {}, retry in {}ms): {}", Q(prefix), attempt, delay.count(),
                     page_body.error());
      }
      if (auto w = Wait(ctx, delay); !w) return w;
    }
    if (!page_body) {
      resume = start ? std::optional(start->substr(t->key_prefix.size())) : std::nullopt;
      // An authentication rejection goes to the caller's refresh as a store status.
      return pellix::Fail(std::move(page_body).error());
    }
    auto page = ParseNativeListPage(*page_body);
    if (!page) return pellix::Fail(pellix::Wrap(std::move(page).error(), "b2 native list parse"));
    // An empty page counts as one entry, so that empty pages cannot go on for ever.
    if (page->files.empty() && page->next_file_name && ++count > max_list_rows) {
      return pellix::Fail(ListCapError(prefix, count));
    }
    for (const auto& f : page->files) {
      // The cap covers the whole call, not a page, and is tested before the callback, so an entry
      // over it is not delivered.
      if (++count > max_list_rows) return pellix::Fail(ListCapError(prefix, count));
      std::string name = f.file_name;
      if (name.starts_with(t->key_prefix)) name = name.substr(t->key_prefix.size());
      ObjectInfo info{name, f.content_length, f.file_info, f.upload_timestamp};
      // The callback's error ends the listing and is returned unchanged, so ResolveSSEForObject
      // can recognize its own stop signal.
      if (auto st = callback(info); !st) {
        resume = name;
        return st;
      }
    }
    if (!page->next_file_name) return pellix::Ok();
    // Names are listed in ascending order, so the next start has to be greater than this one. An
    // equal or smaller name would repeat pages already delivered, and is refused.
    if (start && *page->next_file_name <= *start) return pellix::Failf("b2 native list: next file name does not advance");
    start = *page->next_file_name;
  }
}

}  // namespace tavix::xqs::b2
