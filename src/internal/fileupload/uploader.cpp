/*
 * Answers the requests of a resumable upload on top of a FileStore. The handlers other than
 * Options first pass CheckVersion, which writes its own refusal, and turn the store's errors into
 * HTTP statuses through FailureStatus. PostFile and PatchFile hand the body to WriteChunk and,
 * once the offset it returns equals the known size, go through Complete, which has the store
 * finish the upload, runs the hooks and records the status. The last hook runs on the task group
 * after_, whose tasks point back at the uploader, so the group has to stop before the uploader
 * goes.
 */
#include "internal/fileupload/uploader.h"

#include <algorithm>
#include <cctype>

#include <optional>
#include <array>
#include <charconv>

#include "pellix/fileio/beneath.h"

namespace tavix::fileupload {

namespace http = pellix::http;
using pellix::Result;

namespace {

// The index of a character is its digit value. Base64Encode reads the string by index and
// kDigitValues is built from it, so a changed order would change both directions alike.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and cuts them into four digits of 6 bits. Bytes past the end
// count as zero and their digits become '=': "a" gives n = 0x610000, digits 24 and 16, so "YQ==".
std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The value of each Base64 digit; -1 for other bytes.
constexpr auto kDigitValues = [] {
  std::array<std::int8_t, 256> t{};
  // Zero is the value of 'A', so bytes outside the alphabet need a mark of their own.
  t.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Decodes up to the first character that is no Base64 digit.
std::string Base64DecodeLenient(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int pos = kDigitValues[static_cast<unsigned char>(c)];
    // The padding '=' ends the loop just as a damaged byte does; the bits left over, fewer than 8,
    // are dropped.
    if (pos < 0) break;
    // Old bits may run out of the top of acc, since only its lowest `bits` bits are still to be
    // written. For "YQ" the digits 24 and 16 make 1552 with 12 bits held; shifting by 4 gives 97,
    // 'a'.
    acc = (acc << 6) | static_cast<std::uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The first blank (space or tab), or npos.
std::size_t FindBlank(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ' || s[i] == '\t') return i;
  }
  return std::string_view::npos;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits only, as the protocol writes lengths and offsets: no sign (not even
// "-0"), no blank, no value past the largest 64-bit one.
std::optional<std::int64_t> ParseNonNegative(std::string_view text) {
  // from_chars would take a leading minus, so the digits are checked first; what is left for it to
  // refuse is a value out of range, such as 9223372036854775808.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<MetaData> ParseMetadataHeader(std::string_view header) {
  MetaData meta;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view pair = Trim(header.substr(0, comma));
    // The rest is cut off before an empty pair is skipped, so ",," moves on instead of looping for
    // ever.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (pair.empty()) continue;
    // Key and value are parted by blanks (spaces or tabs), so a key never keeps one.
    auto space = FindBlank(pair);
    // Without a blank `space` is npos and the whole pair is the key. The key is never empty,
    // because the pair was trimmed and is not empty.
    std::string_view key = pair.substr(0, space);
    std::string_view value = space == std::string_view::npos ? std::string_view() : Trim(pair.substr(space + 1));
    if (FindBlank(value) != std::string_view::npos) {
      return pellix::Failf("invalid Upload-Metadata pair {:?}", key);
    }
    // A key that comes twice keeps its last value.
    meta[std::string(key)] = Base64DecodeLenient(value);
  }
  return meta;
}

// Keys are written as they stand, so they must hold no comma or blank to come back from
// ParseMetadataHeader unchanged. An empty value leaves a blank after the key, which the parser
// trims.
std::string FormatMetadataHeader(const MetaData& meta) {
  std::string out;
  for (const auto& [k, v] : meta) {
    if (!out.empty()) out += ",";
    out += k;
    out += " ";
    out += Base64Encode(v);
  }
  return out;
}

// False means the 412 is already written and the caller must return at once. Tus-Resumable is set
// before the comparison, so both outcomes carry it.
bool Uploader::CheckVersion(http::ResponseWriter& w, const http::Request& r) {
  w.Header().Set("Tus-Resumable", kProtocolVersion);
  if (r.headers.Get("Tus-Resumable") == kProtocolVersion) return true;
  w.Header().Set("Tus-Version", kProtocolVersion);
  http::PlainError(w, 412, "unsupported version");
  return false;
}

// The order matters: sentinels are matched first, then the system's message, and the error's kind
// decides only when neither fits.
int FailureStatus(const pellix::Error& err) {
  if (pellix::Is(err, kSizeExceeded) || pellix::Is(err, kUploadTooLarge)) return 413;
  if (pellix::Is(err, kUploadLocked)) return 423;
  if (pellix::Is(err, pellix::fileio::kOutsideRoot) || pellix::Is(err, pellix::fileio::kLinkRefused)) return 400;
  // The writes name the system's error in their text.
  std::string text = err.message();
  // Lower case lets "No space left on device" match whatever its capitals. tolower is undefined
  // for most negative values, hence the unsigned char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (text.find("disk quota exceeded") != std::string::npos || text.find("no space left on device") != std::string::npos)
    return 507;
  return http::StatusForError(err);
}

void Uploader::Fail(http::ResponseWriter& w, const pellix::Error& err) { http::PlainError(w, FailureStatus(err), err.message()); }

// Skips CheckVersion, so a client that sends no version can still learn which one is spoken.
void Uploader::Options(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Tus-Resumable", kProtocolVersion);
  w.Header().Set("Tus-Version", kProtocolVersion);
  w.Header().Set("Tus-Extension", "creation,creation-with-upload,creation-defer-length,termination");
  if (options_.max_size > 0) w.Header().Set("Tus-Max-Size", std::to_string(options_.max_size));
  w.WriteHeader(204);
}

void Uploader::PostFile(http::ResponseWriter& w, http::Request& r) {
  if (!CheckVersion(w, r)) return;
  FileInfo info;
  if (r.headers.Has("Upload-Length")) {
    auto length = ParseNonNegative(r.headers.Get("Upload-Length"));
    if (!length) return http::PlainError(w, 400, "invalid Upload-Length header");
    info.size = *length;
  } else if (r.headers.Get("Upload-Defer-Length") == "1") {
    info.size_is_deferred = true;
  } else {
    return http::PlainError(w, 400, "missing Upload-Length header");
  }
  if (options_.max_size > 0 && info.size > options_.max_size) {
    return http::PlainError(w, 413, "upload exceeds the maximum size");
  }
  // A body on the creation is the upload's first bytes, sent as a chunk is; bytes of any
  // other type are refused rather than dropped.
  const bool has_body = !r.content_length || *r.content_length > 0;
  // Also decides whether the answer names Upload-Offset: an empty body of this type is answered
  // with 0.
  const bool octets = http::EqualFold(r.headers.Get("Content-Type"), "application/offset+octet-stream");
  if (has_body && !octets) return http::PlainError(w, 400, std::string(kCreationBodyNotTaken));
  // Needs both sizes, the body's and the upload's; any other body goes on to WriteChunk without
  // this check.
  if (has_body && !info.size_is_deferred && r.content_length &&
      *r.content_length > static_cast<std::uint64_t>(info.size)) {
    return http::PlainError(w, 413, "upload exceeds its declared length");
  }
  auto meta = ParseMetadataHeader(r.headers.Get("Upload-Metadata"));
  if (!meta) return http::PlainError(w, 400, meta.error().message());
  info.meta_data = std::move(*meta);
  auto created = store_.NewUpload(r.ctx, std::move(info));
  if (!created) return Fail(w, created.error());
  std::int64_t offset = 0;
  if (has_body) {
    auto written = store_.WriteChunk(r.ctx, *created, 0, r.Body());
    if (!written) {
      // The client learns no location: the upload goes with its refusal.
      (void)store_.Terminate(r.ctx, created->id);
      return Fail(w, written.error());
    }
    offset = *written;
  }
  w.Header().Set("Location", options_.base_path + "/" + created->id);
  // Also true for an Upload-Length of 0 without a body: 0 equals 0, and the creation itself
  // finishes the upload.
  if (!created->size_is_deferred && offset == created->size) {
    if (auto done = Complete(r.ctx, created->id); !done) return Fail(w, done.error());
  }
  if (octets) w.Header().Set("Upload-Offset", std::to_string(offset));
  w.WriteHeader(201);
}

void Uploader::HeadFile(http::ResponseWriter& w, http::Request& r, const std::string& id) {
  if (!CheckVersion(w, r)) return;
  auto info = store_.GetUpload(r.ctx, id);
  // Set before the failure check, so that a refusal such as 404 carries it too.
  w.Header().Set("Cache-Control", "no-store");
  if (!info) return Fail(w, info.error());
  w.Header().Set("Upload-Offset", std::to_string(info->offset));
  if (info->size_is_deferred) {
    w.Header().Set("Upload-Defer-Length", "1");
  } else {
    w.Header().Set("Upload-Length", std::to_string(info->size));
  }
  if (!info->meta_data.empty()) w.Header().Set("Upload-Metadata", FormatMetadataHeader(info->meta_data));
  w.WriteHeader(200);
}

void Uploader::PatchFile(http::ResponseWriter& w, http::Request& r, const std::string& id) {
  if (!CheckVersion(w, r)) return;
  if (!http::EqualFold(r.headers.Get("Content-Type"), "application/offset+octet-stream")) {
    return http::PlainError(w, 415, "missing or invalid Content-Type header");
  }
  auto offset = ParseNonNegative(r.headers.Get("Upload-Offset"));
  if (!offset) return http::PlainError(w, 400, "missing or invalid Upload-Offset header");
  auto info = store_.GetUpload(r.ctx, id);
  if (!info) return Fail(w, info.error());
  // A length sent for an upload whose size is already known is ignored. `info` is replaced by the
  // store's answer, so the checks below see the declared size.
  if (info->size_is_deferred && r.headers.Has("Upload-Length")) {
    auto length = ParseNonNegative(r.headers.Get("Upload-Length"));
    if (!length) return http::PlainError(w, 400, "invalid Upload-Length header");
    if (options_.max_size > 0 && *length > options_.max_size) {
      return http::PlainError(w, 413, "upload exceeds the maximum size");
    }
    info = store_.DeclareLength(r.ctx, id, *length);
    if (!info) return Fail(w, info.error());
  }
  // The store checks the offset again under the upload's lock; this early answer spares
  // reading a body that cannot be taken.
  if (*offset != info->offset) return Fail(w, pellix::Error(kOffsetMismatch));
  // With size 6 and offset 3 a body of 4 is refused, since only 3 bytes are open.
  if (!info->size_is_deferred && r.content_length &&
      *r.content_length > static_cast<std::uint64_t>(info->size - info->offset)) {
    return http::PlainError(w, 413, "upload exceeds its declared length");
  }
  auto written = store_.WriteChunk(r.ctx, *info, *offset, r.Body());
  if (!written) {
    // A chunk that could not be written is told as a failed finish is (the hook tells a
    // lack of room from the rest); the client may still go on with the upload later.
    options_.on_failure(r.ctx, *info, written.error());
    return Fail(w, written.error());
  }
  // WriteChunk gives the offset after the chunk, so reaching the size means the last byte is in.
  // While the length is deferred there is no size to reach.
  if (!info->size_is_deferred && *written == info->size) {
    if (auto done = Complete(r.ctx, id); !done) return Fail(w, done.error());
  }
  w.Header().Set("Upload-Offset", std::to_string(*written));
  w.WriteHeader(204);
}

// Tells the hook only; answering the client stays with the caller.
void Uploader::TellChunkFailure(const pellix::Context& ctx, const std::string& id, const pellix::Error& err) {
  if (auto info = store_.GetUpload(ctx, id)) options_.on_failure(ctx, *info, err);
}

// The last step of both PostFile and PatchFile. An error is the caller's answer to the client; Ok
// means the chunk counts as taken, not that the status is "completed".
pellix::Status Uploader::Complete(const pellix::Context& ctx, const std::string& id) {
  auto status = [&](std::string_view s) {
    if (options_.statuses) options_.statuses->Set(id, s);
  };
  status(kStatusProcessing);
  // The upload has all its bytes: it lands even when its client has gone away meanwhile.
  auto [finish_ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::minutes(10));
  std::optional<FileInfo> before;
  // Read now, because after the attempt the store may no longer give the upload as it was.
  if (options_.on_failure) {
    if (auto got = store_.GetUpload(finish_ctx, id)) before = std::move(*got);
  }
  auto finished = store_.FinishUpload(finish_ctx, id);
  cancel();
  if (!finished) {
    status(kStatusFailed);
    // The hook gets the error before the next line moves it out.
    if (before) options_.on_failure(ctx, *before, finished.error());
    return pellix::Fail(std::move(finished).error());
  }
  if (options_.on_complete) {
    if (auto done = options_.on_complete(ctx, *finished); !done) {
      status(kStatusFailed);
      if (pellix::Is(done.error(), kCompletionFailed)) return pellix::Ok();
      return done;
    }
  }
  status(kStatusCompleted);
  if (options_.after_complete) {
    // The task may outlive this call, so it copies the FileInfo. It holds the uploader by pointer
    // only, which is why the destructor stops the group.
    auto after = [this, info = *finished](const pellix::Context& task_ctx) { options_.after_complete(task_ctx, info); };
    // A stopped group is the expected refusal during shutdown and is not logged.
    if (auto queued = after_.Go(after); !queued && !pellix::Is(queued.error(), pellix::executor::kStopped)) {
      // No room on the pool: the announcement is left out, the upload is answered.
      if (options_.log) options_.log->Warn("announcement of upload {} left out: {}", id, queued.error());
    }
  }
  return pellix::Ok();
}

Uploader::~Uploader() { Stop(); }

void Uploader::Stop() { after_.Stop(); }

void Uploader::DelFile(http::ResponseWriter& w, http::Request& r, const std::string& id) {
  if (!CheckVersion(w, r)) return;
  if (auto done = store_.Terminate(r.ctx, id); !done) return Fail(w, done.error());
  w.WriteHeader(204);
}

}  // namespace tavix::fileupload
