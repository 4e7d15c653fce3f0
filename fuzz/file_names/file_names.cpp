// The file-type census's reader of NUL-separated names: whatever the walk prints, and
// however the stream is cut into pieces, the counts are those of the names one by one,
// and no name counts twice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/analytics/filetypes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  tavix::analytics::NameCounter fed;
  for (std::size_t i = 0; i < stream.size(); i += piece) fed.Feed(stream.substr(i, piece));
  const auto got = fed.Finish();

  tavix::analytics::NameCounter whole;
  std::size_t names = 0;
  for (std::size_t start = 0; start <= stream.size();) {
    std::size_t nul = stream.find('\0', start);
    if (nul == std::string_view::npos) nul = stream.size();
    const std::string_view name = stream.substr(start, nul - start);
    if (!name.empty() || nul < stream.size()) {
      whole.Add(name);
      ++names;
    }
    start = nul + 1;
  }
  const auto want = whole.Finish();
  if (!(got == want)) __builtin_trap();
  const std::int64_t counted = got.videos + got.audios + got.images + got.docs + got.others;
  if (counted < 0 || static_cast<std::size_t>(counted) > names) __builtin_trap();
  return 0;
}
