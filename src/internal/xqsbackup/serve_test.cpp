// Downloading a snapshot's file over HTTP: whole bodies and byte ranges, both read in one
// pass checked against the content hash, links followed to their file, and trees or
// objects that lie.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/xqsbackup/browse.h"
#include "internal/xqsbackup/browsefixture_test.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/testing/matchers.h"

namespace tavix::xqsbackup {
namespace {

using pellix::testing::ErrorIs;
using testing::DirNode;
using testing::FileNode;
using testing::LinkNode;
using testing::U;

// Drives BrowseService::ServeFileContent against an in-memory store and reads the outcome from a
// response recorder. The fixture plants blobs, trees and a manifest; a test may then forge or
// delete an object, or inject a failure under a store method's name, before it asks for a path.
// The store hands out bodies in pieces of at most seven bytes and logs the ranges asked of it, so
// a test sees both what reached the client and how the store was read. Checks on HeaderWritten
// matter as much as those on bodies: while it is false, the caller can still answer with an error.
const Uuid kSnap = U("a1000000-0000-4000-8000-000000000001");

// Serves real byte ranges and records every ranged request.
class RangedStore final : public testing::MemStore {
 public:
  pellix::Status DownloadRangeTo(const pellix::Context&, std::string_view key, std::int64_t offset,
                                 std::int64_t length, const xqs::DownloadConsumer& consumer) override {
    // An injected failure returns before the range is logged, so Ranges() shows nothing for such a
    // call.
    if (auto it = fail.find("DownloadRangeTo"); it != fail.end()) return pellix::Fail(it->second);
    auto obj = Get(std::string(key));
    {
      // Logged before the checks below, so a request for a missing object or with an invalid range
      // is counted too. The block ends the lock before the consumer runs.
      std::lock_guard lock(mu_);
      ranges_.emplace_back(offset, length);
    }
    if (!obj) return pellix::Fail(xqs::MakeCloudStorageError(404, "not found"));
    if (offset < 0 || length < 1) return pellix::Failf("download range: invalid range");
    // substr throws when the offset lies beyond the end, hence the test for it; a length that runs
    // past the end is cut by substr itself.
    const std::string body =
        offset >= static_cast<std::int64_t>(obj->body.size()) ? std::string() : obj->body.substr(offset, length);
    // The reader lives on this stack frame, so the consumer has to finish with it before it
    // returns.
    Body r(body);
    return consumer(r);
  }
  // Returns a copy made under the lock; two calls give two unrelated vectors, so iterators from
  // them must not be mixed.
  std::vector<std::pair<std::int64_t, std::int64_t>> Ranges() const {
    std::lock_guard lock(mu_);
    return ranges_;
  }

 private:
  class Body final : public xqs::Reader {
   public:
    explicit Body(std::string s) : s_(std::move(s)) {}
    pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
      // Small reads, so a range spans several chunks.
      const std::size_t n = std::min({buf.size(), s_.size() - pos_, std::size_t{7}});
      // pos_ never passes s_.size(), so the subtraction above cannot wrap; once the body is used
      // up n is 0 and nothing is copied.
      std::memcpy(buf.data(), s_.data() + pos_, n);
      pos_ += n;
      return n;
    }

