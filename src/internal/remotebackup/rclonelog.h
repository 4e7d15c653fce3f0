// rclone's log lines as records: one JSON object per line on a job's error stream,
// decoded into RcloneLogMessage; the record's text forms; the recognition of file-name
// failures on encrypted destinations (names too long once encrypted, and the temporary
// ".partial" names left when the final rename of such a file fails); and the export
// log, the per-job file that keeps a job's error and warning lines for download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/error.h"
#include "pellix/queue/bounded.h"
#include "pkg/rclone/answers.h"

namespace tavix::remotebackup {

// A file or folder whose name on the destination is longer than this cannot be stored
// on an encrypted destination drive.
inline constexpr std::size_t kEncryptedNameMaxBytes = 143;

// Lines longer than this are not decoded.
inline constexpr std::size_t kMaxRcloneLogLineBytes = 1 << 20;

// A time stamp as the line wrote it: the wall-clock time in the line's own zone and that
// zone's offset from UTC.
struct RcloneLogTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t nanosecond = 0;
  int offset_minutes = 0;
  bool operator==(const RcloneLogTime&) const = default;
};

struct RcloneLogMessage {
  std::string level;  // "error", "fatal", "panic", "warning", ...
  std::string msg;
  std::string object;       // relative to the remote's root; empty when none
  std::string object_type;  // "*local.Object"
  std::int64_t size = 0;
  RcloneLogTime time;
  std::optional<pkg::rclone::GroupStats> stats;  // the periodic statistics lines only

  // "2025-03-07 14:05:09", in the stamp's own zone.
  [[nodiscard]] std::string FormatTime() const;
  void WriteTime(std::string& out) const;  // the time text and one blank
  // The backend name of ObjectType: "*local.Object" gives "local".
  [[nodiscard]] std::string FormatObjectType() const;
  void WriteObject(std::string& out) const;  // "(local, a/b.txt): " or nothing
  // The export log line: time, blank, object part, message, line feed.
  [[nodiscard]] std::string Line() const;
  // "[error] (local, a/b.txt): message": the text of the error recorded for the line.
  [[nodiscard]] std::string ErrorString() const;
  [[nodiscard]] std::string EncryptedNameTooLongLine(std::string_view display_path) const;
};

// Decodes one line. Keys match the fields without regard to letter case; unknown keys
// are ignored. Anything that is not one well-formed JSON object of valid UTF-8 (at most
// kMaxRcloneLogLineBytes), with fields of the right types, fails: the caller skips it.
[[nodiscard]] pellix::Result<RcloneLogMessage> ParseRcloneLogLine(std::string_view line);

// The last element of a path, backslashes read as slashes: "" gives ".", "///" gives "/".
[[nodiscard]] std::string BaseName(std::string_view path);
[[nodiscard]] bool IsPartialName(std::string_view path);

struct ResolvedPath {
  std::string path;
  bool resolved = false;
};
// The path the user's file has on the destination behind a failure line.
[[nodiscard]] ResolvedPath ResolveRealPath(const RcloneLogMessage& m);
[[nodiscard]] ResolvedPath ResolveRealName(const RcloneLogMessage& m);

enum class EncryptedNameFinding { kNone, kNameTooLong, kPartialRenameArtefact };
[[nodiscard]] EncryptedNameFinding ClassifyEncryptedNameLine(const RcloneLogMessage& m);

[[nodiscard]] bool LooksSharePrefixed(std::string_view path, std::string_view prefix);
// Where a too-long target path lies under the task's source folder, for the user.
[[nodiscard]] std::string DeriveSourceDisplayPath(std::string_view target_path, std::string_view fs_root_prefix,
                                                  std::string_view source_dir);

// A folder on disk and the name the user knows it by.
struct ShownPlace {
  std::string on_disk;
  std::string shown;
};
struct ExportLogContext {
  bool dest_encrypted = false;
  std::string source_dir;
  std::string fs_root_prefix;
  // The lines name these folders (and what lies below them) as the user knows them.
  std::vector<ShownPlace> places;
};
// `text` with every whole path that is or begins with a place's folder on disk written
// with the place's shown name instead; a longer name that merely begins alike stays.
[[nodiscard]] std::string ShowPlaces(std::string text, const std::vector<ShownPlace>& places);
// The context of job `index`: its source folder (empty past the end of source_dirs) and
// the path of its destination ("remote:share/path" gives "path") below its first element.
[[nodiscard]] ExportLogContext BuildExportLogContext(const std::vector<std::string>& source_dirs,
                                                     std::string_view dst_fs, bool dest_encrypted,
                                                     std::size_t index);

// The records a job's reader passes to its export log writer; the reader closes it.
using RcloneLogQueue = pellix::queue::Bounded<RcloneLogMessage>;

// Writes the export log `relative_path` (no "..", not absolute) under log_dir from the
// queue's records until the queue is closed, draining the queue whatever happens. The
// file appears only whole, when the queue is closed; nothing is created when no record
// arrives (false). Failures leave no file and return the error.
[[nodiscard]] pellix::Result<bool> WriteExportLog(const std::string& log_dir, std::string_view relative_path,
                                                  const ExportLogContext& ctx, RcloneLogQueue& queue);

}  // namespace tavix::remotebackup
