// A small coverage-guided fuzzing driver for targets written against the common
// `LLVMFuzzerTestOneInput(const uint8_t*, size_t)` entry point.
//
// The code under test is built with g++ -fsanitize-coverage=trace-pc,trace-cmp (plus
// AddressSanitizer and UndefinedBehaviorSanitizer); this file supplies the hooks those
// flags call. Every basic block reached bumps a counter for the edge (previous block,
// this block); an input that reaches an edge, or an edge count bucket, never seen before
// joins the corpus. Comparisons record their operands so that the mutator can put the
// value a parser compares against into the input.
//
//   fuzz_<name> [options] PATH...
//     PATH           a folder of inputs (read) or one input file
//     -seconds=N     fuzz for N seconds after the corpus has run (0: only run the corpus)
//     -runs=N        stop after N executions in total (0: no limit)
//     -max_len=N     longest generated input (default 4096)
//     -timeout=MS    an input taking more CPU time is a hang (default 10000; on the clock
//                    it may take six times as long, at least a minute)
//     -seed=N        random seed (default: from the clock)
//     -out=DIR       write inputs that found new coverage into DIR
//     -artifacts=DIR write the crashing or hanging input into DIR (default .)
//     -quiet         only the final summary line
//     -minimize      shrink the one input file given: see below
// Given only files (no folder and no -seconds), each file runs once: the way to replay a
// crash. A crash is whatever the sanitizers report, an uncaught exception or a signal; the
// input is saved as crash-<hash> (or timeout-<hash>) and the process exits non-zero.
//
// With -minimize, the input (a crash or timeout found earlier) is cut down: runs of whole
// lines, then byte ranges of halving length, are removed for as long as what remains
// still fails the same way (the sanitizer's summary line, the failed assertion, the
// uncaught exception, the signal, or the time limit). Each candidate runs in a child
// process of its own. The result is written as minimized-<hash> into -artifacts; -runs
// bounds the candidates (default 5000) and -seconds the time.
//
// This file is built without coverage hooks of its own.

#include <dirent.h>
#include <pthread.h>
#include <time.h>
#include <fcntl.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" void __sanitizer_set_death_callback(void (*callback)());

// The hooks and the coverage scan run millions of times per second: no sanitizer checks
// in them.
#define TAVIX_FUZZ_HOT __attribute__((no_sanitize("address", "undefined"))) inline

