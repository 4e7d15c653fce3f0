// Where the simulator sees the I/O a pool really gets:
// - an image pool (a Btrfs image loop-mounted on the pool's folder, see core/image.h): the
//   kernel's counters of its loop device, the one whose backing file is the image
//   (<sys>/block/loop*/loop/backing_file), read from <sys>/block/<loop>/stat;
// - any other pool, a folder of the sandbox: the growth of the bytes its files hold, as
//   written bytes (one operation per 128 KiB); its reads are not seen.
// Each measure answers what every pool saw since the one before. A pool's first measure
// takes its baseline and answers nothing; so do counters that went back (the image was
// mounted again, on another device) and a pool whose figures cannot be read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/configsvc/usage_tally.h"
#include "sim/core/tree.h"
#include "sim/fwstorage/activity.h"

namespace tavsim::fwstorage {

// The counters of a block device's stat text (/sys/block/<dev>/stat: read I/Os, read
// merges, read sectors, read ticks, write I/Os, write merges, write sectors, ...; sectors
// of 512 bytes); nullopt when the text is not one.
[[nodiscard]] std::optional<Io> ParseBlockStat(std::string_view text);

// The loop device ("loop3") of sys_block ("/sys/block") whose backing file is image.
[[nodiscard]] std::optional<std::string> LoopDeviceOf(const std::string& sys_block, const std::string& image);

// One pool to measure: its folder, and its image file when it is an image pool.
struct PoolSource {
  std::string id;
  std::string folder;
  std::string image;  // empty: not an image pool
};

// Not safe for concurrent use: its owner serialises the calls.
class PoolMeter {
 public:
  explicit PoolMeter(std::string sys_block = "/sys/block");

  // What each pool saw since the last measure; pools no longer given are forgotten.
  std::map<std::string, Io> Measure(const core::Tree& sandbox, const std::vector<PoolSource>& pools);

 private:
  struct Seen {
    std::string loop;             // the image's loop device when last read
    std::optional<Io> counters;   // its counters then
    std::optional<std::uint64_t> usage;  // the folder's bytes when last read
  };
  std::optional<Io> LoopIo(const PoolSource& pool, Seen& seen);
  std::optional<Io> UsageIo(const core::Tree& sandbox, const PoolSource& pool, Seen& seen);

  std::string sys_block_;
  std::unique_ptr<configsvc::UsageTally> tally_;  // null when the kernel gives no watches
  std::map<std::string, Seen> seen_;               // by pool id
};

}  // namespace tavsim::fwstorage