   private:
    std::string s_;
    std::size_t pos_ = 0;
  };
  // Mutable so that the const Ranges() can lock it.
  mutable std::mutex mu_;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges_;
};

// Lowercase letters repeating every 26 bytes: offset 500 holds 'g', as 500 % 26 is 6. The
// uppercase 'X' that tests write into a copy therefore differs from whatever byte it replaces.
std::string Body(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// gtest builds a new fixture object for each test, so the range log starts empty and forged
// objects do not leak from one test to the next.
class ServeTest : public testing::BrowseFixture {
 protected:
  // Drive A:
  //   /docs/Jahresbericht Ärger.txt  (1000 bytes)
  //   /docs/sub/
  //   /to-file   -> docs/Jahresbericht Ärger.txt
  //   /to-dir    -> docs
  //   /empty.bin (0 bytes)
  void SetUp() override {
    // Set before the base SetUp, so that the fixture is built with the logging store already in
    // place.
    store_ = ranged_;
    BrowseFixture::SetUp();
    // At seven bytes a read this takes 143 reads, the last one of 6 bytes (offsets 994 to 999).
    body_ = Body(1000);
    sha_ = Sha256OfBytes(body_);
    PutRaw(*BlobKey(sha_, kTask), body_);
    // The empty file needs its object as well: ServeFileContent stats the blob before it sends
    // anything and reports a missing one as not found.
    PutRaw(*BlobKey(Sha256OfBytes(""), kTask), "");
    // Trees are stored from the leaves up, because a parent's entry needs the reference PutTree
    // returned for its child.
    const std::string sub = PutTree({});
    const std::string docs = PutTree({FileNode(std::string(kName), 1000, ShaRef(sha_)), DirNode("sub", sub)});
    PutManifest(kSnap, 1,
                {Drive(kDriveA, "successful",
                       PutTree({DirNode("docs", docs), FileNode("empty.bin", 0, ShaRef(Sha256OfBytes(""))),
                                LinkNode("to-dir", "docs"), LinkNode("to-file", "docs/" + std::string(kName))}))});
  }
  std::string Id(std::string_view path) { return *EncodeItemID(kDriveA, path); }
  // Asks for one path of drive A with GET. An empty range leaves the header out, which takes the
  // ServeFull path; the default snapshot is the same id as kSnap.
  pellix::Status Serve(std::string_view path, pellix::http::ResponseWriter& w, std::string range = "",
                       const Uuid& snap = U("a1000000-0000-4000-8000-000000000001")) {
    auto r = pellix::http::httptest::NewRequest("GET", "/download");
    if (!range.empty()) r.headers.Set("Range", range);
    return svc_->ServeFileContent(ctx_, Id(path), w, r, kTask, snap);
  }
  // The umlaut takes two bytes in UTF-8, C3 84, so the name also shows that escaping works byte by
  // byte.
  static constexpr std::string_view kName = "Jahresbericht Ärger.txt";
  const std::string kPath = "/docs/" + std::string(kName);
  std::shared_ptr<RangedStore> ranged_ = std::make_shared<RangedStore>();
  std::string body_, sha_;
};

TEST_F(ServeTest, WholeFileIsStreamedWithItsHeaders) {
  pellix::http::httptest::ResponseRecorder w;
  ASSERT_TRUE(Serve(kPath, w));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), body_);
  EXPECT_EQ(w.sent_headers().Get("Content-Length"), "1000");
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.sent_headers().Get("Content-Disposition"),
            "attachment; filename*=utf-8''Jahresbericht%20%C3%84rger.txt");

  // With no bytes there is no Write to send the status line, so ServeFull has to send the 200
  // itself.
  pellix::http::httptest::ResponseRecorder empty;
  ASSERT_TRUE(Serve("/empty.bin", empty));
  EXPECT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.StatusCode(), 200);
  EXPECT_EQ(empty.body(), "");
}

TEST_F(ServeTest, NameEscapingKeepsOnlyTheSafeBytes) {
  const std::string sha = Sha256OfBytes("x");
  PutRaw(*BlobKey(sha, kTask), "x");
  // Holds all ten punctuation marks that are kept, then a space, a semicolon, a quote and a
  // percent sign, which become %20, %3B, %22 and %25. An unescaped percent sign would read as the
  // start of an escape.
  auto node = FileNode("a-b_c.d~e:f@g&h=i+j$k l;\"%", 1, ShaRef(sha));
  const Uuid snap = U("a2000000-0000-4000-8000-000000000002");
  PutManifest(snap, 2, {Drive(kDriveA, "successful", PutTree({node}))});
  pellix::http::httptest::ResponseRecorder w;
  auto st = svc_->ServeFileContent(ctx_, Id("/" + node.name), w, pellix::http::httptest::NewRequest("GET", "/"),
                                   kTask, snap);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(w.sent_headers().Get("Content-Disposition"), "attachment; filename*=utf-8''a-b_c.d~e:f@g&h=i+j$k%20l%3B%22%25");
}