namespace {

using Clock = std::chrono::steady_clock;

// ---- Coverage ---------------------------------------------------------------------

constexpr std::size_t kMapSize = std::size_t{1} << 16;
alignas(64) std::uint8_t g_map[kMapSize];
thread_local std::uintptr_t t_prev = 0;

TAVIX_FUZZ_HOT std::uintptr_t Scramble(std::uintptr_t pc) {
  pc ^= pc >> 17;
  pc *= 0xed5ad4bbU;
  pc ^= pc >> 11;
  return pc & (kMapSize - 1);
}

// ---- Comparison operands ---------------------------------------------------------

struct IntCmp {
  std::uint64_t a, b;
  std::uint8_t size;
};
constexpr std::size_t kIntCmps = 512;
IntCmp g_int_cmps[kIntCmps];
std::atomic<std::uint32_t> g_int_pos{0};

struct BytesCmp {
  std::uint8_t a[32], b[32];
  std::uint8_t len;
};
constexpr std::size_t kBytesCmps = 256;
BytesCmp g_bytes_cmps[kBytesCmps];
std::atomic<std::uint32_t> g_bytes_pos{0};

std::atomic<bool> g_recording{false};

// A compare of our own: memcmp would call the hook again.
bool Same(const void* a, const void* b, std::size_t n) {
  const auto* x = static_cast<const std::uint8_t*>(a);
  const auto* y = static_cast<const std::uint8_t*>(b);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

TAVIX_FUZZ_HOT void RecordInt(std::uint64_t a, std::uint64_t b, std::uint8_t size) {
  if (a == b || !g_recording.load(std::memory_order_relaxed)) return;
  // Not a read-modify-write: a lost slot now and then is cheaper than a locked add.
  const std::uint32_t i = g_int_pos.load(std::memory_order_relaxed);
  g_int_pos.store(i + 1, std::memory_order_relaxed);
  g_int_cmps[i % kIntCmps] = IntCmp{a, b, size};
}

void RecordBytes(const void* a, const void* b, std::size_t n) {
  if (n < 2 || !g_recording.load(std::memory_order_relaxed)) return;
  n = std::min<std::size_t>(n, sizeof(BytesCmp::a));
  if (Same(a, b, n)) return;
  const std::uint32_t i = g_bytes_pos.load(std::memory_order_relaxed);
  g_bytes_pos.store(i + 1, std::memory_order_relaxed);
  BytesCmp& c = g_bytes_cmps[i % kBytesCmps];
  std::memcpy(c.a, a, n);
  std::memcpy(c.b, b, n);
  c.len = static_cast<std::uint8_t>(n);
}

std::size_t BoundedLen(const char* s, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return n;
}

}  // namespace

extern "C" {

__attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const std::uintptr_t cur = Scramble(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
  ++g_map[cur ^ t_prev];
  t_prev = cur >> 1;
}

void __sanitizer_cov_trace_cmp1(std::uint8_t a, std::uint8_t b) { RecordInt(a, b, 1); }
void __sanitizer_cov_trace_cmp2(std::uint16_t a, std::uint16_t b) { RecordInt(a, b, 2); }
void __sanitizer_cov_trace_cmp4(std::uint32_t a, std::uint32_t b) { RecordInt(a, b, 4); }
void __sanitizer_cov_trace_cmp8(std::uint64_t a, std::uint64_t b) { RecordInt(a, b, 8); }
void __sanitizer_cov_trace_const_cmp1(std::uint8_t a, std::uint8_t b) { RecordInt(a, b, 1); }
void __sanitizer_cov_trace_const_cmp2(std::uint16_t a, std::uint16_t b) { RecordInt(a, b, 2); }
void __sanitizer_cov_trace_const_cmp4(std::uint32_t a, std::uint32_t b) { RecordInt(a, b, 4); }
void __sanitizer_cov_trace_const_cmp8(std::uint64_t a, std::uint64_t b) { RecordInt(a, b, 8); }
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}

void __sanitizer_cov_trace_switch(std::uint64_t val, std::uint64_t* cases) {
  const std::uint64_t n = cases[0];
  const std::uint8_t size = static_cast<std::uint8_t>(cases[1] / 8);
  for (std::uint64_t i = 0; i < n && i < 4; ++i) RecordInt(val, cases[2 + (val + i) % n], size);
}

// Called by the sanitizers' interceptors of the string and memory compares.
void __sanitizer_weak_hook_memcmp(void*, const void* s1, const void* s2, std::size_t n, int result) {
  if (result != 0) RecordBytes(s1, s2, n);
}
void __sanitizer_weak_hook_strncmp(void*, const char* s1, const char* s2, std::size_t n, int result) {
  if (result != 0) RecordBytes(s1, s2, std::min(BoundedLen(s1, n), BoundedLen(s2, n)));
}
void __sanitizer_weak_hook_strcmp(void*, const char* s1, const char* s2, int result) {
  if (result != 0) RecordBytes(s1, s2, std::min(BoundedLen(s1, 32), BoundedLen(s2, 32)));
}
void __sanitizer_weak_hook_strcasecmp(void*, const char* s1, const char* s2, int result) {
  if (result != 0) RecordBytes(s1, s2, std::min(BoundedLen(s1, 32), BoundedLen(s2, 32)));
}
void __sanitizer_weak_hook_strncasecmp(void*, const char* s1, const char* s2, std::size_t n, int result) {
  if (result != 0) RecordBytes(s1, s2, std::min(BoundedLen(s1, n), BoundedLen(s2, n)));
}

// Defaults; the environment's ASAN_OPTIONS and UBSAN_OPTIONS still override them.
const char* __asan_default_options() {
  return "handle_abort=1:max_allocation_size_mb=2048:hard_rss_limit_mb=3072:allocator_may_return_null=0:"
         "detect_leaks=1:malloc_context_size=8:quarantine_size_mb=64";
}
// UBSan keeps its own copy of the death callback: it aborts instead, which the handlers
// above catch.
const char* __ubsan_default_options() { return "halt_on_error=1:abort_on_error=1:print_stacktrace=1"; }

}  // extern "C"

