// Download archives of folders and selections: zip (deflate, with already-compressed
// types stored as they are), tar and compressed tar, written straight into a sink as
// they are built, with no temporary copy. The tree is read beneath a root descriptor:
// folders are entered without following links, links are left out, empty folders are
// kept, and every entry name is reduced to a safe relative name.
//
//   PX_ASSIGN_OR_RETURN(auto fmt, archive::ParseFormat(q.Get("algo")));
//   archive::Selection sel{.root = root.get(), .common_dir = "/photos", .selected = {"/photos"}};
//   PX_TRY(archive::Write(fmt, sel, [&](std::string_view b) { return w.Write(b); }));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace tavix::archive {

// An archive format this writer does not make.
inline constexpr pellix::Sentinel kFormatNotImplemented{"format not implemented", pellix::Kind::kInvalid};

enum class Format { kZip, kTar, kTarGz, kTarBz2, kTarXz, kTarLz4, kTarSz };

// The format named by a client: "" or "zip", "tar", "tar.gz", "tar.bz2", "tar.xz",
// "tar.lz4", "tar.sz" (snappy framing). Anything else fails with kFormatNotImplemented.
[[nodiscard]] pellix::Result<Format> ParseFormat(std::string_view algo);
// The file name extension of a format ("zip", "tar.gz", ...).
[[nodiscard]] std::string_view Extension(Format f);

// The CRC-32C (Castagnoli) of data, and its masked form as snappy frames carry it.
[[nodiscard]] std::uint32_t Crc32c(std::string_view data);
[[nodiscard]] std::uint32_t MaskedCrc32c(std::string_view data);

// Whether a zip entry of this name is stored as it is: its type is compressed already
// (pictures, audio, video, archives, office documents), so deflating it gains nothing.
[[nodiscard]] bool StoredInZip(std::string_view name);

// An entry name made safe for any extractor: "\" becomes "/", and empty, "." and ".."
// segments are dropped, so the name is relative and stays below the extraction folder.
// May be empty when nothing is left.
[[nodiscard]] std::string EntryName(std::string_view name);

// Names given out once each across one archive, compared without letter case: a taken
// name gets the first free "name (n).ext". Claiming one name many times (a flattened
// selection of search hits) costs the same each time: the search for a free number
// goes on where the last one for that name ended.
class NameSet {
 public:
  std::string Claim(const std::string& name, bool is_folder);

 private:
  std::set<std::string> used_;  // lower-cased
  // Per lower-cased name and kind, the first number not yet tried: every lower one is taken.
  std::map<std::pair<std::string, bool>, int> next_;
};

// The download's file name: `base` cut on a character boundary so that the whole stays
// within 143 bytes, then "." and the extension, or, for two or more selections, "-", the
// local time as "Mar-05-2026_14-03-09", "." and the extension.
[[nodiscard]] std::string FileName(std::string_view base, std::string_view extension, std::size_t selections,
                                   std::chrono::system_clock::time_point now);

// Which entry names of a folder (a rooted in-tree path) are kept; no set keeps all.
using DirFilter =
    std::function<std::optional<std::set<std::string>>(const std::string& folder, const std::vector<std::string>& names)>;
// Whether to descend into a folder (a rooted in-tree path); the folder's own entry is
// written either way.
using DirTraversable = std::function<bool(const std::string& folder)>;
// Receives the archive's bytes in order; a failure ends the archive.
using Sink = std::function<pellix::Status(std::string_view)>;

// What to pack. Paths are rooted in-tree paths ("/a/b"), cleaned, below `root`.
struct Selection {
  int root = -1;            // descriptor of the tree's root folder; nothing above it is read
  std::string common_dir;   // names in the archive are relative to this folder
  std::vector<std::string> selected;
  // A selected path relative to common_dir (no leading "/") to its name in the archive;
  // everything below a renamed folder is renamed with it.
  std::map<std::string, std::string> custom_names;
  DirFilter filter;
  DirTraversable traversable;
};

// Required: none (the arguments of one call).
struct Options {
  // Every zip entry stored without compression (archives built in the background).
  bool zip_store_only = false;
  // Told the summed size of the files once the walk has found them all.
  std::function<void(std::int64_t total)> on_total;
  // Told the length of every block read from a file, as it is read.
  std::function<void(std::size_t n)> on_read;
  // Plain tar only: sends `length` bytes of the open file `fd` from `offset` as the next
  // bytes of the archive, after everything the sink took before (a response's sendfile).
  // A file body is copied unchanged into a tar, so larger files go out this way, unread
  // here; headers, small files and padding still reach the sink, gathered into larger
  // writes. Other formats never call it.
  std::function<pellix::Status(int fd, std::uint64_t offset, std::uint64_t length)> send_file;
};

// Writes the archive of `sel` into `sink`: every folder entry, then the files, each in walk
// order. Links, devices, pipes and sockets are left out silently. The tree is read whole
// before the first byte: a folder that cannot be read or a name the format cannot hold
// fails the archive with nothing written. Trees of any depth are read by descriptors, and
// memory holds one folder's batch of names and the subfolders on the way down, never the
// files. A failure after the first byte (a file that cannot be read, the sink refusing)
// ends the archive; what the sink already took stays with it. `filter` and `traversable`
// are asked in each of the three reads of the tree, `filter` a batch of names at a time.
[[nodiscard]] pellix::Status Write(Format f, const Selection& sel, const Sink& sink, const Options& opts = {});

}  // namespace tavix::archive
