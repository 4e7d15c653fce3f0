/*
 * Counts the files on the drives by kind and keeps the result as one database row. Collect gathers
 * the shared and the personal folders, cuts them into batches and adds up what CountBatch returns
 * for each. CountBatch runs find under nice and hands the names it prints to a NameCounter, which
 * asks FileKind for the kind. The total reaches Store only when both lists and each batch
 * succeeded, so a failure on the way leaves the former row in place.
 */
#include "internal/analytics/filetypes.h"

#include <array>

#include <fmt/format.h>

#include "pellix/path/path.h"
#include "pellix/process/process.h"
#include "pkg/tvorm/orm.h"

namespace tavix::analytics {

namespace {

namespace process = pellix::process;

// The entries in these tables carry their dot and are lower case, because FileKind compares the
// text from the dot on as it stands. The size is spelled out, so a new extension needs a higher
// number or the array does not compile.
constexpr std::array<std::string_view, 15> kVideo{".ae",  ".qt",  ".avi",  ".flv",  ".m4v",   ".mkv",   ".mov",  ".mp4",
                                                   ".mpe", ".mpg", ".wmv", ".mpeg", ".webm", ".avchd", ".mpeg2"};
constexpr std::array<std::string_view, 12> kImage{".ai",  ".bmp", ".fig", ".gif",  ".jpg",  ".png",
                                                   ".psd", ".svg", ".tif", ".indd", ".jpeg", ".tiff"};
constexpr std::array<std::string_view, 9> kAudio{".aac", ".ac3", ".aif", ".m4a", ".mp3", ".ogg", ".wav", ".flac", ".opus"};
constexpr std::array<std::string_view, 22> kDoc{".ace",  ".chm",  ".doc",  ".htm",  ".jar",  ".key",   ".ltx",   ".pdf",
                                                 ".php",  ".ppt",  ".rtf",  ".txt",  ".xls",  ".docx",  ".html",  ".pptx",
                                                 ".text", ".xlsx", ".pages", ".shtml", ".xhtml", ".numbers"};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view ext) {
  for (auto e : set) {
    if (e == ext) return true;
  }
  return false;
}

// A longest name find can print is NAME_MAX bytes; the limit only bounds a broken stream.
constexpr std::size_t kMaxName = 64 * 1024;
// find's per-folder complaints are kept only for the failure text.
constexpr std::size_t kMaxErr = 16 * 1024;

}  // namespace

std::optional<std::string_view> FileKind(std::string_view name) {
  // "archive.tar.gz" gives ".gz", ".profile" gives the whole name and "trailing." gives just ".";
  // all three end up as "other".
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(dot);
  if (In(kVideo, ext)) return "video";
  if (In(kImage, ext)) return "image";
  if (In(kAudio, ext)) return "audio";
  if (In(kDoc, ext)) return "doc";
  return "other";
}

void NameCounter::Add(std::string_view name) {
  if (auto kind = FileKind(name)) count_.Incr(*kind, 1);
}

// A name cut by the end of a piece waits in pending_ for its rest. Fed "a.m" and then "p4", a NUL
// and "b", the first call keeps "a.m"; the second completes and counts "a.mp4" and keeps "b". A
// name lying whole within one piece is counted without a copy.
void NameCounter::Feed(std::string_view bytes) {
  std::size_t start = 0;
  for (std::size_t nul; (nul = bytes.find('\0', start)) != std::string_view::npos; start = nul + 1) {
    if (pending_.empty()) {
      Add(bytes.substr(start, nul - start));
    } else {
      pending_.append(bytes.substr(start, nul - start));
      Add(pending_);
      pending_.clear();
    }
  }
  pending_.append(bytes.substr(start));
  // A runaway name keeps only its tail, which holds the extension.
  if (pending_.size() > kMaxName) pending_.erase(0, pending_.size() - kMaxName);
}

model::FileTypeCount NameCounter::Finish() {
  if (!pending_.empty()) Add(pending_);
  // Without this a second Finish would count the last name again; the counts themselves are not
  // reset.
  pending_.clear();
  return count_;
}

// The comma operator runs the check while `o` is still whole and moves it afterwards. A missing
// member throws here, before any walk.
FileTypeCollector::FileTypeCollector(FileTypeOptions o) : o_((pellix::MustHave(o.Check()), std::move(o))) {}