namespace {

// ---- Inputs ------------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

std::uint64_t Hash(const Bytes& b) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t c : b) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

std::string HexHash(const Bytes& b) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, Hash(b));
  return buf;
}

bool ReadFile(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void WriteFile(const std::string& path, const Bytes& b) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  std::size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string p = dir + "/" + e->d_name;
    if (!IsDir(p)) out.push_back(p);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Random numbers ----------------------------------------------------------------

struct Rng {
  std::uint64_t s;
  std::uint64_t Next() {
    s += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); n > 0.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }
  bool OneIn(std::size_t n) { return Below(n) == 0; }
};

// ---- State shared with the crash and hang handlers -------------------------------

struct Options {
  double seconds = 0;
  std::uint64_t runs = 0;
  std::size_t max_len = 4096;
  std::uint64_t timeout_ms = 10000;
  std::uint64_t seed = 0;
  std::string out_dir;
  std::string artifacts = ".";
  bool quiet = false;
  bool minimize = false;
};

Options g_opts;
Bytes g_current;  // the input being run, saved when it crashes
std::atomic<std::int64_t> g_run_start_ns{0};  // 0 while no input runs
std::atomic<std::int64_t> g_run_start_cpu_ns{0};
clockid_t g_main_cpu_clock;  // CPU time of the thread that runs the inputs
std::atomic<bool> g_reported{false};
bool g_replay = false;  // inputs are files already: nothing to save

void SaveArtifact(const char* kind) {
  if (g_reported.exchange(true)) return;
  if (g_replay) {
    std::fprintf(stderr, "fuzz: %s on an input of %zu bytes\n", kind, g_current.size());
    return;
  }
  std::string path = g_opts.artifacts + "/" + kind + "-" + HexHash(g_current);
  WriteFile(path, g_current);
  std::fprintf(stderr, "fuzz: %s input of %zu bytes saved to %s\n", kind, g_current.size(), path.c_str());
}

void OnDeath() { SaveArtifact("crash"); }

