// File-type statistics: the files of every active shared drive and every enabled personal
// drive with a quota, counted by kind (video, audio, image, document, other) from the
// extension of their names, kept as the single row of `file_type_stats`.
//
// The walk runs as `nice -n 19 find <paths> -type f -printf '%f\0'`, an argv list with no
// shell, at most ten drive folders per process, one process after the other. The daemon
// reads the NUL-separated names and counts them itself, so names holding line breaks or
// dots anywhere count right: the extension is the text from the last dot on, compared
// exactly (".JPG" is "other"); a name without a dot is not counted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/service.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::analytics {

inline constexpr std::size_t kFileTypeBatch = 10;

// "video", "image", "audio", "doc" or "other" for a file name; none without a dot.
[[nodiscard]] std::optional<std::string_view> FileKind(std::string_view name);

// Counts a stream of NUL-separated names, fed in pieces of any size.
class NameCounter {
 public:
  void Feed(std::string_view bytes);
  // The counts, with a last name that had no NUL after it.
  [[nodiscard]] model::FileTypeCount Finish();
  // One whole name.
  void Add(std::string_view name);

 private:
  std::string pending_;
  model::FileTypeCount count_;
};

using PathsFn = std::function<pellix::Result<std::vector<std::string>>(const pellix::Context&)>;

// Required: log, db, shared_paths, personal_paths (Check, when the collector is made).
struct FileTypeOptions {
  pellix::logger::LoggerPtr log;  // topic "analyticsRoutine"
  std::shared_ptr<pellix::database::Service> db;
  // The drive folders: absolute paths, shared drives' first.
  PathsFn shared_paths;
  PathsFn personal_paths;
  // The programs and the only folders they are taken from.
  std::string nice = "nice";
  std::string find = "find";
  std::vector<std::string> tool_dirs = {"/usr/bin", "/bin"};

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("analytics::FileTypeOptions",
                                  {PX_MEMBER(log), PX_MEMBER(db), PX_MEMBER(shared_paths), PX_MEMBER(personal_paths)});
  }
};

class FileTypeCollector {
 public:
  explicit FileTypeCollector(FileTypeOptions o);
  // One full count and store; a failure logs one line and keeps the stored row.
  void Collect(const pellix::Context& ctx);
  // The counts of one batch of at most ten folders; folders that cannot be read count
  // nothing and do not fail it.
  [[nodiscard]] pellix::Result<model::FileTypeCount> CountBatch(const pellix::Context& ctx,
                                                                const std::vector<std::string>& paths);
  // Replaces the stored row by the record, in one transaction.
  [[nodiscard]] pellix::Status Store(const pellix::Context& ctx, const model::FileTypesRecord& record);

 private:
  FileTypeOptions o_;
};

}  // namespace tavix::analytics
