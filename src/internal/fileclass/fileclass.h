// How the legacy file entries (trash listings, search hits) describe a file: "mode" in
// the entries' own encoding, and "type" as one of a few broad classes.
//
// The mode word keeps the permission bits rwxrwxrwx in bits 0 to 8 and puts the kind of
// entry in high flag bits (folder 31, link 27, device 26, pipe 25, socket 24, set-user-id
// 23, set-group-id 22, character device 21 beside the device bit, sticky 20); it is not
// the POSIX mode word, whose type field clients of these entries do not read.
//
// The class is "video", "audio", "image", "pdf", "text" or "blob", and empty for a folder:
//
//   item.mode = fileclass::LegacyMode(st.st_mode);
//   item.type = fileclass::ClassOfListed(name, st);          // a listing: nothing is read
//   item.type = fileclass::ClassOfFile(dirfd, name, st);     // a single entry: 512 bytes read
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavix::fileclass {

inline constexpr std::uint32_t kModeDir = 1u << 31;
inline constexpr std::uint32_t kModeAppend = 1u << 30;
inline constexpr std::uint32_t kModeExclusive = 1u << 29;
inline constexpr std::uint32_t kModeTemporary = 1u << 28;
inline constexpr std::uint32_t kModeSymlink = 1u << 27;
inline constexpr std::uint32_t kModeDevice = 1u << 26;
inline constexpr std::uint32_t kModeNamedPipe = 1u << 25;
inline constexpr std::uint32_t kModeSocket = 1u << 24;
inline constexpr std::uint32_t kModeSetuid = 1u << 23;
inline constexpr std::uint32_t kModeSetgid = 1u << 22;
inline constexpr std::uint32_t kModeCharDevice = 1u << 21;
inline constexpr std::uint32_t kModeSticky = 1u << 20;
inline constexpr std::uint32_t kModeIrregular = 1u << 19;

// The entries' mode word for a POSIX st_mode.
[[nodiscard]] std::uint32_t LegacyMode(mode_t st_mode);

// Files above this size are never "text".
inline constexpr std::int64_t kMaxTextSize = 10 * 1024 * 1024;

// The class of an entry known from a folder listing: from its name's extension alone, no
// byte of it is read (so a small file of unknown extension is "text").
[[nodiscard]] std::string ClassOfListed(std::string_view name, const struct stat& st);
// The class of an entry read on its own: its first 512 bytes are read (opened beneath
// `dirfd` without following a link) and sniffed when the extension says nothing; a file
// that cannot be read is "blob".
[[nodiscard]] std::string ClassOfFile(int dirfd, const std::string& name, const struct stat& st);
// The same for a file open for reading (its offset moves).
[[nodiscard]] std::string ClassOfOpen(int fd, std::string_view name, const struct stat& st);
// The class for a name, status and the file's first bytes (`head`; nullptr: none read).
[[nodiscard]] std::string ClassOf(std::string_view name, const struct stat& st, const std::string_view* head);

// Whether bytes read from the start of a file look binary: a control code of 8 or below,
// or an invalid UTF-8 sequence anywhere but in a run at the very end (where the read may
// have cut a character).
[[nodiscard]] bool IsBinary(std::string_view head);

}  // namespace tavix::fileclass