void OnSignal(int sig) {
  std::fprintf(stderr, "fuzz: signal %d (%s)\n", sig, strsignal(sig));
  SaveArtifact("crash");
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void OnTerminate() {
  std::fprintf(stderr, "fuzz: uncaught exception\n");
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "fuzz: what(): %s\n", ex.what());
    } catch (...) {
    }
  }
  SaveArtifact("crash");
  std::_Exit(1);
}

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::int64_t MainCpuNs() {
  timespec ts{};
  clock_gettime(g_main_cpu_clock, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// An input hangs when the thread running it has spent the time limit on it, or when six
// times the limit (at least a minute) has passed on the clock: waits that never end burn
// no CPU, and a machine under load stalls whole processes for seconds.
void Watchdog() {
  const std::int64_t limit = static_cast<std::int64_t>(g_opts.timeout_ms) * 1000000;
  const std::int64_t wall_limit = std::max<std::int64_t>(6 * limit, std::int64_t{60} * 1000000000);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::int64_t start = g_run_start_ns.load();
    if (start == 0) continue;
    const std::int64_t cpu = MainCpuNs() - g_run_start_cpu_ns.load();
    if (g_run_start_ns.load() == start && (cpu > limit || NowNs() - start > wall_limit)) {
      std::fprintf(stderr, "fuzz: an input ran longer than %" PRIu64 " ms\n", g_opts.timeout_ms);
      SaveArtifact("timeout");
      std::_Exit(70);
    }
  }
}

// ---- Running one input -------------------------------------------------------------

alignas(64) std::uint8_t g_virgin[kMapSize];  // bucket bits already seen per edge
std::size_t g_edges = 0;
std::uint64_t g_execs = 0;

constexpr std::uint8_t Bucket(unsigned n) {
  if (n == 0) return 0;
  if (n == 1) return 1;
  if (n == 2) return 2;
  if (n == 3) return 4;
  if (n <= 7) return 8;
  if (n <= 15) return 16;
  if (n <= 31) return 32;
  if (n <= 127) return 64;
  return 128;
}

// The buckets of two counts at once (a table of 128 KiB).
constexpr auto kBuckets = [] {
  std::array<std::uint16_t, 65536> t{};
  for (unsigned n = 0; n < 65536; ++n) t[n] = static_cast<std::uint16_t>(Bucket(n & 0xff) | Bucket(n >> 8) << 8);
  return t;
}();

// The bucket bits of the eight counts of a word, in their places.
TAVIX_FUZZ_HOT std::uint64_t Buckets(std::uint64_t counts) {
  return std::uint64_t{kBuckets[counts & 0xffff]} | std::uint64_t{kBuckets[(counts >> 16) & 0xffff]} << 16 |
         std::uint64_t{kBuckets[(counts >> 32) & 0xffff]} << 32 | std::uint64_t{kBuckets[counts >> 48]} << 48;
}

// Folds this run's edge counts into what was seen; true when something was new. Runs
// once per input over the whole map, so it goes a block of four words at a time and
// looks at single counts only where a word holds a new bucket.
__attribute__((no_sanitize("address", "undefined"))) bool MergeCoverage() {
  bool fresh = false;
  const auto* words = reinterpret_cast<const std::uint64_t*>(g_map);
  auto* seen = reinterpret_cast<std::uint64_t*>(g_virgin);
  for (std::size_t w = 0; w < kMapSize / 8; w += 4) {
    if ((words[w] | words[w + 1] | words[w + 2] | words[w + 3]) == 0) continue;
    for (std::size_t k = w; k < w + 4; ++k) {
      if (words[k] == 0) continue;
      const std::uint64_t b = Buckets(words[k]);
      if ((b & ~seen[k]) == 0) continue;
      for (int i = 0; i < 8; ++i) {
        if (((b >> (8 * i)) & 0xff) != 0 && ((seen[k] >> (8 * i)) & 0xff) == 0) ++g_edges;
      }
      seen[k] |= b;
      fresh = true;
    }
  }
  return fresh;
}

// Runs the input; true when it reached new coverage.
bool Execute(const Bytes& input) {
  g_current = input;
  std::memset(g_map, 0, sizeof g_map);
  t_prev = 0;
  g_run_start_cpu_ns.store(MainCpuNs());
  g_run_start_ns.store(NowNs());
  // A heap copy of exactly the input's size, so that reads past its end are caught.
  std::uint8_t* copy = new std::uint8_t[std::max<std::size_t>(input.size(), 1)];
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  g_recording.store(true, std::memory_order_relaxed);
  LLVMFuzzerTestOneInput(copy, input.size());
  g_recording.store(false, std::memory_order_relaxed);
  delete[] copy;
  g_run_start_ns.store(0);
  ++g_execs;
  return MergeCoverage();
}

// ---- Mutations ----------------------------------------------------------------------

constexpr std::uint64_t kInteresting[] = {0,    1,    2,     7,     8,     16,         31,         32,
                                          64,   100,  127,   128,   255,   256,        512,        1000,
                                          1024, 4096, 32767, 32768, 65535, 65536,      0x7fffffff, 0x80000000,
                                          0xffffffff, 0x100000000ULL, 0x7fffffffffffffffULL, 0x8000000000000000ULL,
                                          0xffffffffffffffffULL};

struct Fuzzer {
  Rng rng;
  std::vector<Bytes> corpus;
  std::vector<Bytes> dict;  // comparison operands that once led to new coverage
  bool used_operand = false;
  Bytes last_operand;
  // Inputs grow only as coverage stops coming: short inputs run faster and hold the
  // interesting bytes closer together.
  std::size_t len_cap = 64;
  std::uint64_t last_new = 0;  // executions at the last new coverage

  void PutInt(Bytes& b, std::size_t pos, std::uint64_t v, std::size_t size, bool big_endian) {
    for (std::size_t i = 0; i < size && pos + i < b.size(); ++i) {
      std::size_t shift = big_endian ? (size - 1 - i) * 8 : i * 8;
      b[pos + i] = static_cast<std::uint8_t>(v >> shift);
    }
  }

  void Place(Bytes& b, const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    if (b.empty() || rng.OneIn(2)) {
      std::size_t pos = b.empty() ? 0 : rng.Below(b.size() + 1);
      b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), p, p + n);
    } else {
      std::size_t pos = rng.Below(b.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (pos + i < b.size()) b[pos + i] = p[i];
        else b.push_back(p[i]);
      }
    }
  }

  // Replaces an occurrence of `from` by `to`; false when `from` is not in the input.
  bool Replace(Bytes& b, const std::uint8_t* from, const std::uint8_t* to, std::size_t n) {
    if (n == 0 || b.size() < n) return false;
    std::size_t start = rng.Below(b.size() - n + 1);
    for (std::size_t k = 0; k + n <= b.size(); ++k) {
      std::size_t pos = (start + k) % (b.size() - n + 1);
      if (Same(b.data() + pos, from, n)) {
        std::memcpy(b.data() + pos, to, n);
        return true;
      }
    }
    return false;
  }

  void IntOperand(Bytes& b) {
    const IntCmp c = g_int_cmps[rng.Below(kIntCmps)];
    if (c.size == 0) return;
    std::uint64_t from = c.a, to = c.b;
    if (rng.OneIn(2)) std::swap(from, to);
    const bool big = rng.OneIn(2);
    std::uint8_t f[8], t[8];
    for (std::size_t i = 0; i < c.size; ++i) {
      std::size_t shift = big ? (c.size - 1 - i) * 8 : i * 8;
      f[i] = static_cast<std::uint8_t>(from >> shift);
      t[i] = static_cast<std::uint8_t>(to >> shift);
    }
    if (!Replace(b, f, t, c.size)) Place(b, t, c.size);
    used_operand = true;
    last_operand.assign(t, t + c.size);
    // Numbers in text: the operand's decimal form too.
    if (c.size >= 2 && rng.OneIn(4)) {
      std::string text = std::to_string(to);
      Place(b, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
  }

  void BytesOperand(Bytes& b) {
    const BytesCmp& c = g_bytes_cmps[rng.Below(kBytesCmps)];
    if (c.len == 0) return;
    const std::uint8_t* from = c.a;
    const std::uint8_t* to = c.b;
    if (rng.OneIn(2)) std::swap(from, to);
    if (!Replace(b, from, to, c.len)) Place(b, to, c.len);
    used_operand = true;
    last_operand.assign(to, to + c.len);
  }

  void MutateOnce(Bytes& b) {
    switch (rng.Below(15)) {
      case 0:  // flip a bit
        if (!b.empty()) b[rng.Below(b.size())] ^= static_cast<std::uint8_t>(1u << rng.Below(8));
        break;
      case 1:  // set a byte
        if (!b.empty()) b[rng.Below(b.size())] = static_cast<std::uint8_t>(rng.Next());
        break;
      case 2: {  // set an interesting value of 1, 2, 4 or 8 bytes
        if (b.empty()) break;
        std::size_t size = std::size_t{1} << rng.Below(4);
        std::uint64_t v = kInteresting[rng.Below(std::size(kInteresting))];
        if (rng.OneIn(2)) v = ~v + 1;
        PutInt(b, rng.Below(b.size()), v, size, rng.OneIn(2));
        break;
      }
      case 3:  // add or subtract a little
        if (!b.empty()) b[rng.Below(b.size())] += static_cast<std::uint8_t>(rng.Below(35) - 17);
        break;
      case 4: {  // erase a range
        if (b.size() < 2) break;
        std::size_t pos = rng.Below(b.size());
        std::size_t n = 1 + rng.Below(std::min<std::size_t>(b.size() - pos, 16));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + n));
        break;
      }
      case 5: {  // insert bytes: one value repeated, or random ones
        std::size_t n = 1 + rng.Below(rng.OneIn(8) ? 128 : 8);
        Bytes ins(n);
        const bool same = rng.OneIn(2);
        const std::uint8_t v = static_cast<std::uint8_t>(rng.Next());
        for (auto& c : ins) c = same ? v : static_cast<std::uint8_t>(rng.Next());
        std::size_t pos = b.empty() ? 0 : rng.Below(b.size() + 1);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), ins.begin(), ins.end());
        break;
      }
      case 6: {  // copy a range of the input elsewhere in it
        if (b.size() < 2) break;
        std::size_t from = rng.Below(b.size());
        std::size_t n = 1 + rng.Below(std::min<std::size_t>(b.size() - from, 64));
        Bytes part(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + n));
        Place(b, part.data(), part.size());
        break;
      }
      case 7: {  // splice: this input's head with another's tail
        if (corpus.empty()) break;
        const Bytes& other = corpus[rng.Below(corpus.size())];
        if (other.empty()) break;
        std::size_t cut = b.empty() ? 0 : rng.Below(b.size() + 1);
        std::size_t from = rng.Below(other.size());
        b.resize(cut);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 8: {  // a piece of another input placed into this one
        if (corpus.empty()) break;
        const Bytes& other = corpus[rng.Below(corpus.size())];
        if (other.empty()) break;
        std::size_t from = rng.Below(other.size());
        std::size_t n = 1 + rng.Below(std::min<std::size_t>(other.size() - from, 64));
        Place(b, other.data() + from, n);
        break;
      }
      case 9:
      case 10:
        IntOperand(b);
        break;
      case 11:
      case 12:
        BytesOperand(b);
        break;
      case 13:  // an operand that paid off before
        if (!dict.empty()) {
          const Bytes& d = dict[rng.Below(dict.size())];
          Place(b, d.data(), d.size());
        }
        break;
      case 14: {  // a digit run replaced by another number
        if (b.empty()) break;
        std::size_t pos = rng.Below(b.size());
        while (pos < b.size() && (b[pos] < '0' || b[pos] > '9')) ++pos;
        if (pos == b.size()) break;
        std::size_t end = pos;
        while (end < b.size() && b[end] >= '0' && b[end] <= '9') ++end;
        std::uint64_t v = rng.OneIn(2) ? kInteresting[rng.Below(std::size(kInteresting))] : rng.Below(100000);
        std::string text = std::to_string(v);
        if (rng.OneIn(4)) text = "-" + text;
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(end));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), text.begin(), text.end());
        break;
      }
    }
  }

  Bytes Mutate(const Bytes& parent) {
    Bytes b = parent;
    used_operand = false;
    const std::size_t rounds = std::size_t{1} << rng.Below(4);
    for (std::size_t i = 0; i < rounds; ++i) MutateOnce(b);
    if (b.size() > len_cap) b.resize(std::max(len_cap, parent.size()));
    return b;
  }

  void Keep(const Bytes& b) {
    last_new = g_execs;
    corpus.push_back(b);
    if (!g_opts.out_dir.empty()) WriteFile(g_opts.out_dir + "/" + HexHash(b), b);
    if (used_operand && !last_operand.empty() && dict.size() < 512) dict.push_back(last_operand);
  }

  const Bytes& Pick() {
    // Newer entries are the frontier: half the picks go to the last few.
    if (corpus.size() > 8 && rng.OneIn(2)) return corpus[corpus.size() - 1 - rng.Below(8)];
    return corpus[rng.Below(corpus.size())];
  }
};

