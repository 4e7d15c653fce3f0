// Object bodies streamed to a destination that cannot take a byte twice: streams that
// break mid-body go on from the first missing byte, breaks before any byte are left to
// the store's own retries, final failures end at once, and a connection that keeps
// breaking without progress gives up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/browsefixture_test.h"
#include "pellix/testing/matchers.h"

namespace tavix::xqsbackup {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;

// Serves real byte ranges and breaks streams on plan. Like the cloud client, it makes up
// to four attempts of a request while the failure is a transient cloud error (also when
// the consumer returned it), and repeats a request once from the first byte after a 401
// (renewed credentials).
class FlakyStore final : public testing::MemStore {
 public:
  struct Break {
    std::int64_t after = 0;  // bytes served before the failure
    int status = 0;
  };
  std::deque<Break> breaks;  // one per attempt, in order; none left: the body is served whole
  std::vector<std::pair<std::int64_t, std::int64_t>> requests;  // (offset, length); -1 length: whole
  // Counts tries inside the store, while `requests` counts calls to it, so the gap between the two
  // shows the store's own retries.
  int attempts = 0;
  std::string extra;  // appended to every range body
  // Runs just before the break is reported, which lets a test delete the object or cancel the
  // context between the break and the resume.
  std::function<void()> on_break;

  pellix::Status DownloadTo(const pellix::Context& ctx, std::string_view key,
                            const xqs::DownloadConsumer& consumer) override {
    requests.emplace_back(0, -1);
    return Serve(ctx, key, 0, -1, consumer);
  }
  pellix::Status DownloadRangeTo(const pellix::Context& ctx, std::string_view key, std::int64_t offset,
                                 std::int64_t length, const xqs::DownloadConsumer& consumer) override {
    // A resume that asked for zero bytes would fail here, so the caller has to notice a finished
    // range itself.
    if (offset < 0 || length < 1) return pellix::Failf("b2: download range: invalid range");
    requests.emplace_back(offset, length);
    return Serve(ctx, key, offset, length, consumer);
  }

 private:
  // Serves at most `after` bytes and then fails each read. With after = 4 and a 10-byte body, the
  // first read gives 4 bytes and the second the error.
  class Body final : public xqs::Reader {
   public:
    Body(std::string bytes, std::optional<Break> brk, std::function<void()> on_break)
        : bytes_(std::move(bytes)), brk_(brk), on_break_(std::move(on_break)) {}
    pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
      std::size_t end = bytes_.size();
      if (brk_) end = std::min(end, static_cast<std::size_t>(brk_->after));
      // Checked before the normal end, so a break placed exactly at the last byte still fails the
      // read that would have returned 0.
      if (pos_ >= end && brk_) {
        if (on_break_) on_break_();
        return pellix::Fail(xqs::MakeCloudStorageError(brk_->status, "read stream: connection reset"));
      }
      const std::size_t n = std::min(buf.size(), end - pos_);
      std::memcpy(buf.data(), bytes_.data() + pos_, n);
      pos_ += n;
      return n;
    }

   private:
    std::string bytes_;
    std::optional<Break> brk_;
    std::function<void()> on_break_;
    std::size_t pos_ = 0;
  };

  pellix::Status Serve(const pellix::Context&, std::string_view key, std::int64_t offset, std::int64_t length,
                       const xqs::DownloadConsumer& consumer) {
    bool renewed = false;
    std::optional<pellix::Error> last;
    for (int attempt = 0; attempt < 4; ++attempt) {
      ++attempts;
      auto obj = Get(std::string(key));
      if (!obj) return pellix::Fail(xqs::MakeCloudStorageError(404, "not found"));
      // An offset past the end becomes an empty body; substr would throw for it.
      std::string bytes = obj->body.substr(std::min<std::size_t>(offset, obj->body.size()));
      if (length >= 0) bytes = bytes.substr(0, static_cast<std::size_t>(length)) + extra;
      std::optional<Break> brk;
      if (!breaks.empty()) {
        brk = breaks.front();
        breaks.pop_front();
      }
      Body body(std::move(bytes), brk, on_break);
      // The consumer's error decides what follows. The sentinel for a stream that broke after
      // bytes is no cloud error, so it goes straight back to the caller, who resumes with a new
      // request.
      auto st = consumer(body);
      if (st) return st;
      const auto* cse = xqs::AsCloudStorageError(st.error());
      // The renewal happens once per request and uses up one of the four attempts; a second 401 is
      // returned as final.
      if (cse != nullptr && cse->status_code == 401 && !renewed) {
        renewed = true;
        continue;
      }
      if (cse == nullptr || !cse->IsTransient()) return st;
      last = st.error();
    }
    // `last` is set here: of the four attempts at most one ended in the 401 branch, and the others
    // that got this far stored their error.
    return pellix::Fail(*last);
  }
};

