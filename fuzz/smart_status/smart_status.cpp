// smartctl's self-test status document (`-a -j`), as the SMART test poll reads it: any bytes
// give either no update (and the test ends) or an update whose progress lies in 0..100 and
// whose status is one of the four a test can have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/storage/lvm/smart_tests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto log = pellix::logger::Discard();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* type : {"quick", "extended"}) {
    auto read = tavix::pkg::storage::lvm::ParseSmartTestStatusJSON(*log, text, type);
    if (!read.update) {
      if (!read.ended) std::abort();
      continue;
    }
    const auto& u = *read.update;
    if (u.progress < 0 || u.progress > 100) std::abort();
    if (read.ended == (u.status == "inProgress")) std::abort();
    if (!read.ended && !u.result.empty()) std::abort();
    if (read.ended && u.status != "successful" && u.status != "failed" && u.status != "cancelled") std::abort();
  }
  return 0;
}