// ---- Minimising a finding ------------------------------------------------------------

// What names a child's fault in its standard error: the sanitizer's summary line, with
// the failed assertion's line before it (an abort's summary names only the abort), or
// our own line for an uncaught exception or a signal.
std::string FaultLine(const std::string& log) {
  std::istringstream in(log);
  std::string assertion, summary, ours;
  for (std::string line; std::getline(in, line);) {
    if (assertion.empty() && line.find("Assertion `") != std::string::npos) assertion = line + " | ";
    if (summary.empty() && line.rfind("SUMMARY: ", 0) == 0) summary = line;
    if (ours.empty() && (line.rfind("fuzz: uncaught exception", 0) == 0 || line.rfind("fuzz: signal", 0) == 0)) ours = line;
  }
  if (!summary.empty()) return assertion + summary;
  return assertion + ours;
}

// Runs the input alone in a child process: "" when it runs clean, else what names its
// fault ("timeout" past the time limit).
std::string FaultOf(const Bytes& input, const std::string& log_path) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fuzz: fork");
    std::exit(2);
  }
  if (pid == 0) {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
    g_replay = true;
    Execute(input);
    std::_Exit(0);
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_opts.timeout_ms);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return "lost child";
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return "timeout";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  Bytes log;
  ReadFile(log_path, log);
  std::string line = FaultLine(std::string(log.begin(), log.end()));
  if (!line.empty()) return line;
  return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                             : "exit status " + std::to_string(WEXITSTATUS(status));
}

