// A Bloom filter of inode numbers, used by the ledger rebuild to tell which ledger rows
// are certainly stale: at least 10 bits per expected inode, seven probes by double
// hashing over the 64-bit finaliser of MurmurHash3.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace tavix::worm {

class InoBloom {
 public:
  // Sized for a ledger of `rows` rows: m = 10 * max(1024, rows + rows / 4) bits.
  explicit InoBloom(std::int64_t rows) {
    const std::uint64_t n = static_cast<std::uint64_t>(std::max<std::int64_t>(rows, 0));
    m_ = 10 * std::max<std::uint64_t>(1024, n + n / 4);
    words_.assign((m_ + 63) / 64, 0);
  }

  static constexpr std::uint64_t Mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
  static constexpr int kProbes = 7;

  // The bit positions of an inode.
  [[nodiscard]] std::array<std::uint64_t, 7> Probes(std::int64_t ino) const {
    const std::uint64_t x = static_cast<std::uint64_t>(ino);
    const std::uint64_t h1 = Mix(x);
    const std::uint64_t h2 = Mix(x ^ 0x9e3779b97f4a7c15ULL) | 1;
    std::array<std::uint64_t, kProbes> out{};
    for (int i = 0; i < kProbes; ++i) out[i] = (h1 + static_cast<std::uint64_t>(i) * h2) % m_;
    return out;
  }
  void Add(std::int64_t ino) {
    for (auto p : Probes(ino)) words_[p / 64] |= std::uint64_t{1} << (p % 64);
  }
  [[nodiscard]] bool MayContain(std::int64_t ino) const {
    for (auto p : Probes(ino))
      if ((words_[p / 64] & (std::uint64_t{1} << (p % 64))) == 0) return false;
    return true;
  }
  [[nodiscard]] std::uint64_t bits() const { return m_; }
  [[nodiscard]] std::size_t words() const { return words_.size(); }

 private:
  std::uint64_t m_ = 0;
  std::vector<std::uint64_t> words_;
};

}  // namespace tavix::worm
