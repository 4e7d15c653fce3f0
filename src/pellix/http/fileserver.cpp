#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pellix/fileio/beneath.h"
#include "pellix/http/http.h"
#include "pellix/http/servecontent.h"

namespace pellix::http {

namespace {

std::chrono::system_clock::time_point ModTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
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
    std::string rel = CleanPath(r.path).substr(1);
    const bool folder_asked = rel.empty() || rel.ends_with('/');
    // Links inside the served folder are followed; links out of it are refused.
    auto opened = fileio::OpenBeneath(dir->get(), rel.empty() ? "." : rel, O_RDONLY, fileio::Links::kInside);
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
      std::string location = base + "/";
      if (!r.raw_query.empty()) location += "?" + r.raw_query;
      w.Header().Set("Location", location);
      w.WriteHeader(301);
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      auto index_open = fileio::OpenBeneath(file.get(), "index.html", O_RDONLY, fileio::Links::kInside);
      if (!index_open || ::fstat(index_open->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        PlainError(w, 404, "404 page not found");
        return;
      }
      file = std::move(*index_open);
      rel += "index.html";
    } else if (folder_asked || !S_ISREG(st.st_mode)) {
      PlainError(w, 404, "404 page not found");
      return;
    }
    ServeContent(w, r, rel, ModTime(st), file.get(), static_cast<std::uint64_t>(st.st_size));
  };
}

std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t v = d.count();
  std::string sign = v < 0 ? "-" : "";
  std::uint64_t u = v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  auto frac = [](std::uint64_t x, std::uint64_t unit, int digits) {
    std::string s = std::to_string(x / unit);
    if (std::uint64_t rem = x % unit) {
      std::string f = std::to_string(rem);
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (f.ends_with('0')) f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000, 3) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000, 6) + "ms";
  constexpr std::uint64_t kMin = 60ull * 1000000000, kHour = 60 * kMin;
  std::uint64_t h = u / kHour, m = (u % kHour) / kMin, ns = u % kMin;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  return out + frac(ns, 1000000000, 9) + "s";
}

}  // namespace pellix::http