class Download : public testing::BrowseFixture {
 protected:
  void SetUp() override {
    // Comes before the base SetUp, so that what it builds on `store_` uses the flaky store.
    store_ = flaky_;
    BrowseFixture::SetUp();
  }

  // Byte i is 'a' + i % 26, so a lost or repeated byte shifts all that follows and shows in a
  // comparison.
  std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }

  // Appends without any check, so a byte delivered twice would be visible in `got_`.
  ByteSink Sink() {
    return [this](std::string_view b) {
      got_.append(b);
      return pellix::Ok();
    };
  }

  std::shared_ptr<FlakyStore> flaky_ = std::make_shared<FlakyStore>();
  const std::string key_ = "drivebackup/tasks/t/data/blobs/b";
  std::string got_;
};

TEST_F(Download, ARangeThatBreaksMidwayGoesOnFromTheFirstMissingByte) {
  flaky_->Put(key_, Pattern(30));
  flaky_->breaks = {{5, 0}};
  ASSERT_THAT(svc_->DownloadResumable(ctx_, key_, 10, 10, Sink()), IsOk());
  EXPECT_EQ(got_, Pattern(30).substr(10, 10));
  using R = std::pair<std::int64_t, std::int64_t>;
  // Bytes 10 to 14 arrived before the break, which leaves 5 of the 10 to fetch from offset 15.
  EXPECT_EQ(flaky_->requests, (std::vector<R>{{10, 10}, {15, 5}}));
  EXPECT_TRUE(Logged("download " + key_ + ": stream broke at byte 15, resuming: "));
}

TEST_F(Download, ABreakBeforeTheFirstByteIsLeftToTheStoresRetries) {
  flaky_->Put(key_, Pattern(10));
  // Nothing was written yet, so the copier returns the 503 itself instead of its own sentinel, and
  // the store repeats the request.
  flaky_->breaks = {{0, 503}};
  ASSERT_THAT(svc_->DownloadResumable(ctx_, key_, 0, 10, Sink()), IsOk());
  EXPECT_EQ(got_, Pattern(10));
  EXPECT_EQ(flaky_->requests.size(), 1u);  // one request, retried inside the store
  EXPECT_EQ(flaky_->attempts, 2);
  EXPECT_FALSE(Logged("resuming"));

  got_.clear();
  // One break for each of the store's four attempts. The last error comes back as it is, without
  // the "gave up" text, because no resume was counted.
  flaky_->breaks = {{0, 0}, {0, 0}, {0, 0}, {0, 0}};
  auto st = svc_->DownloadResumable(ctx_, key_, 0, 10, Sink());
  ASSERT_FALSE(st);
  ASSERT_NE(xqs::AsCloudStorageError(st.error()), nullptr);
  EXPECT_EQ(xqs::AsCloudStorageError(st.error())->status_code, 0);
  EXPECT_TRUE(got_.empty());
}

TEST_F(Download, FinalFailuresAfterBytesAreReturnedUnchanged) {
  // Neither status is transient, so the error ends the download even though 4 bytes were already
  // passed on.
  for (int status : {403, 404}) {
    SCOPED_TRACE(status);
    flaky_->Put(key_, Pattern(10));
    flaky_->requests.clear();
    flaky_->breaks = {{4, status}};
    got_.clear();
    auto st = svc_->DownloadResumable(ctx_, key_, 0, 10, Sink());
    ASSERT_FALSE(st);
    EXPECT_EQ(xqs::AsCloudStorageError(st.error())->status_code, status);
    EXPECT_EQ(flaky_->requests.size(), 1u);
    EXPECT_EQ(got_, Pattern(4));
  }
}

