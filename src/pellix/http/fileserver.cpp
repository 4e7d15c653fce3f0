/*
 * Serves files from a folder over HTTP and formats durations as text. The handler made by
 * FileServer opens the root anew for each request, opens the cleaned path beneath it and then
 * decides from fstat on that descriptor: redirect a folder asked without its slash, swap a folder
 * for its index.html, or pass the file to ServeContent. DurationText stands apart and keeps no
 * state.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "pellix/clock/unix_time.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/http.h"
#include "pellix/http/servecontent.h"

namespace pellix::http {

namespace {

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return pellix::clock::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

Handler FileServer(std::string root) {
  return [root = std::move(root)](ResponseWriter& w, Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      PlainError(w, 405, "405 method not allowed");
      return;
    }
    auto dir = fileio::OpenRoot(root);
    if (!dir) {
      PlainError(w, 404, "404 page not found");
      return;
    }
    // Dropping the leading slash makes the path relative to the root: "/docs/" becomes "docs/" and
    // "/" becomes empty, which is opened as ".".
    std::string rel = CleanPath(r.path).substr(1);
    const bool folder_asked = rel.empty() || rel.ends_with('/');
    // Links inside the served folder are followed; links out of it are refused.
    auto opened = fileio::OpenBeneath(dir->get(), rel.empty() ? "." : rel, O_RDONLY, fileio::Links::kInside);
    // A failed open becomes an invalid descriptor, so the next test covers both the open and the
    // fstat.
    fileio::UniqueFd file = opened ? std::move(*opened) : fileio::UniqueFd();
    struct stat st{};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0) {
      const bool denied = !opened && (Is(opened.error(), fileio::kAccessDenied) || Is(opened.error(), fileio::kOutsideRoot));
      PlainError(w, denied ? 403 : 404, denied ? "403 Forbidden" : "404 page not found");
      return;
    }
    if (S_ISDIR(st.st_mode) && !folder_asked) {
      // Relative, so it holds under whatever prefix the server was mounted at.
      std::string base = rel.substr(rel.rfind('/') + 1);
      // base is the last segment, "docs" for "a/docs"; without a slash rfind gives npos, and npos
      // + 1 wraps to 0, which keeps the whole path.
      std::string location = base + "/";
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      auto index_open = fileio::OpenBeneath(file.get(), "index.html", O_RDONLY, fileio::Links::kInside);
      // This fstat overwrites st, so the size and time sent below are those of the index, not of
      // the folder.
      if (!index_open || ::fstat(index_open->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        PlainError(w, 404, "404 page not found");
        return;
      }
      file = std::move(*index_open);
      // rel is empty or ends in a slash here, so the name can simply be appended.
      rel += "index.html";
    } else if (folder_asked || !S_ISREG(st.st_mode)) {
      PlainError(w, 404, "404 page not found");
      return;
    }
    ServeContent(w, r, rel, ModTime(st), file.get(), static_cast<std::uint64_t>(st.st_size));
  };
}

std::string DurationText(std::chrono::nanoseconds d) {
  // Built in place: the request logs print one per request.
  char buf[64];
  // 64 bytes are ample: the longest text, for the lowest 64-bit value, is
  // "-2562047h47m16.854775808s".
  char* p = buf;
  const std::int64_t v = d.count();
  if (v == 0) return "0s";
  // Negating v + 1 and adding the 1 back unsigned avoids overflow at the lowest value; -5 gives 4
  // + 1 = 5.
  const std::uint64_t u = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  if (v < 0) *p++ = '-';
  auto put = [&](std::uint64_t x) { p = std::to_chars(p, buf + sizeof buf, x).ptr; };
  auto text = [&](std::string_view t) { p = std::copy(t.begin(), t.end(), p); };
  // x / unit, and the remainder as a fraction of `digits` digits without trailing zeros.
  auto frac = [&](std::uint64_t x, std::uint64_t unit, int digits) {
    put(x / unit);
    if (std::uint64_t rem = x % unit) {
      char f[9];
      // Filled from the right, which keeps leading zeros: 1050000 ns in ms leaves 50000, written
      // "050000" and trimmed to "1.05ms". rem is not 0, so the trimming always meets a digit to
      // stop at.
      for (int i = digits - 1; i >= 0; --i, rem /= 10) f[i] = static_cast<char>('0' + rem % 10);
      int n = digits;
      while (f[n - 1] == '0') --n;
      *p++ = '.';
      p = std::copy(f, f + n, p);
    }
  };
  if (u < 1000) {
    put(u);
    text("ns");
  } else if (u < 1000000) {
    frac(u, 1000, 3);
    text("µs");
  } else if (u < 1000000000) {
    frac(u, 1000000, 6);
    text("ms");
  } else {
    // 3661500000000 ns gives "1h1m1.5s"; minutes are printed whenever hours are, so an exact hour
    // reads "1h0m0s".
    constexpr std::uint64_t kMin = 60ull * 1000000000, kHour = 60 * kMin;
    const std::uint64_t h = u / kHour, m = (u % kHour) / kMin;
    if (h) {
      put(h);
      text("h");
    }
    if (h || m) {
      put(m);
      text("m");
    }
    frac(u % kMin, 1000000000, 9);
    text("s");
  }
  return std::string(buf, p);
}

}  // namespace pellix::http
