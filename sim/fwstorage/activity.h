// What the console's disks and spaces report about their work: cumulative read and write
// counters, the rates over the last sample and each disk's temperature.
//
// Each sample adds what every pool saw since the one before (what the pool's sources
// measured, see meter.h, the I/O a command added, and a small idle drift of journal and
// metadata writes) to the pool's counters, and spreads it over the pool's member disks
// the way their RAID layout carries it: a mirror writes everything to each member, a
// parity array writes its data and parity share to each, every member reads its share.
// Every disk, in a pool or not, also reads a little on its own. Counters only grow.
//
// A disk's temperature moves, a little at a time, towards a level that is its idle
// level (31 to 34 °C for a hard disk, 33 to 36 °C for an SSD) plus up to 11 °C as its
// throughput nears what the disk can do, and wanders slightly; it always lies within 30
// to 45 °C. A disk record's "temperature" pins it to that value.
//
// The drift, the idle levels and the wander come from a seeded generator, and each sample
// is told how much time it stands for: the same seed, state and samples give the same
// figures every time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include <boost/json/object.hpp>

namespace tavsim::fwstorage {

inline constexpr std::uint32_t kMinTemperature = 30;
inline constexpr std::uint32_t kMaxTemperature = 45;

// Bytes and operations, read and written.
struct Io {
  std::uint64_t read_bytes = 0;
  std::uint64_t write_bytes = 0;
  std::uint64_t read_ops = 0;
  std::uint64_t write_ops = 0;

  Io& operator+=(const Io& o) {
    read_bytes += o.read_bytes;
    write_bytes += o.write_bytes;
    read_ops += o.read_ops;
    write_ops += o.write_ops;
    return *this;
  }
  bool operator==(const Io&) const = default;
};

// What one disk or space reports.
struct Figures {
  Io total;  // since the simulator first saw the disk or pool
  double read_bytes_per_sec = 0;
  double write_bytes_per_sec = 0;
  double read_ops_per_sec = 0;
  double write_ops_per_sec = 0;
  std::uint32_t temperature = 0;  // °C; disks only
};

struct Sample {
  std::uint64_t number = 0;               // samples taken so far, this one included
  std::map<std::string, Figures> disks;   // by disk id
  std::map<std::string, Figures> pools;   // by pool id
};

// Not safe for concurrent use: its owner serialises the calls.
class Activity {
 public:
  explicit Activity(std::uint64_t seed) : rng_(seed) {}

  // Restarts the generator; figures taken so far stay.
  void Reseed(std::uint64_t seed) { rng_.seed(seed); }
  // I/O that the pool's next sample adds (a command's).
  void Add(const std::string& pool, const Io& io) { added_[pool] += io; }

  // Takes a sample of the state's disks and pools: measured holds what each pool's
  // sources saw since the last sample, elapsed the time the sample stands for (zero for
  // the first one, which sets the counters going and has no rates). Disks and pools that
  // left the state are forgotten.
  const Sample& Take(const boost::json::object& doc, const std::map<std::string, Io>& measured,
                     std::chrono::duration<double> elapsed);
  const Sample& latest() const { return latest_; }

 private:
  struct Heat {
    double idle = 0;         // °C the disk settles at without I/O
    double temperature = 0;  // °C now
  };
  double Uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
  Io Drift(double seconds, double read_per_sec, double write_per_sec, std::uint64_t block);

  std::mt19937_64 rng_;
  std::map<std::string, Io> added_;   // by pool id, for the next sample
  std::map<std::string, Heat> heat_;  // by disk id
  Sample latest_;
};

}  // namespace tavsim::fwstorage
