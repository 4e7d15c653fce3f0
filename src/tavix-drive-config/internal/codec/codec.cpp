#include "tavix-drive-config/internal/codec/codec.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavix::drive_config::codec {

Id NewId() {
  // A generator per thread, seeded once from the system's random source: a request id
  // needs to be unique on its connection, not secret, and a system call per request
  // would cost more than the rest of building it.
  thread_local std::uint64_t state = [] {
    std::uint64_t seed = 0;
    std::size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(&seed);
    while (got < sizeof seed) {
      ssize_t n = ::getrandom(p + got, sizeof seed - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) std::abort();  // no random source: nothing safe can be done
      got += static_cast<std::size_t>(n);
    }
    return seed;
  }();
  // splitmix64
  auto next = [] {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  Id id;
  const std::uint64_t halves[2] = {next(), next()};
  std::memcpy(id.data(), halves, sizeof halves);
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);  // version 4
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string IdText(const Id& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0f]);
  }
  return out;
}

void Packet::Set(std::string_view bytes) {
  uuid_ = {};
  if (bytes.size() < kIdSize) {
    valid_ = false;
    msg_.clear();
    return;
  }
  std::memcpy(uuid_.data(), bytes.data(), kIdSize);
  msg_.assign(bytes.substr(kIdSize));
  valid_ = true;
}

std::string Packet::Byte() const {
  std::string out(kHeaderSize + msg_.size(), '\0');
  auto len = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < kLengthSize; ++i) out[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  std::memcpy(out.data() + kLengthSize, uuid_.data(), kIdSize);
  std::memcpy(out.data() + kHeaderSize, msg_.data(), msg_.size());
  return out;
}

pellix::Result<std::string> Frame(const Id& id, std::string_view body) {
  if (body.size() > kMaxFrameSize - kHeaderSize) {
    return pellix::Failf("frame of {} bytes passes the limit of {} bytes", body.size() + kHeaderSize, kMaxFrameSize);
  }
  return Packet(id, std::string(body)).Byte();
}

void Stream::Append(std::string_view bytes) {
  const std::size_t dropped = std::min(skip_, bytes.size());
  skip_ -= dropped;
  bytes.remove_prefix(dropped);
  if (bytes.empty()) return;
  // Cut bytes are dropped once they make up most of the buffer, so it does not grow
  // without end on a long-lived connection.
  if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  buf_.append(bytes);
}

std::uint32_t Stream::LengthField() const {
  std::uint32_t len = 0;
  for (std::size_t i = 0; i < kLengthSize; ++i) {
    len |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(buf_[off_ + i])) << (8 * i);
  }
  return len;
}

bool Stream::Malformed() const {
  if (Buffered() < kLengthSize) return false;
  std::uint32_t len = LengthField();
  return len < kHeaderSize || len > kMaxFrameSize;
}

bool Stream::Oversize() const { return Buffered() >= kLengthSize && LengthField() > kMaxFrameSize; }

std::optional<std::pair<Id, std::uint32_t>> Stream::SkipOversize() {
  if (!Oversize() || Buffered() < kHeaderSize) return std::nullopt;
  const std::uint32_t len = LengthField();
  Id id;
  std::memcpy(id.data(), buf_.data() + off_ + kLengthSize, kIdSize);
  const std::size_t now = std::min<std::size_t>(len, Buffered());
  off_ += now;
  skip_ = len - now;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return std::pair{id, len};
}

std::uint32_t Stream::Peek() const {
  if (Buffered() < kHeaderSize || Malformed()) return 0;
  std::uint32_t len = LengthField();
  return len > Buffered() ? 0 : len;
}

std::string Stream::Slice() {
  std::uint32_t len = Peek();
  if (len == 0) return {};
  std::string out = buf_.substr(off_ + kLengthSize, len - kLengthSize);
  off_ += len;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
  return out;
}

}  // namespace tavix::drive_config::codec
