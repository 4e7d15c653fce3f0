#include "sim/fwstorage/meter.h"

#include <charconv>
#include <filesystem>

#include "pellix/fileio/fileio.h"

namespace tavsim::fwstorage {

namespace {

constexpr std::uint64_t kSectorBytes = 512;
constexpr std::uint64_t kWriteOpBytes = 128 * 1024;

// A small file of the kernel's (sysfs), or nullopt when it cannot be read.
std::optional<std::string> ReadSmall(const std::string& path) {
  auto text = pellix::fileio::ReadFile(path, 4096);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The backing file of a loop device, without the line's end.
std::optional<std::string> BackingFile(const std::string& sys_block, const std::string& loop) {
  auto text = ReadSmall(sys_block + "/" + loop + "/loop/backing_file");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\0')) text->pop_back();
  return text;
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : c.string();
}

// Every counter of a is at least that of b.
bool NotBelow(const Io& a, const Io& b) {
  return a.read_bytes >= b.read_bytes && a.write_bytes >= b.write_bytes && a.read_ops >= b.read_ops &&
         a.write_ops >= b.write_ops;
}

Io Minus(const Io& a, const Io& b) {
  return {.read_bytes = a.read_bytes - b.read_bytes,
          .write_bytes = a.write_bytes - b.write_bytes,
          .read_ops = a.read_ops - b.read_ops,
          .write_ops = a.write_ops - b.write_ops};
}

}  // namespace

std::optional<Io> ParseBlockStat(std::string_view text) {
  std::uint64_t f[7];
  std::size_t i = 0;
  std::size_t pos = 0;
  while (i < 7) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= text.size() || text[pos] == '\n') return std::nullopt;
    const char* begin = text.data() + pos;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(begin, end, f[i]);
    if (ec != std::errc() || (p != end && *p != ' ' && *p != '\t' && *p != '\n')) return std::nullopt;
    pos = static_cast<std::size_t>(p - text.data());
    ++i;
  }
  return Io{.read_bytes = f[2] * kSectorBytes, .write_bytes = f[6] * kSectorBytes, .read_ops = f[0], .write_ops = f[4]};
}

std::optional<std::string> LoopDeviceOf(const std::string& sys_block, const std::string& image) {
  const std::string want = Canonical(image);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sys_block, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("loop")) continue;
    auto backing = BackingFile(sys_block, name);
    if (backing && (*backing == want || *backing == image)) return name;
  }
  return std::nullopt;
}

PoolMeter::PoolMeter(std::string sys_block) : sys_block_(std::move(sys_block)) {
  if (auto tally = configsvc::UsageTally::New()) tally_ = std::move(*tally);
}

std::optional<Io> PoolMeter::LoopIo(const PoolSource& pool, Seen& seen) {
  // The device found last time, while its backing file is still the image; else a search.
  std::string loop = seen.loop;
  if (!loop.empty()) {
    auto backing = BackingFile(sys_block_, loop);
    if (!backing || (*backing != Canonical(pool.image) && *backing != pool.image)) loop.clear();
  }
  if (loop.empty()) loop = LoopDeviceOf(sys_block_, pool.image).value_or("");
  if (loop.empty()) return std::nullopt;
  auto text = ReadSmall(sys_block_ + "/" + loop + "/stat");
  auto now = text ? ParseBlockStat(*text) : std::nullopt;
  if (!now) return std::nullopt;
  Io delta;
  if (seen.counters && loop == seen.loop && NotBelow(*now, *seen.counters)) delta = Minus(*now, *seen.counters);
  seen.loop = loop;
  seen.counters = now;
  seen.usage.reset();
  return delta;
}

std::optional<Io> PoolMeter::UsageIo(const core::Tree& sandbox, const PoolSource& pool, Seen& seen) {
  auto usage = tally_ ? tally_->Usage(sandbox, pool.folder) : sandbox.Usage(pool.folder);
  if (!usage) return std::nullopt;
  Io delta;
  if (seen.usage && *usage > *seen.usage) {
    delta.write_bytes = *usage - *seen.usage;
    delta.write_ops = (delta.write_bytes + kWriteOpBytes - 1) / kWriteOpBytes;
  }
  seen.usage = *usage;
  seen.counters.reset();
  return delta;
}

std::map<std::string, Io> PoolMeter::Measure(const core::Tree& sandbox, const std::vector<PoolSource>& pools) {
  std::map<std::string, Io> out;
  std::map<std::string, Seen> kept;
  for (const auto& pool : pools) {
    Seen seen;
    if (auto it = seen_.find(pool.id); it != seen_.end()) seen = std::move(it->second);
    std::optional<Io> io;
    if (!pool.image.empty()) io = LoopIo(pool, seen);
    if (!io) io = UsageIo(sandbox, pool, seen);
    if (io && !(*io == Io{})) out[pool.id] = *io;
    kept[pool.id] = std::move(seen);
  }
  seen_ = std::move(kept);
  return out;
}

}  // namespace tavsim::fwstorage
