/*
 * Works on slash paths purely as text and never asks the file system. Clean splits a path into
 * segments and rebuilds it; the joins only put a raw string together and leave doubled slashes and
 * dots to Clean. JoinBeneath takes one step more and cleans the outside part by itself before the
 * root goes in front.
 */
#include "pellix/path/path.h"

#include <vector>

#include "pellix/path/clean.h"

namespace pellix::path {

namespace {

// Whether Clean would give the path back as it is: no empty, "." or ".." element and no
// slash at its end (the root alone aside). Most paths built here are.
bool AlreadyClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  for (std::size_t start = path.front() == '/' ? 1 : 0; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool IsClean(std::string_view path) { return AlreadyClean(path); }

std::string Clean(std::string_view path) {
  if (AlreadyClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // Views into path, so no segment is copied before the result is built.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." takes back a named segment but not an earlier "..": a/../../b pushes a, drops it,
      // keeps the second ".." and adds b, giving ../b. A rooted path with nothing left to drop
      // ignores it.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? std::string() : Clean(joined);
}

std::string JoinBeneath(std::string_view root, std::string_view rel) {
  std::string r = "/";
  r += rel;
  // The leading slash gives ".." a floor, so a climb is used up here and cannot eat into root's
  // own segments after the join.
  const std::string inner = Clean(r);
  if (inner == "/") return Clean(root);
  return Clean(std::string(root) + inner);
}

std::string HostPath(std::string_view host_root, std::string_view fixed) {
  if (host_root.empty() || Clean(host_root) == "/") return Clean("/" + std::string(fixed));
  return JoinBeneath(host_root, fixed);
}

bool IsSafeSegment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.front() != '-' && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// Different names can end up as the same segment: a/b and a_b both give a_b.
std::string SafeSegment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return "_";
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (out.front() == '-') out.front() = '_';
  return out;
}

}  // namespace pellix::path
