/*
 * Tests the seekable wrapper against an in-memory stream whose opens, reads and closes are
 * counted, so a case can check what a seek cost as well as where it landed. Fixture ties the text,
 * the counters and the wrapper together, and its factory opens further streams on the same text
 * and counters. The digit at position p is p % 10, so the few characters read after a seek show
 * whether the underlying stream stands where the wrapper says. Failures come from a stream that
 * fails from a given position and from a factory that fails.
 */
#include "internal/filestore/seekable.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace tavix::filestore {
namespace {

// The content "0123456789..." read in pieces of at most `piece` bytes, counting reads.
struct Counters {
  int opens = 0;
  int reads = 0;
  int closes = 0;
};

// Holds the counters by reference, so they must outlive the stream; streams given the same
// Counters add to the same totals.
class TextStream final : public Stream {
 public:
  TextStream(std::string text, std::size_t piece, Counters& counters, std::size_t fail_at = std::string::npos)
      : text_(std::move(text)), piece_(piece), counters_(counters), fail_at_(fail_at) {}
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    ++counters_.reads;
    // Checked only as a read begins, so a read may run past fail_at_: with pieces of 7 and
    // fail_at_ 20, the reads at 0, 7 and 14 succeed and the one at 21 fails.
    if (pos_ >= fail_at_) return pellix::Fail(pellix::Errorf("disk read failed"));
    // pos_ never exceeds the text's length, so the subtraction cannot wrap; at the end n becomes
    // 0, which is how a stream tells its end.
    const std::size_t n = std::min({buf.size(), piece_, text_.size() - pos_});
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::byte>(text_[pos_ + i]);
    pos_ += n;
    return n;
  }
  pellix::Status Close() override {
    ++counters_.closes;
    return pellix::Ok();
  }

 private:
  std::string text_;
  std::size_t piece_;
  Counters& counters_;
  std::size_t pos_ = 0;
  std::size_t fail_at_;
};

std::string Content(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

struct Fixture {
  explicit Fixture(std::size_t size, bool with_factory = true, std::size_t piece = 7) : text(Content(size)) {
    StreamFactory factory;
    // The lambda captures this, so the fixture must stay where it was built.
    if (with_factory) factory = [this, piece]() -> pellix::Result<std::unique_ptr<Stream>> { return Open(piece); };
    wrapper = std::make_unique<ReadSeekerWrapper>(*Open(piece), static_cast<std::int64_t>(size), factory);
  }
  pellix::Result<std::unique_ptr<Stream>> Open(std::size_t piece) {
    ++counters.opens;
    return std::unique_ptr<Stream>(std::make_unique<TextStream>(text, piece, counters));
  }
  std::string ReadSome(std::size_t n) {
    std::string out(n, '\0');
    // A single read, so asking for more than the piece size gives a short result.
    auto got = wrapper->Read(std::as_writable_bytes(std::span(out)));
    EXPECT_TRUE(got);
    out.resize(got ? *got : 0);
    return out;
  }

  std::string text;
  Counters counters;
  // Declared last and so destroyed first, while the counters its stream refers to still exist.
  std::unique_ptr<ReadSeekerWrapper> wrapper;
};

TEST(ReadSeekerWrapper, SizeThenStartCostsNothing) {
  Fixture f(100);
  auto end = f.wrapper->Seek(0, eta::Whence::kEnd);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 100);
  auto start = f.wrapper->Seek(0, eta::Whence::kStart);
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, 0);
  // Compared before ReadSome below, which adds a read of its own.
  EXPECT_EQ(f.counters.reads, 0);
  EXPECT_EQ(f.counters.opens, 1);
  EXPECT_EQ(f.ReadSome(3), "012");
}

TEST(ReadSeekerWrapper, Seeks) {
  struct Step {
    std::int64_t offset;
    eta::Whence whence;
    std::int64_t want;  // -1: a failure
    std::string error = {};
  };
  struct Case {
    std::string name;
    std::size_t size;
    bool factory;
    std::vector<Step> steps;
    int opens;
    std::string next;  // what a read after the steps gives
  };
  // Each `next` follows from the position reached: 10 and then 5 more gives 15, so the read starts
  // at '5'. After a refused backward seek the position is still 50, so the read gives "0123" from
  // there.
  const std::vector<Case> cases = {
      {"forward skips across chunk boundaries", 20000, true, {{9000, eta::Whence::kStart, 9000}}, 1, "0123"},
      {"forward from the current position", 100, true,
       {{10, eta::Whence::kStart, 10}, {5, eta::Whence::kCurrent, 15}}, 1, "5678"},
      {"from the end", 100, true, {{-10, eta::Whence::kEnd, 90}}, 1, "0123"},
      {"backward reopens", 100, true, {{50, eta::Whence::kStart, 50}, {12, eta::Whence::kStart, 12}}, 2, "2345"},
      {"backward without a factory fails", 100, false,
       {{50, eta::Whence::kStart, 50}, {10, eta::Whence::kStart, -1, "cannot seek backward: reader factory not available"}},
       1, "0123"},
      {"past the end stops at the end", 100, true, {{500, eta::Whence::kStart, 100}}, 1, ""},
      {"before the start from the end fails", 0, true,
       {{-1, eta::Whence::kEnd, -1, "seek position before start of file"}}, 1, ""},
      {"a negative target from the current position gives 0", 100, true,
       {{30, eta::Whence::kStart, 30}, {-40, eta::Whence::kCurrent, 0}}, 2, "0123"},
      {"an unknown whence fails", 100, true, {{1, static_cast<eta::Whence>(7), -1, "invalid whence: 7"}}, 1, "0123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.size, c.factory);
    for (const auto& s : c.steps) {
      auto got = f.wrapper->Seek(s.offset, s.whence);
      if (s.want < 0) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), s.error);
      } else {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, s.want);
      }
    }
    EXPECT_EQ(f.counters.opens, c.opens);
    // opens counts the first stream too, so one reopening gives 2 opens and 1 close.
    EXPECT_EQ(f.counters.closes, c.opens - 1) << "every replaced stream is closed";
    EXPECT_EQ(f.ReadSome(4), c.next);
  }
}

TEST(ReadSeekerWrapper, FailuresWhileSkippingAndReopening) {
  Counters counters;
  ReadSeekerWrapper failing(std::make_unique<TextStream>(Content(100), 7, counters, 20), 100);
  auto got = failing.Seek(50, eta::Whence::kStart);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "disk read failed");
  EXPECT_EQ(failing.Position(), 21) << "the bytes read before the failure count";

  Counters c2;
  ReadSeekerWrapper no_reopen(std::make_unique<TextStream>(Content(100), 7, c2), 100,
                              []() -> pellix::Result<std::unique_ptr<Stream>> { return pellix::Failf("gone"); });
  ASSERT_TRUE(no_reopen.Seek(30, eta::Whence::kStart));
  auto back = no_reopen.Seek(5, eta::Whence::kStart);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message(), "re-acquire reader: gone");
  EXPECT_EQ(no_reopen.Position(), 30);
  std::array<std::byte, 4> buf;
  EXPECT_FALSE(no_reopen.Read(buf)) << "the closed stream is not read again";
  ASSERT_TRUE(no_reopen.Close());
  // The Close above adds nothing to the count, since the old stream was already closed and no new
  // one took its place.
  EXPECT_EQ(c2.closes, 1) << "the stream was closed once, before the failed reopen";
}

}  // namespace
}  // namespace tavix::filestore