pellix::Result<model::FileTypeCount> FileTypeCollector::CountBatch(const pellix::Context& ctx,
                                                                   const std::vector<std::string>& paths) {
  // args[2] is the program nice starts. The next statement overwrites it by index, so nothing may
  // be put in front of it.
  process::Command cmd{.name = o_.nice, .args = {"-n", "19", o_.find}, .search_dirs = o_.tool_dirs};
  // The walk itself is looked up like nice, so nice runs it by its absolute path.
  PX_ASSIGN_OR_RETURN(cmd.args[2], process::LookPath({.name = o_.find, .search_dirs = o_.tool_dirs}));
  for (const auto& p : paths) {
    // Clean absolute folders only: find would take anything else for an option or an
    // expression, or walk somewhere relative to the daemon's folder.
    const std::string clean = pellix::path::Clean(p);
    if (clean.empty() || clean.front() != '/') return pellix::Failf("invalid drive path {:?}", p);
    cmd.args.push_back(clean);
  }
  // The expression has to follow the folders. The doubled backslash passes a literal \0 on for
  // find to turn into a NUL; a real NUL would end the argument after %f.
  for (const char* a : {"-type", "f", "-printf", "%f\\0"}) cmd.args.emplace_back(a);
  cmd.output_limit = kMaxErr;
  NameCounter counter;
  PX_ASSIGN_OR_RETURN(process::Finished fin,
                      process::RunRecords(ctx, cmd, '\0', [&](std::string_view name) { counter.Add(name); }));
  model::FileTypeCount count = counter.Finish();
  // Checked before the exit code, so that a walk cut short is not taken for a full count.
  if (fin.stopped) return pellix::Fail(pellix::Wrapf(ctx.Err(), "find: {}", fin.status.String()));
  // 1: some folders or files could not be read, which the walk goes past.
  if (fin.status.code == 0 || fin.status.code == 1) return count;
  std::string err = fin.err;
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  return pellix::Fail(pellix::Error(process::kExitFailure, err.empty() ? fmt::format("find: {}", fin.status.String())
                                                                        : fmt::format("find: {}: {}", fin.status.String(), err)));
}

pellix::Status FileTypeCollector::Store(const pellix::Context& ctx, const model::FileTypesRecord& record) {
  return o_.db->WithTx(ctx, [&](pellix::database::Tx& tx) -> pellix::Status {
    model::FileTypeStat row;
    row.record = record;
    // The new row goes in first and the delete then spares its id alone, so one row is left
    // however many stood before.
    if (auto st = tvorm::Insert(tx, model::FileTypeStatTable(), row); !st) return pellix::Fail(pellix::Wrap(st.error(), "save"));
    if (auto st = tvorm::Exec(tx, "DELETE FROM file_type_stats WHERE id <> $1", row.id); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "delete"));
    }
    return pellix::Ok();
  });
}

void FileTypeCollector::Collect(const pellix::Context& ctx) {
  std::vector<std::string> paths;
  auto shared = o_.shared_paths ? o_.shared_paths(ctx) : pellix::Result<std::vector<std::string>>{};
  if (!shared) {
    o_.log->Error("failed to get all active shared drives: {}", shared.error());
    return;
  }
  auto personal = o_.personal_paths ? o_.personal_paths(ctx) : pellix::Result<std::vector<std::string>>{};
  if (!personal) {
    o_.log->Error("failed to get all active personal drives: {}", personal.error());
    return;
  }
  paths = std::move(*shared);
  paths.insert(paths.end(), personal->begin(), personal->end());

  const auto start = std::chrono::steady_clock::now();
  model::FileTypeCount total;
  // Twelve paths make the ranges 0 to 10 and 10 to 12, the end capped by the size of the list.
  // With no paths the loop does not run and zero counts are stored.
  for (std::size_t i = 0; i < paths.size(); i += kFileTypeBatch) {
    std::vector<std::string> batch(paths.begin() + static_cast<std::ptrdiff_t>(i),
                                   paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), i + kFileTypeBatch)));
    auto counted = CountBatch(ctx, batch);
    if (!counted) {
      o_.log->Error("failed to collect file typs: {}", counted.error());
      return;
    }
    total.Merge(*counted);
  }
  model::FileTypesRecord record{.count = total};
  record.run_time.value = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  if (auto st = Store(ctx, record); !st) o_.log->Error("failed to update file types to db: {}", st.error());
}

}  // namespace tavix::analytics
