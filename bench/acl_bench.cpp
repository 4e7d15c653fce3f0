// Decoding a 20-entry security descriptor and evaluating a caller's access over it,
// against reading the same bytes from the file's "security.NTACL" extended attribute with
// getxattr (the floor of any on-disk read of a descriptor). The file lives in
// ACL_BENCH_DIR, else the temporary folder; where "security." attributes cannot be set
// (not root, or a file system without them) the "user." namespace stands in and the label
// says so.
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/acl/eval/eval.h"
#include "internal/acl/ntacl/ntacl.h"

namespace {

namespace ntacl = tavix::acl::ntacl;
namespace eval = tavix::acl::eval;

ntacl::SID S(const std::string& text) { return *ntacl::ParseSID(text); }

ntacl::Bytes TwentyEntries() {
  ntacl::SecurityDescriptor sd;
  sd.control = ntacl::kDACLPresent | ntacl::kDACLAutoInherited;
  sd.owner = S("S-1-5-21-1-2-3-500");
  sd.group = S("S-1-5-21-1-2-3-513");
  for (int i = 0; i < 20; ++i) {
    const std::uint8_t flags = i < 10 ? 0x03 : 0x13;
    const ntacl::ACEType type = i % 7 == 0 ? ntacl::kAccessDenied : ntacl::kAccessAllowed;
    sd.dacl.aces.push_back(ntacl::ACE{type, flags, i % 2 == 0 ? ntacl::kMaskChange : ntacl::kMaskRead,
                                      S("S-1-5-21-1-2-3-" + std::to_string(100000000 + i))});
  }
  sd.dacl.aces = ntacl::CanonicalDACL(sd.dacl.aces);
  return *ntacl::EncodeSD(sd);
}

const eval::Principal& Caller() {
  static const eval::Principal p{
      S("S-1-5-21-1-2-3-1001"), {S("S-1-1-0"), S("S-1-5-21-1-2-3-100000004"), S("S-1-5-21-1-2-3-100000013")}, false};
  return p;
}

void BM_DecodeAndEvaluate(benchmark::State& state) {
  const ntacl::Bytes bytes = TwentyEntries();
  for (auto _ : state) {
    auto sd = ntacl::DecodeSD(bytes);
    auto mask = eval::Evaluate(*sd, Caller());
    benchmark::DoNotOptimize(mask);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeAndEvaluate);

void BM_Evaluate(benchmark::State& state) {
  const auto sd = *ntacl::DecodeSD(TwentyEntries());
  for (auto _ : state) benchmark::DoNotOptimize(eval::Evaluate(sd, Caller()));
}
BENCHMARK(BM_Evaluate);

void BM_GetxattrNTACL(benchmark::State& state) {
  const char* dir = std::getenv("ACL_BENCH_DIR");
  const std::filesystem::path file = std::filesystem::path(dir != nullptr ? dir : std::filesystem::temp_directory_path()) /
                                     ("acl-bench-" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    if (f != nullptr) std::fclose(f);
  }
  const ntacl::Bytes bytes = TwentyEntries();
  std::string name = "security.NTACL";
  if (::setxattr(file.c_str(), name.c_str(), bytes.data(), bytes.size(), 0) != 0) {
    name = "user.NTACL";
    if (::setxattr(file.c_str(), name.c_str(), bytes.data(), bytes.size(), 0) != 0) {
      std::filesystem::remove(file);
      state.SkipWithError("extended attributes cannot be set here");
      return;
    }
  }
  state.SetLabel(name);
  ntacl::Bytes buf(4096);
  for (auto _ : state) {
    const ssize_t n = ::getxattr(file.c_str(), name.c_str(), buf.data(), buf.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  std::filesystem::remove(file);
}
BENCHMARK(BM_GetxattrNTACL);

}  // namespace

BENCHMARK_MAIN();