int Minimize(const Bytes& input) {
  const std::string log_path = g_opts.artifacts + "/.minimize-" + std::to_string(::getpid()) + ".log";
  const std::string fault = FaultOf(input, log_path);
  if (fault.empty()) {
    std::fprintf(stderr, "fuzz: the input runs clean: nothing to minimise\n");
    ::unlink(log_path.c_str());
    return 1;
  }
  std::fprintf(stderr, "fuzz: minimising %zu bytes that fail with: %s\n", input.size(), fault.c_str());
  const auto start = Clock::now();
  const std::uint64_t budget = g_opts.runs > 0 ? g_opts.runs : 5000;
  std::uint64_t runs = 1;
  auto spent = [&] {
    return runs >= budget ||
           (g_opts.seconds > 0 && std::chrono::duration<double>(Clock::now() - start).count() >= g_opts.seconds);
  };
  Bytes best = input;
  // Keeps the input without [from, to) when that still fails the same way.
  auto try_without = [&](std::size_t from, std::size_t to) {
    Bytes candidate = best;
    candidate.erase(candidate.begin() + static_cast<std::ptrdiff_t>(from),
                    candidate.begin() + static_cast<std::ptrdiff_t>(to));
    ++runs;
    if (FaultOf(candidate, log_path) != fault) return false;
    best = std::move(candidate);
    return true;
  };
  // Where lines start, and the end: most inputs here are text protocols, where whole
  // lines go where a byte range would cut a line in two.
  auto line_cuts = [&] {
    std::vector<std::size_t> cuts{0};
    for (std::size_t i = 0; i < best.size(); ++i) {
      if (best[i] == '\n' && i + 1 < best.size()) cuts.push_back(i + 1);
    }
    cuts.push_back(best.size());
    return cuts;
  };
  // Passes until one removes nothing: runs of whole lines, then byte ranges, each from
  // half the input down to one line or one byte.
  for (bool shrunk = true; shrunk && !best.empty() && !spent();) {
    shrunk = false;
    // Every count of lines below 16: a request is a few lines, and halving misses three.
    for (std::size_t k = std::max<std::size_t>((line_cuts().size() - 1) / 2, 1);; k = k > 16 ? k / 2 : k - 1) {
      for (std::size_t i = 0; !spent();) {
        const auto cuts = line_cuts();
        if (i + k >= cuts.size() || cuts.size() <= 2) break;
        if (try_without(cuts[i], cuts[i + k])) {
          shrunk = true;
        } else {
          ++i;
        }
      }
      if (k == 1 || spent()) break;
    }
    for (std::size_t chunk = std::max<std::size_t>(best.size() / 2, 1);; chunk /= 2) {
      for (std::size_t pos = 0; pos < best.size() && !spent();) {
        const std::size_t n = std::min(chunk, best.size() - pos);
        if (try_without(pos, pos + n)) {
          shrunk = true;
        } else {
          pos += n;
        }
      }
      if (chunk == 1 || spent()) break;
    }
  }
  ::unlink(log_path.c_str());
  const std::string path = g_opts.artifacts + "/minimized-" + HexHash(best);
  WriteFile(path, best);
  std::fprintf(stderr, "fuzz: minimised %zu bytes to %zu in %" PRIu64 " runs%s: %s\n", input.size(), best.size(), runs,
               spent() ? " (stopped at the bound)" : "", path.c_str());
  return 0;
}

