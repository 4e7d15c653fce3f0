/*
 * Gives a forward-only stream a Seek: ahead by reading and discarding bytes, back by closing the
 * stream, getting a fresh one from the factory and skipping from its start. pos_ counts the bytes
 * taken from the current stream, so the first stream and each fresh one must begin at byte 0. With
 * reader_ empty, reads fail.
 */
#include "internal/filestore/seekable.h"

#include <algorithm>
#include <array>

namespace tavix::filestore {

namespace {
constexpr std::size_t kSkipChunk = 8192;
}  // namespace

ReadSeekerWrapper::ReadSeekerWrapper(std::unique_ptr<Stream> first, std::int64_t size, StreamFactory factory)
    : reader_(std::move(first)), size_(size), factory_(std::move(factory)) {}

pellix::Result<std::size_t> ReadSeekerWrapper::Read(std::span<std::byte> buf) {
  if (!reader_) return pellix::Fail(pellix::Errorf("read: the stream is closed"));
  auto n = reader_->Read(buf);
  if (n) pos_ += static_cast<std::int64_t>(*n);
  return n;
}

// Needs an open reader_. Skipping 20000 bytes takes chunks of 8192, 8192 and 3616.
pellix::Result<std::int64_t> ReadSeekerWrapper::SkipTo(std::int64_t target) {
  std::array<std::byte, kSkipChunk> scratch;
  while (pos_ < target) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(target - pos_, kSkipChunk));
    // Read the chunk whole; a stream that ends early ends the skipping.
    std::size_t got = 0;
    while (got < want) {
      auto n = reader_->Read(std::span(scratch).first(want).subspan(got));
      if (!n) {
        // Bytes taken before the failure still count, or pos_ would fall behind the stream.
        pos_ += static_cast<std::int64_t>(got);
        return pellix::Fail(std::move(n).error());
      }
      if (*n == 0) {
        pos_ += static_cast<std::int64_t>(got);
        return pos_;
      }
      got += *n;
    }
    pos_ += static_cast<std::int64_t>(got);
  }
  return pos_;
}

pellix::Result<std::int64_t> ReadSeekerWrapper::Seek(std::int64_t offset, eta::Whence whence) {
  std::int64_t target = 0;
  switch (whence) {
    case eta::Whence::kStart:
      target = offset;
      break;
    case eta::Whence::kCurrent:
      target = pos_ + offset;
      break;
    case eta::Whence::kEnd:
      if (offset == 0) return size_;  // the size, without reading or moving
      target = size_ + offset;
      if (target < 0) return pellix::Fail(pellix::Errorf("seek position before start of file"));
      break;
    default:
      return pellix::Fail(pellix::Errorf("invalid whence: {}", static_cast<int>(whence)));
  }
  if (target == pos_) return pos_;
  if (!reader_) return pellix::Fail(pellix::Errorf("seek: the stream is closed"));
  // size_ is no bound here: seeking a 100-byte stream to 150 stops at its end and returns 100.
  if (target > pos_) return SkipTo(target);
  // Checked before the close, so without a factory the current stream stays open.
  if (!factory_) return pellix::Fail(pellix::Errorf("cannot seek backward: reader factory not available"));
  (void)reader_->Close();
  reader_.reset();  // closed once; after a failed reopen reads fail instead of touching it
  auto fresh = factory_();
  if (!fresh) return pellix::Fail(pellix::Wrap(std::move(fresh).error(), "re-acquire reader"));
  reader_ = std::move(*fresh);
  // Going from 5000 back to 1000, the skip below discards 1000 bytes counted from here.
  pos_ = 0;
  if (target <= 0) return pos_;
  return SkipTo(target);
}

pellix::Status ReadSeekerWrapper::Close() {
  if (!reader_) return pellix::Ok();
  auto st = reader_->Close();
  // Dropped even when its Close failed, so a second Close returns Ok.
  reader_.reset();
  return st;
}

}  // namespace tavix::filestore
