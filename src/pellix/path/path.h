// Slash paths handled as text, never through std::filesystem::path::operator/ (which
// drops the left side when the right one is absolute): lexical cleaning, joining, joining
// outside data beneath a root, and reducing a name to one folder-name segment.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace pellix::path {

// The shortest equivalent path: repeated slashes, "." and ".." resolved lexically. ".."
// stops at "/" for a rooted path and is kept at the front of a relative one; "" is ".".
//   "/a/./b//../c/" -> "/a/c"   "a/../../b" -> "../b"   "/../x" -> "/x"
[[nodiscard]] std::string Clean(std::string_view path);

// The non-empty parts joined with "/" and cleaned ("" when every part is empty).
//   Join({"/srv", "a/../b"}) -> "/srv/b"   Join({"a", "/b"}) -> "a/b"
[[nodiscard]] std::string Join(std::initializer_list<std::string_view> parts);

// `rel` (outside data) cleaned as a rooted path, so that ".." stops at the root, and
// appended to root. The result never leaves root lexically; links are the guarded open's
// business.
//   JoinBeneath("/volume/d1", "../../etc/passwd") -> "/volume/d1/etc/passwd"
[[nodiscard]] std::string JoinBeneath(std::string_view root, std::string_view rel);

// A fixed host path ("/etc/exports", "/volume1") as seen under the host root setting:
// the path itself when host_root is "/" or empty, else host_root joined with it.
//   HostPath("/srv/sandbox", "/etc/exports") -> "/srv/sandbox/etc/exports"
[[nodiscard]] std::string HostPath(std::string_view host_root, std::string_view fixed);

// True for a name that is one safe segment: not empty, no "/" or NUL, not "." or "..",
// no leading "-".
[[nodiscard]] bool IsSafeSegment(std::string_view name);

// A name reduced to one safe segment: "/" and NUL become "_", a leading "-" becomes "_",
// and "", "." and ".." become "_".
[[nodiscard]] std::string SafeSegment(std::string_view name);

}  // namespace pellix::path