bool ParseFlag(const std::string& arg, const char* name, std::string& value) {
  std::string prefix = std::string("-") + name + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

int Usage(const char* prog) {
  std::fprintf(stderr,
               "usage: %s [-seconds=N] [-runs=N] [-max_len=N] [-timeout=MS] [-seed=N] [-out=DIR] "
               "[-artifacts=DIR] [-quiet] [-minimize] PATH...\n",
               prog);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], v;
    try {
      if (ParseFlag(arg, "seconds", v)) g_opts.seconds = std::stod(v);
      else if (ParseFlag(arg, "runs", v)) g_opts.runs = std::stoull(v);
      else if (ParseFlag(arg, "max_len", v)) g_opts.max_len = std::stoull(v);
      else if (ParseFlag(arg, "timeout", v)) g_opts.timeout_ms = std::stoull(v);
      else if (ParseFlag(arg, "seed", v)) g_opts.seed = std::stoull(v);
      else if (ParseFlag(arg, "out", v)) g_opts.out_dir = v;
      else if (ParseFlag(arg, "artifacts", v)) g_opts.artifacts = v;
      else if (arg == "-quiet") g_opts.quiet = true;
      else if (arg == "-minimize") g_opts.minimize = true;
      else if (arg == "-h" || arg == "-help" || arg == "--help") return Usage(argv[0]);
      else if (!arg.empty() && arg[0] == '-') return Usage(argv[0]);
      else paths.push_back(arg);
    } catch (const std::exception&) {
      return Usage(argv[0]);
    }
  }
  if (g_opts.seed == 0) g_opts.seed = static_cast<std::uint64_t>(NowNs()) ^ static_cast<std::uint64_t>(::getpid());
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  __sanitizer_set_death_callback(OnDeath);
  std::set_terminate(OnTerminate);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction old{};
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_DFL) std::signal(sig, OnSignal);  // the sanitizers' own stay
  }
  pthread_getcpuclockid(pthread_self(), &g_main_cpu_clock);

  bool any_dir = false;
  std::vector<Bytes> seeds;
  for (const auto& p : paths) {
    std::vector<std::string> files;
    if (IsDir(p)) {
      any_dir = true;
      files = ListFiles(p);
    } else {
      files.push_back(p);
    }
    for (const auto& f : files) {
      Bytes b;
      if (!ReadFile(f, b)) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", f.c_str());
        return 2;
      }
      seeds.push_back(std::move(b));
    }
  }

  // Before any thread starts: the candidates run in forked children.
  if (g_opts.minimize) {
    if (any_dir || seeds.size() != 1) {
      std::fprintf(stderr, "fuzz: -minimize takes one input file\n");
      return 2;
    }
    return Minimize(seeds.front());
  }
  std::thread(Watchdog).detach();

  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  // Replay: files only, nothing to fuzz.
  if (!any_dir && g_opts.seconds <= 0 && g_opts.runs == 0) {
    g_replay = true;
    for (const auto& s : seeds) Execute(s);
    std::fprintf(stderr, "fuzz: %zu input(s) ran without a fault\n", seeds.size());
    return 0;
  }

  Fuzzer fz{Rng{g_opts.seed}, {}, {}, false, {}};
  if (seeds.empty()) seeds.push_back(Bytes{});
  for (const auto& s : seeds) {
    if (Execute(s) || fz.corpus.empty()) fz.corpus.push_back(s);
  }
  for (const auto& s : seeds) fz.len_cap = std::max(fz.len_cap, std::min(s.size(), g_opts.max_len));
  if (!g_opts.quiet) {
    std::fprintf(stderr, "fuzz: seed %" PRIu64 ", %zu seed input(s), %zu edges, corpus %zu\n", g_opts.seed,
                 seeds.size(), g_edges, fz.corpus.size());
  }

  double next_report = 10;
  while (g_opts.seconds > 0 || g_opts.runs > 0) {
    if (g_opts.runs > 0 && g_execs >= g_opts.runs) break;
    if ((g_execs & 63) == 0) {
      const double t = elapsed();
      if (g_opts.seconds > 0 && t >= g_opts.seconds) break;
      if (!g_opts.quiet && t >= next_report) {
        std::fprintf(stderr, "fuzz: %" PRIu64 " execs, %.0f/s, %zu edges, corpus %zu, dict %zu, max len %zu\n",
                     g_execs, static_cast<double>(g_execs) / t, g_edges, fz.corpus.size(), fz.dict.size(), fz.len_cap);
        next_report = t < 60 ? t + 10 : t + 60;
      }
    }
    if (g_execs - fz.last_new > 20000 && fz.len_cap < g_opts.max_len) {
      fz.len_cap = std::min(g_opts.max_len, fz.len_cap + fz.len_cap / 2);
      fz.last_new = g_execs;
    }
    Bytes b = fz.Mutate(fz.Pick());
    if (Execute(b)) fz.Keep(b);
  }
  const double t = elapsed();
  std::fprintf(stderr, "fuzz: done: %" PRIu64 " execs in %.1f s (%.0f/s), %zu edges, corpus %zu, no fault\n",
               g_execs, t, t > 0 ? static_cast<double>(g_execs) / t : 0.0, g_edges, fz.corpus.size());
  return 0;
}