TEST_F(ServeTest, RangesAreServedFromTheCheckedPass) {
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
    std::vector<std::pair<std::int64_t, std::int64_t>> downloads;
  };
  // Even one byte costs a download of all 1000, since the hash covers the whole object. "bytes=-5"
  // counts from the end: 1000 - 5 gives offset 995. A range starting at 1000 lies just past the
  // last byte and is refused before the store is read.
  const std::vector<Case> cases = {
      {"bytes=0-0", 206, body_.substr(0, 1), "bytes 0-0/1000", {{0, 1000}}},
      {"bytes=990-", 206, body_.substr(990), "bytes 990-999/1000", {{0, 1000}}},
      {"bytes=-5", 206, body_.substr(995), "bytes 995-999/1000", {{0, 1000}}},
      {"bytes=100-199", 206, body_.substr(100, 100), "bytes 100-199/1000", {{0, 1000}}},
      {"bytes=1000-", 416, "", "bytes */1000", {}},
  };
  for (const auto& c : cases) {
    // The log grows over the loop; this mark lets the slice below hold just the downloads of the
    // current case.
    auto before = ranged_->Ranges().size();
    pellix::http::httptest::ResponseRecorder w;
    ASSERT_TRUE(Serve(kPath, w, c.range)) << c.range;
    EXPECT_EQ(w.code(), c.status) << c.range;
    EXPECT_EQ(w.sent_headers().Get("Content-Range"), c.content_range) << c.range;
    // The 416 answer carries a line of explanation as its body, which the table does not spell
    // out.
    if (c.status == 206) {
      EXPECT_EQ(w.body(), c.body) << c.range;
    }
    // One copy is kept so that begin and end belong to the same vector.
    const auto all = ranged_->Ranges();
    EXPECT_EQ(std::vector(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.downloads) << c.range;
  }
}

TEST_F(ServeTest, SeveralRangesShareOneDownload) {
  pellix::http::httptest::ResponseRecorder adjacent;
  // The second range starts at 20, exactly where the first ends (10 + 10), so it does not count as
  // going back; the two stay separate parts and are not merged.
  ASSERT_TRUE(Serve(kPath, adjacent, "bytes=10-19,20-29"));
  EXPECT_EQ(adjacent.code(), 206);
  EXPECT_THAT(adjacent.sent_headers().Get("Content-Type"), ::testing::StartsWith("multipart/byteranges; boundary="));
  EXPECT_THAT(adjacent.body(), ::testing::HasSubstr("Content-Range: bytes 10-19/1000\r\n\r\n" + body_.substr(10, 10)));
  EXPECT_THAT(adjacent.body(), ::testing::HasSubstr("Content-Range: bytes 20-29/1000\r\n\r\n" + body_.substr(20, 10)));
  // The length is declared before any data flows, from the part headers, the range lengths and the
  // closing boundary, so it must match the framing to the byte.
  EXPECT_EQ(adjacent.sent_headers().Get("Content-Length"), std::to_string(adjacent.body().size()));
  EXPECT_THAT(adjacent.body(), ::testing::EndsWith("--\r\n"));
  EXPECT_EQ(ranged_->Ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1000}}));

  pellix::http::httptest::ResponseRecorder distant;
  ASSERT_TRUE(Serve(kPath, distant, "bytes=0-9,500-509"));
  EXPECT_EQ(distant.code(), 206);
  EXPECT_THAT(distant.body(), ::testing::HasSubstr("Content-Range: bytes 0-9/1000\r\n\r\n" + body_.substr(0, 10)));
  EXPECT_THAT(distant.body(), ::testing::HasSubstr("Content-Range: bytes 500-509/1000\r\n\r\n" + body_.substr(500, 10)));
  EXPECT_EQ(distant.sent_headers().Get("Content-Length"), std::to_string(distant.body().size()));
  // The second entry belongs to the second request: one download per request, however far apart
  // its ranges lie.
  EXPECT_EQ(ranged_->Ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1000}, {0, 1000}}));

  // Ranges asked out of order are answered with the whole file.
  pellix::http::httptest::ResponseRecorder backwards;
  // 0 is less than 500 + 10, so the single forward pass could not send these in the order asked.
  ASSERT_TRUE(Serve(kPath, backwards, "bytes=500-509,0-9"));
  EXPECT_EQ(backwards.code(), 200);
  EXPECT_EQ(backwards.body(), body_);
}

// ServeRanges does not parse Range at all once If-Range is present, whatever its value, so the
// outcome keeps its default and the whole file follows.
TEST_F(ServeTest, IfRangeNeverMatchesSoTheWholeFileIsSent) {
  auto r = pellix::http::httptest::NewRequest("GET", "/download");
  r.headers.Set("Range", "bytes=0-9");
  r.headers.Set("If-Range", "\"etag\"");
  pellix::http::httptest::ResponseRecorder w;
  ASSERT_TRUE(svc_->ServeFileContent(ctx_, Id(kPath), w, r, kTask, kSnap));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), body_);
}

