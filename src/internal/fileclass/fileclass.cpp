/*
 * Turns POSIX file status into the legacy mode word and sorts files into broad classes by name,
 * size and first bytes. ClassOfFile opens a file only when HeadMatters finds that its bytes could
 * change the answer; ClassOfOpen then reads the head and hands it to ClassOf. ClassOf looks up the
 * type of the name and leaves the decision to ClassOfNamed, which sniffs the head when the name
 * gives no type. No state is kept between calls.
 */
#include "internal/fileclass/fileclass.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "pellix/http/servecontent.h"

namespace tavix::fileclass {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code points of `s`, each invalid byte giving one replacement character.
std::vector<char32_t> Decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    // The smallest code point this length may carry; anything below is an overlong form. The bytes
    // C0 80 decode to 0, under 0x80, and are refused.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A length of 0 means a stray continuation byte or a lead byte of F8 or above. The bounds test
    // comes first so that the loop never reads past the end of `s`.
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(kReplacement);
      // Only one byte is skipped, so the bytes after a bad lead are decoded afresh: E2 41 gives a
      // replacement, then 'A'.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

std::uint32_t LegacyMode(mode_t m) {
  // A regular file gets no kind flag. A folder of mode 040755 becomes 0x800001ED.
  std::uint32_t out = static_cast<std::uint32_t>(m & 0777);
  switch (m & S_IFMT) {
    case S_IFDIR: out |= kModeDir; break;
    case S_IFLNK: out |= kModeSymlink; break;
    case S_IFBLK: out |= kModeDevice; break;
    case S_IFCHR: out |= kModeDevice | kModeCharDevice; break;
    case S_IFIFO: out |= kModeNamedPipe; break;
    case S_IFSOCK: out |= kModeSocket; break;
    default: break;
  }
  if (m & S_ISUID) out |= kModeSetuid;
  if (m & S_ISGID) out |= kModeSetgid;
  if (m & S_ISVTX) out |= kModeSticky;
  return out;
}

bool IsBinary(std::string_view head) {
  const std::vector<char32_t> cps = Decode(head);
  const std::size_t n = cps.size();
  std::optional<std::size_t> first;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (cps[i] <= 8) return true;
    if (cps[i] != kReplacement) continue;
    // `n > 4` keeps the unsigned subtraction from wrapping on short input.
    if (n > 4 && i < n - 4) return true;
    if (!first) first = i;
    ++count;
  }
  // The replacements must run unbroken to the end. With n = 10, marks at 8 and 9 give 2 == 10 - 8,
  // so not binary; a lone mark at 7 gives 1 != 3, so binary.
  return first && count != n - *first;
}

namespace {

// The type a file's name gives, empty for none.
std::string_view TypeOfName(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : pellix::http::ContentTypeByName(name.substr(dot));
}

// ClassOf with the type of the name already looked up.
std::string ClassOfNamed(std::string_view mime, const struct stat& st, const std::string_view* head) {
  if (S_ISDIR(st.st_mode)) return "";
  if (S_ISFIFO(st.st_mode)) return "blob";
  if (mime.empty() && head != nullptr) mime = pellix::http::SniffContentType(*head);
  // Parameters ("; charset=utf-8") are no part of the type.
  const std::string_view type = mime.substr(0, mime.find(';'));
  if (type.starts_with("video")) return "video";
  if (type.starts_with("audio")) return "audio";
  if (type.starts_with("image")) return "image";
  if (type.ends_with("pdf")) return "pdf";
  // Without a head nothing counts as binary, so a small file of any remaining type becomes "text".
  const bool binary = head != nullptr && IsBinary(*head);
  if ((type.starts_with("text") || !binary) && st.st_size <= kMaxTextSize) return "text";
  return "blob";
}

}  // namespace

std::string ClassOf(std::string_view name, const struct stat& st, const std::string_view* head) {
  if (S_ISDIR(st.st_mode)) return "";
  if (S_ISFIFO(st.st_mode)) return "blob";
  return ClassOfNamed(TypeOfName(name), st, head);
}

std::string ClassOfListed(std::string_view name, const struct stat& st) { return ClassOf(name, st, nullptr); }

namespace {

// Whether the file's first bytes can change its class: not when its name's type is one
// of the classes, or text (then its size decides), or when it is too large for text.
bool HeadMatters(std::string_view mime, const struct stat& st) {
  if (mime.empty()) return true;  // sniffed
  const std::string_view type = mime.substr(0, mime.find(';'));
  if (type.starts_with("video") || type.starts_with("audio") || type.starts_with("image") || type.ends_with("pdf") ||
      type.starts_with("text")) {
    return false;
  }
  // Above the limit the answer is "blob" whether or not the bytes look binary.
  return st.st_size <= kMaxTextSize;
}

}  // namespace

std::string ClassOfFile(int dirfd, const std::string& name, const struct stat& st) {
  if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode)) return ClassOf(name, st, nullptr);
  // A file the name and size classify is not opened (a search classifies every hit).
  if (const std::string_view mime = TypeOfName(name); !HeadMatters(mime, st)) {
    // The type is known here, so nothing is sniffed, and its prefix or the size settles the class;
    // an empty head therefore gives the same answer as the real bytes.
    const std::string_view none;
    return ClassOfNamed(mime, st, &none);
  }
  // The entry may have changed since `st` was taken: O_NOFOLLOW makes a final link fail, and
  // O_NONBLOCK keeps a pipe from blocking the open.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "blob";
  std::string c = ClassOfOpen(fd, name, st);
  ::close(fd);
  return c;
}

std::string ClassOfOpen(int fd, std::string_view name, const struct stat& st) {
  if (S_ISDIR(st.st_mode) || S_ISFIFO(st.st_mode)) return ClassOf(name, st, nullptr);
  std::array<char, 512> buf{};
  std::size_t got = 0;
  // A read may return less than asked, so it repeats until the buffer is full or the file ends.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "blob";
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view head(buf.data(), got);
  return ClassOf(name, st, &head);
}

}  // namespace tavix::fileclass
