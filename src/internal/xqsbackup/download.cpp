// Streaming object bodies to a destination that cannot take bytes twice (an HTTP answer,
// an archive entry): a stream that breaks after bytes were written goes on with a ranged
// request from the first missing byte; a stream that keeps breaking without progress
// gives up.
#include <fmt/format.h>

#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/verified.h"

namespace tavix::xqsbackup {

namespace {

// Internal to the resumption: a transient cloud failure after this attempt wrote bytes.
const pellix::Sentinel kErrCloudStreamBroke{"xqsbackup: cloud stream broke after bytes were written"};

bool TransientCloudFailure(const pellix::Error& err) {
  const auto* cse = xqs::AsCloudStorageError(err);
  return cse != nullptr && cse->IsTransient();
}

// Copies response bodies to the destination and counts what got there. The store may
// call a body callback again with a fresh stream from the request's first byte (after a
// retry or renewed credentials); bytes of the request that already reached the
// destination are then read past, never written twice.
class StreamCopier {
 public:
  explicit StreamCopier(const ByteSink& dst) : dst_(dst) {}

  // A new request starts at the current count.
  void BeginRequest() { request_base_ = written_; }
  // Bytes written since the request began.
  [[nodiscard]] std::int64_t RequestWritten() const { return written_ - request_base_; }

  // At most `limit` bytes of the request's body (no limit when negative).
  pellix::Status Copy(xqs::Reader& body, std::int64_t limit = -1) {
    std::int64_t skip = RequestWritten();
    std::int64_t pos = 0;  // bytes of this stream read so far
    std::int64_t wrote = 0;
    std::byte buf[64 * 1024];
    while (limit < 0 || pos < limit) {
      std::int64_t want = static_cast<std::int64_t>(sizeof buf);
      if (skip > pos) want = std::min(want, skip - pos);
      if (limit >= 0) want = std::min(want, limit - pos);
      auto n = body.Read(std::span<std::byte>(buf, static_cast<std::size_t>(want)));
      if (!n) {
        if (wrote == 0 || !TransientCloudFailure(n.error())) return pellix::Fail(n.error());
        break_err_ = n.error();
        return pellix::Fail(kErrCloudStreamBroke);
      }
      if (*n == 0) break;
      const auto got = static_cast<std::int64_t>(*n);
      if (pos + got > skip) {
        const std::int64_t from = std::max<std::int64_t>(skip - pos, 0);
        const std::string_view fresh(reinterpret_cast<const char*>(buf) + from, static_cast<std::size_t>(got - from));
        if (auto st = dst_(fresh); !st) return st;
        wrote += got - from;
        written_ += got - from;
      }
      pos += got;
    }
    return pellix::Ok();
  }

  [[nodiscard]] std::int64_t Written() const { return written_; }
  [[nodiscard]] const std::optional<pellix::Error>& BreakErr() const { return break_err_; }

 private:
  const ByteSink& dst_;
  std::int64_t written_ = 0;
  std::int64_t request_base_ = 0;
  std::optional<pellix::Error> break_err_;
};

std::string BreakText(const std::optional<pellix::Error>& err) { return err ? err->message() : std::string(); }

}  // namespace

pellix::Status BrowseService::DownloadObjectResumable(const pellix::Context& ctx, std::string_view key,
                                                      const ByteSink& dst) {
  StreamCopier copier(dst);
  copier.BeginRequest();
  auto st = cloud_->DownloadTo(ctx, key, [&](xqs::Reader& body) { return copier.Copy(body); });
  if (st || !pellix::Is(st.error(), kErrCloudStreamBroke)) return st;
  if (ctx.Done()) return pellix::Fail(ctx.Err());
  logger_->Warn("download {}: stream broke at byte {}, resuming: {}", key, copier.Written(),
                BreakText(copier.BreakErr()));
  auto stat = cloud_->StatObject(ctx, key);
  if (!stat) return pellix::Fail(pellix::Wrapf(stat.error(), "stat {} to resume", key));
  if (!stat->found) {
    return pellix::Fail(
        pellix::Error(kErrItemNotFound, fmt::format("{}: {} gone before resume", kErrItemNotFound.text(), key)));
  }
  return DownloadResumable(ctx, key, copier.Written(), stat->info.size - copier.Written(), dst);
}

pellix::Status BrowseService::DownloadResumable(const pellix::Context& ctx, std::string_view key,
                                                std::int64_t offset, std::int64_t length, const ByteSink& dst) {
  StreamCopier copier(dst);
  int stalled = 0;
  while (true) {
    const std::int64_t done = copier.Written();
    if (done >= length) return pellix::Ok();
    const std::int64_t want = length - done;
    copier.BeginRequest();
    auto st = cloud_->DownloadRangeTo(ctx, key, offset + done, want, [&](xqs::Reader& body) -> pellix::Status {
      PX_TRY(copier.Copy(body, want + 1));
      const std::int64_t got = copier.RequestWritten();
      if (got != want) {
        return pellix::Fail(pellix::Error(
            kErrBlobIntegrity, fmt::format("{}: cloud blob {} range at {} returned {} bytes, want {}",
                                           kErrBlobIntegrity.text(), key, offset + done, got, want)));
      }
      return pellix::Ok();
    });
    if (st || !pellix::Is(st.error(), kErrCloudStreamBroke)) return st;
    if (ctx.Done()) return pellix::Fail(ctx.Err());
    if (copier.RequestWritten() >= kResumeProgressBytes) {
      stalled = 0;
    } else if (++stalled > kMaxStalledResumes) {
      break;
    }
    logger_->Warn("download {}: stream broke at byte {}, resuming: {}", key, offset + copier.Written(),
                  BreakText(copier.BreakErr()));
  }
  const pellix::Error cause = copier.BreakErr().value_or(pellix::Error(kErrCloudStreamBroke));
  return pellix::Fail(pellix::Wrapf(cause, "gave up after {} stalled resumes", kMaxStalledResumes));
}

}  // namespace tavix::xqsbackup