// The download is named after the resolved file and not after the link, since the node is replaced
// by its target before the headers are set.
TEST_F(ServeTest, LinksAreFollowedToTheirFile) {
  pellix::http::httptest::ResponseRecorder w;
  ASSERT_TRUE(Serve("/to-file", w));
  EXPECT_EQ(w.body(), body_);
  EXPECT_EQ(w.sent_headers().Get("Content-Disposition"),
            "attachment; filename*=utf-8''Jahresbericht%20%C3%84rger.txt");
  // A link to a directory, a directory, an empty one and the root. Headers are set after the
  // checks on the node, so a refusal leaves the header map untouched.
  for (const std::string path : {"/to-dir", "/docs", "/docs/sub", "/"}) {
    pellix::http::httptest::ResponseRecorder no;
    auto st = Serve(path, no);
    ASSERT_THAT(st, ErrorIs(kErrNotRegularFile)) << path;
    EXPECT_FALSE(no.HeaderWritten());
    EXPECT_TRUE(no.Header().empty()) << path;
  }
  pellix::http::httptest::ResponseRecorder dir;
  // The message quotes the path the link led to, which shows that the link was resolved before the
  // type was checked.
  EXPECT_EQ(Serve("/to-dir", dir).error().message(), "xqsbackup: item is not a regular file: \"/docs\"");
}

// The tree still lists the file; its absence shows up in the stat, ahead of the first header.
TEST_F(ServeTest, MissingObjectFailsBeforeAnyHeader) {
  ASSERT_TRUE(store_->DeleteObject(ctx_, *BlobKey(sha_, kTask)));
  pellix::http::httptest::ResponseRecorder w;
  auto st = Serve(kPath, w);
  ASSERT_THAT(st, ErrorIs(kErrItemNotFound));
  EXPECT_EQ(st.error().message(), "xqsbackup: item not found: " + *BlobKey(sha_, kTask));
  EXPECT_TRUE(w.Header().empty());
  EXPECT_FALSE(w.HeaderWritten());

  // A stat that fails is kept apart from an object that is not there: it is wrapped with "stat"
  // and the key and not reported as not found.
  store_->fail.insert_or_assign("StatObject", xqs::MakeCloudStorageError(500, "boom"));
  pellix::http::httptest::ResponseRecorder w2;
  auto st2 = Serve(kPath, w2);
  ASSERT_FALSE(st2);
  EXPECT_THAT(st2.error().message(), ::testing::StartsWith("stat " + *BlobKey(sha_, kTask) + ": "));
  EXPECT_TRUE(w2.Header().empty());
}

// A file whose bytes fail their hash never arrives whole: its last block is held back and
// the caller cuts the connection short of the declared length.
TEST_F(ServeTest, BlobWhoseBytesDoNotMatchItsHashNeverArrivesWhole) {
  // The first, a middle and the last byte. The digest is compared at the end of the download, so
  // the position makes no difference to the outcome.
  for (const std::size_t at : {std::size_t{0}, std::size_t{500}, std::size_t{999}}) {
    SCOPED_TRACE(at);
    std::string forged = body_;
    forged[at] = 'X';
    // Stored under the key of the true hash and with the same length, so it passes the size check
    // and fails at the digest alone.
    PutRaw(*BlobKey(sha_, kTask), forged);
    pellix::http::httptest::ResponseRecorder w;
    auto st = Serve(kPath, w);
    ASSERT_THAT(st, ErrorIs(kErrBlobIntegrity));
    // The declared length went out with the first block, so a shorter body tells the client that
    // the answer is incomplete.
    EXPECT_EQ(w.sent_headers().Get("Content-Length"), "1000");
    EXPECT_LT(w.body().size(), forged.size());
    EXPECT_TRUE(forged.starts_with(w.body()));
  }
  // A file of one block sends nothing at all, so the caller can still answer an error.
  const Uuid snap = U("a4000000-0000-4000-8000-000000000004");
  // Four bytes fit in one read, so the only block is still held when the digest fails. The forgery
  // changes the case of one letter and keeps the length.
  const std::string small = "tiny", small_sha = Sha256OfBytes(small);
  PutRaw(*BlobKey(small_sha, kTask), "tinY");
  PutManifest(snap, 4, {Drive(kDriveA, "successful", PutTree({FileNode("tiny", 4, ShaRef(small_sha))}))});
  pellix::http::httptest::ResponseRecorder one;
  ASSERT_THAT(Serve("/tiny", one, "", snap), ErrorIs(kErrBlobIntegrity));
  EXPECT_FALSE(one.HeaderWritten());
  EXPECT_EQ(one.body(), "");
}