TEST_F(Download, ADestinationFailureEndsTheDownload) {
  flaky_->Put(key_, Pattern(10));
  const pellix::Sentinel closed{"client went away"};
  auto st = svc_->DownloadObjectResumable(ctx_, key_, [&](std::string_view) -> pellix::Status {
    return pellix::Fail(closed);
  });
  // The sink's error is not a cloud error, so neither the store nor the resume loop tries again.
  EXPECT_THAT(st, ErrorIs(closed));
  EXPECT_EQ(flaky_->requests.size(), 1u);
}

TEST_F(Download, ElevenBreaksWithoutProgressGiveUp) {
  flaky_->Put(key_, Pattern(100));
  // Each request moves one byte, too little to count as progress. The stall count passes its limit
  // of 10 on the eleventh break, so 11 requests deliver 11 bytes; 20 breaks are planned so that
  // the plan does not run out first.
  for (int i = 0; i < 20; ++i) flaky_->breaks.push_back({1, 500});
  auto st = svc_->DownloadResumable(ctx_, key_, 0, 100, Sink());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("gave up after 10 stalled resumes: "));
  EXPECT_EQ(xqs::AsCloudStorageError(st.error())->status_code, 500);
  EXPECT_EQ(flaky_->requests.size(), 11u);
  EXPECT_EQ(got_, Pattern(11));  // what got through stays written, once and in order
}

TEST_F(Download, AResumeThatMovesAMebibyteResetsTheCount) {
  const std::int64_t mib = 1 << 20;
  flaky_->Put(key_, Pattern(3 * mib));
  // Ten one-byte breaks bring the stall count to its limit of 10, the mebibyte sets it back to 0,
  // and ten more bring it to 10 again. The 22nd request has no break and serves the remaining
  // 2,097,132 bytes. Without the reset the twelfth break would give up.
  for (int i = 0; i < 10; ++i) flaky_->breaks.push_back({1, 0});
  flaky_->breaks.push_back({mib, 0});
  for (int i = 0; i < 10; ++i) flaky_->breaks.push_back({1, 0});
  ASSERT_THAT(svc_->DownloadResumable(ctx_, key_, 0, 3 * mib, Sink()), IsOk());
  EXPECT_EQ(got_, Pattern(3 * mib));
  EXPECT_EQ(flaky_->requests.size(), 22u);
}

TEST_F(Download, AWholeObjectResumesWithARange) {
  flaky_->Put(key_, Pattern(10));
  flaky_->breaks = {{4, 0}};
  ASSERT_THAT(svc_->DownloadObjectResumable(ctx_, key_, Sink()), IsOk());
  EXPECT_EQ(got_, Pattern(10));
  using R = std::pair<std::int64_t, std::int64_t>;
  // The whole-object request has no length, so the size comes from the stat: 10 bytes less the 4
  // written gives a range of 6 from offset 4.
  EXPECT_EQ(flaky_->requests, (std::vector<R>{{0, -1}, {4, 6}}));
  EXPECT_TRUE(Logged("download " + key_ + ": stream broke at byte 4, resuming: "));
}

TEST_F(Download, AWholeObjectThatBrokeAtItsLastByteNeedsNoFurtherRequest) {
  flaky_->Put(key_, Pattern(10));
  // All 10 bytes arrive, then the read that looks for the end fails. The stat leaves 10 - 10 = 0
  // bytes to fetch, so the resume returns before asking for a range.
  flaky_->breaks = {{10, 0}};
  ASSERT_THAT(svc_->DownloadObjectResumable(ctx_, key_, Sink()), IsOk());
  EXPECT_EQ(got_, Pattern(10));
  EXPECT_EQ(flaky_->requests.size(), 1u);
}

TEST_F(Download, AWholeObjectDeletedBeforeTheResumeIsNotFound) {
  flaky_->Put(key_, Pattern(10));
  flaky_->breaks = {{3, 0}};
  // The object exists when the download starts and is gone at the stat, which reports it as not
  // found instead of failing.
  flaky_->on_break = [&] { ASSERT_TRUE(flaky_->DeleteObject(ctx_, key_)); };
  auto st = svc_->DownloadObjectResumable(ctx_, key_, Sink());
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrItemNotFound));
  EXPECT_EQ(st.error().message(), "xqsbackup: item not found: " + key_ + " gone before resume");
}

