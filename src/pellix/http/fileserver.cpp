#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "pellix/fileio/beneath.h"
#include "pellix/http/http.h"

namespace pellix::http {

namespace {

std::string_view ContentType(std::string_view name) {
  static const std::map<std::string_view, std::string_view> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/x-icon"},
      {".webp", "image/webp"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},           {".xml", "text/xml; charset=utf-8"}};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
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
    if (rel.empty() || rel.ends_with('/')) rel += "index.html";
    // Links inside the served folder are followed; links out of it are refused.
    auto opened = fileio::OpenBeneath(dir->get(), rel, O_RDONLY, fileio::Links::kInside);
    fileio::UniqueFd file = opened ? std::move(*opened) : fileio::UniqueFd();
    struct stat st{};
    if (file.get() >= 0 && ::fstat(file.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
      auto index_open = fileio::OpenBeneath(dir->get(), rel + "/index.html", O_RDONLY, fileio::Links::kInside);
      fileio::UniqueFd index = index_open ? std::move(*index_open) : fileio::UniqueFd();
      if (index.get() < 0 || ::fstat(index.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        PlainError(w, 404, "404 page not found");
        return;
      }
      rel += "/index.html";
      w.Header().Set("Content-Type", std::string(ContentType(rel)));
      w.Header().Set("Content-Length", std::to_string(st.st_size));
      w.WriteHeader(200);
      (void)w.WriteFile(index.get(), 0, static_cast<std::uint64_t>(st.st_size));
      return;
    }
    if (file.get() < 0 || !S_ISREG(st.st_mode)) {
      const bool denied = !opened && (Is(opened.error(), fileio::kAccessDenied) || Is(opened.error(), fileio::kOutsideRoot));
      PlainError(w, denied ? 403 : 404, denied ? "403 Forbidden" : "404 page not found");
      return;
    }
    w.Header().Set("Content-Type", std::string(ContentType(rel)));
    w.Header().Set("Content-Length", std::to_string(st.st_size));
    w.WriteHeader(200);
    (void)w.WriteFile(file.get(), 0, static_cast<std::uint64_t>(st.st_size));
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