// A range of an object whose bytes fail its hash is never answered whole, wherever the
// altered byte lies: inside the range, before it or after it.
TEST_F(ServeTest, RangeOfABlobThatFailsItsHashNeverArrivesWhole) {
  struct Case {
    std::size_t altered;
    std::string range;
    std::size_t range_bytes;  // what the whole answer's body would hold
  } cases[] = {
      {150, "bytes=100-199", 100}, {50, "bytes=100-199", 100}, {999, "bytes=100-199", 100},
      {999, "bytes=0-0", 1},       {500, "bytes=-5", 5},       {999, "bytes=10-19,20-29", 0},
  };
  // Each round forges a new copy of body_, so one byte differs at a time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " altered at " + std::to_string(c.altered));
    std::string forged = body_;
    forged[c.altered] = 'X';
    PutRaw(*BlobKey(sha_, kTask), forged);
    pellix::http::httptest::ResponseRecorder w;
    auto st = Serve(kPath, w, c.range);
    ASSERT_THAT(st, ErrorIs(kErrBlobIntegrity));
    if (c.range_bytes > 0) {
      // With seven-byte blocks, 100-199 ends in the block from 196 to 202: its last 4 bytes are
      // held and 96 of the 100 go out.
      EXPECT_LT(w.body().size(), c.range_bytes);
      const std::size_t start = c.range == "bytes=-5" ? 995 : c.range == "bytes=0-0" ? 0 : 100;
      EXPECT_EQ(w.body(), forged.substr(start, w.body().size()));
    } else {
      // For several ranges the body also holds part headers, so sizes say little. The tail of the
      // second range is held, so its ten bytes never appear in full.
      EXPECT_THAT(w.body(), ::testing::Not(::testing::HasSubstr(forged.substr(20, 10))));
    }
    // A range that fits in the held block sends nothing: the caller can still answer.
    if (c.range_bytes == 1 || c.range_bytes == 5) {
      EXPECT_FALSE(w.HeaderWritten());
      // When nothing has been sent, ServeRanges takes the range headers out again, so that an
      // error answer does not describe a range.
      EXPECT_EQ(w.sent_headers().Get("Content-Range"), "");
    }
  }
  EXPECT_TRUE(Logged("file content integrity failure: key=" + *BlobKey(sha_, kTask)));
}

TEST_F(ServeTest, BlobWhoseBytesDoNotMatchItsHashIsReported) {
  std::string forged = body_;
  forged[500] = 'X';
  PutRaw(*BlobKey(sha_, kTask), forged);
  pellix::http::httptest::ResponseRecorder w;
  auto st = Serve(kPath, w);
  ASSERT_THAT(st, ErrorIs(kErrBlobIntegrity));
  // The actual hash is that of the bytes received, so error and log both name what the store
  // really held.
  const std::string actual = Sha256OfBytes(forged);
  const std::string key = *BlobKey(sha_, kTask);
  EXPECT_EQ(st.error().message(),
            "xqsbackup: cloud blob integrity check failed: " + key + " expected=" + sha_ + " actual=" + actual);
  EXPECT_TRUE(Logged("file content integrity failure: key=" + key + " expected=" + sha_ + " actual=" + actual));
}