TEST_F(Download, AStatFailureBeforeTheResumeIsReported) {
  flaky_->Put(key_, Pattern(10));
  flaky_->breaks = {{3, 0}};
  // Only the stat fails; its error is wrapped with the key and ends the download, since the
  // remaining length is unknown without it.
  flaky_->fail.emplace("StatObject", xqs::MakeCloudStorageError(500, "down"));
  auto st = svc_->DownloadObjectResumable(ctx_, key_, Sink());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("stat " + key_ + " to resume: "));
}

// No object is stored under the key, so success shows that zero and negative lengths return before
// the store is asked.
TEST_F(Download, AnEmptyRangeAsksNothing) {
  ASSERT_THAT(svc_->DownloadResumable(ctx_, key_, 5, 0, Sink()), IsOk());
  ASSERT_THAT(svc_->DownloadResumable(ctx_, key_, 5, -3, Sink()), IsOk());
  EXPECT_TRUE(flaky_->requests.empty());
}

TEST_F(Download, ARangeLongerThanAskedIsAnIntegrityFailure) {
  flaky_->Put(key_, Pattern(20));
  // The copier reads up to one byte more than asked, 11 here, which is how a body that is too long
  // is noticed.
  flaky_->extra = "!";
  auto st = svc_->DownloadResumable(ctx_, key_, 2, 10, Sink());
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrBlobIntegrity));
  EXPECT_EQ(st.error().message(), "xqsbackup: cloud blob integrity check failed: cloud blob " + key_ +
                                      " range at 2 returned 11 bytes, want 10");
  EXPECT_EQ(got_, Pattern(20).substr(2, 10) + "!");  // the extra byte was already passed on

  got_.clear();
  flaky_->extra.clear();
  // The stream ends normally after 5 bytes. That is no break, so it is not resumed but reported as
  // a mismatch.
  flaky_->Put(key_, Pattern(5));  // shorter than the range asked
  auto short_st = svc_->DownloadResumable(ctx_, key_, 0, 10, Sink());
  ASSERT_FALSE(short_st);
  EXPECT_EQ(short_st.error().message(), "xqsbackup: cloud blob integrity check failed: cloud blob " + key_ +
                                            " range at 0 returned 5 bytes, want 10");
}

TEST_F(Download, AStreamTheStoreStartsOverIsNotWrittenTwice) {
  // A 401 mid-body: the store renews its credentials and repeats the request from the
  // first byte; the bytes already passed on are read past.
  flaky_->Put(key_, Pattern(10));
  // The first try writes 6 bytes. A 401 is not transient, so it reaches the store unchanged; the
  // repeat starts at byte 0, and the copier reads past 6 bytes and writes the last 4.
  flaky_->breaks = {{6, 401}};
  ASSERT_THAT(svc_->DownloadObjectResumable(ctx_, key_, Sink()), IsOk());
  EXPECT_EQ(got_, Pattern(10));
  got_.clear();
  // The same within a range: bytes 2 to 4 are written, then the repeat skips 3 and writes the
  // other 4.
  flaky_->breaks = {{3, 401}};
  ASSERT_THAT(svc_->DownloadResumable(ctx_, key_, 2, 7, Sink()), IsOk());
  EXPECT_EQ(got_, Pattern(10).substr(2, 7));
}

TEST_F(Download, AnEndedContextStopsTheResume) {
  flaky_->Put(key_, Pattern(10));
  auto [ctx, cancel] = pellix::WithCancel(ctx_);
  flaky_->breaks = {{3, 0}};
  // Cancels while the break is being reported. Only one break is planned, so a second request
  // would have succeeded; the context check ahead of the resume is what ends the download.
  flaky_->on_break = [&, c = &cancel] { c->operator()(); };
  auto st = svc_->DownloadResumable(ctx, key_, 0, 10, Sink());
  EXPECT_THAT(st, ErrorIs(pellix::kCanceled));
  EXPECT_EQ(flaky_->requests.size(), 1u);
}

}  // namespace
}  // namespace tavix::xqsbackup
