// rsync's standard output and error stream as the client reads them: any bytes give
// progress records, module and folder entries or a typed failure, never a crash.
// Records hold a fraction from 0 to 1, no negative counts and a speed text taken from the
// input; entries have names that are not empty, "." or "..", and no line ends; the splitter
// loses no byte and hands over no piece longer than its limit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/rsyncclient/pieces.h"

namespace rc = tavix::rsyncclient;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::size_t kept = 0, separators = 0;
  for (char c : text) separators += c == '\r' || c == '\n';
  rc::PieceSplitter segments(rc::PieceSplitter::Mode::kSegments);
  auto on_segment = [&](std::string_view seg) {
    kept += seg.size();
    if (seg.size() > rc::PieceSplitter::kMaxPiece) __builtin_trap();
    if (seg.find_first_of("\r\n") != std::string_view::npos) __builtin_trap();
    auto p = rc::ParseProgress(seg);
    if (!p) return;
    if (!(p->progress >= 0 && p->progress <= 1)) __builtin_trap();
    if (p->bytes_transferred < 0 || p->eta < 0) __builtin_trap();
    if (!(p->speed_bps >= 0) || !std::isfinite(p->speed_bps)) __builtin_trap();
    if (!p->speed.ends_with("/s") || seg.find(p->speed) == std::string_view::npos) __builtin_trap();
  };
  segments.Feed(text, on_segment);
  segments.Finish(on_segment);
  if (kept + separators != size) __builtin_trap();

  rc::PieceSplitter lines(rc::PieceSplitter::Mode::kLines);
  auto on_line = [&](std::string_view line) {
    if (line.size() > rc::PieceSplitter::kMaxPiece || line.find('\n') != std::string_view::npos) __builtin_trap();
  };
  lines.Feed(text, on_line);
  lines.Finish(on_line);

  for (const auto& m : rc::ParseModuleList(text)) {
    if (m.name.empty() || m.name.find('\n') != std::string::npos || m.comment.find('\n') != std::string::npos) __builtin_trap();
    if (m.is_read_only) __builtin_trap();
  }
  for (const auto& e : rc::ParseDirList(text)) {
    if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('\n') != std::string::npos) __builtin_trap();
    if (e.path != e.name || e.size < 0) __builtin_trap();
  }

  const int code = size > 0 ? static_cast<int>(data[0]) : -1;
  const std::string err(text);
  pellix::Error classified = rc::ClassifyExit(code, err, size % 2 ? "daemon" : "ssh");
  if (classified.sentinel() != nullptr) {
    const auto* d = pellix::DetailOf<rc::RsyncFailure>(classified);
    if (d == nullptr || d->stderr_text.find(err) == std::string::npos) __builtin_trap();
  }
  return 0;
}