TEST_F(ServeTest, TreeSizeThatDisagreesWithTheObjectIsRefused) {
  // A tree claiming more bytes (or fewer, or negative) than the object holds would
  // declare a length the body cannot keep.
  for (const std::int64_t size : std::vector<std::int64_t>{1001, 999, -1, std::numeric_limits<std::int64_t>::max()}) {
    const Uuid snap = U("a3000000-0000-4000-8000-000000000003");
    // The loop publishes under the same id each time, so what the service keeps of the previous
    // round has to go first.
    svc_->InvalidateSnapshot(kTask, snap);
    PutManifest(snap, 3, {Drive(kDriveA, "successful", PutTree({FileNode("liar", size, ShaRef(sha_))}))});
    pellix::http::httptest::ResponseRecorder w;
    // One size is asked with a range: the comparison comes before the choice between ServeRanges
    // and ServeFull and guards both.
    auto st = Serve("/liar", w, size == 999 ? "bytes=0-0" : "", snap);
    ASSERT_THAT(st, ErrorIs(kErrBlobIntegrity)) << size;
    EXPECT_FALSE(w.HeaderWritten()) << size;
    EXPECT_TRUE(w.Header().empty()) << size;
  }
}

TEST_F(ServeTest, UndecodableContentReferenceFails) {
  const Uuid snap = U("a4000000-0000-4000-8000-000000000004");
  // The reference is decoded before the object is looked up, so no blob has to be planted for this
  // file.
  PutManifest(snap, 4, {Drive(kDriveA, "successful", PutTree({FileNode("bad", 3, "md5:abc")}))});
  pellix::http::httptest::ResponseRecorder w;
  auto st = Serve("/bad", w, "", snap);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("decode content sha for \"/bad\": "));
  EXPECT_TRUE(w.Header().empty());
}

TEST_F(ServeTest, BrokenRangedDownloadBeforeAnyByteIsAnError) {
  // The object went away after the size check: nothing was sent, so the caller answers.
  pellix::http::httptest::ResponseRecorder w;
  // The failure is keyed to the download alone, so the stat before it still succeeds. ServeRanges
  // has by then prepared its headers but sent none.
  store_->fail.insert_or_assign("DownloadRangeTo", xqs::MakeCloudStorageError(404, "gone"));
  auto st = Serve(kPath, w, "bytes=0-99");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("download " + *BlobKey(sha_, kTask) + ": "));
  EXPECT_FALSE(w.HeaderWritten());
  EXPECT_EQ(w.body(), "");
}

// A client that goes away after `budget` body bytes.
class GoneAfter final : public pellix::http::ResponseWriter {
 public:
  explicit GoneAfter(std::size_t budget) : budget_(budget) {}
  // Headers and status live in the recorder, so HeaderWritten, on which the service bases its
  // error handling, answers as it does for a real recorder.
  pellix::http::Headers& Header() override { return rec_.Header(); }
  void WriteHeader(int status) override { rec_.WriteHeader(status); }
  pellix::Status Write(std::string_view data) override {
    // A piece goes through whole or not at all, and a refused piece leaves the budget as it was.
    // Checking first also keeps the unsigned budget from wrapping.
    if (data.size() > budget_) return pellix::Failf("write: broken pipe");
    budget_ -= data.size();
    return rec_.Write(data);
  }
  pellix::Status WriteFile(int, std::uint64_t, std::uint64_t) override { return pellix::Failf("no files"); }
  bool HeaderWritten() const override { return rec_.HeaderWritten(); }
  int StatusCode() const override { return rec_.StatusCode(); }
  const std::string& body() const { return rec_.body(); }

 private:
  pellix::http::httptest::ResponseRecorder rec_;
  std::size_t budget_;
};

TEST_F(ServeTest, ClientGoingAwayStopsTheDownload) {
  auto r = pellix::http::httptest::NewRequest("GET", "/download");
  r.headers.Set("Range", "bytes=100-999");
  GoneAfter ranged(20);
  // ServeRanges treats a failed write as a client that left and returns Ok, whereas ServeFull
  // below returns the write's error wrapped as a failed download.
  ASSERT_TRUE(svc_->ServeFileContent(ctx_, Id(kPath), ranged, r, kTask, kSnap));
  EXPECT_EQ(ranged.StatusCode(), 206);
  // In seven-byte blocks the range starts with 5 bytes (100 to 104), then 7 and 7: 19 are written,
  // and the next 7 exceed the 1 left.
  EXPECT_LT(ranged.body().size(), 20U);
  EXPECT_EQ(ranged.body(), body_.substr(100, ranged.body().size()));
  // The failed write is not followed by another attempt at the download.
  EXPECT_EQ(ranged_->Ranges(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1000}}));

  GoneAfter whole(20);
  auto st = Serve(kPath, whole);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("download " + *BlobKey(sha_, kTask) + ": "));
}

}  // namespace
}  // namespace tavix::xqsbackup
