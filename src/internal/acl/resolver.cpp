/*
 * Turns a drive and a path inside it into a file system path and an SMB target, and keeps the list
 * of paths that failed during a job. Every resolution starts from the drive's name in the store or
 * from the caller; PathFor then does the full work, while DrivePaths works out the root once and
 * joins further paths to it. The error list is written through a recorder that is created per job,
 * fed with one row per failure and closed once. Its location is built from the same relative path
 * that closing returns, so a reader can find the file again from the pool and that path.
 */
#include "internal/acl/resolver.h"

#include <fmt/format.h>

#include "internal/drivepath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/clean.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl {
namespace {

pellix::Error InvalidPath() { return NewError(kBadRequest, "invalid path"); }

class Resolver final : public DriveResolver {
 public:
  explicit Resolver(std::shared_ptr<ACLStore> store) : store_(std::move(store)) {}

  pellix::Result<Resolved> Resolve(const pellix::Context& ctx, const Ref& ref) override {
    PX_ASSIGN_OR_RETURN(auto drive, store_->SharedDriveByID(ctx, ref.drive_id));
    return PathFor(drive.name, tvorm::ToString(ref.drive_id), ref.file_path, ref.is_trash);
  }

  pellix::Result<std::vector<ResolvedPath>> ResolveBatch(const pellix::Context& ctx, const Uuid& drive_id,
                                                         const std::vector<std::string>& paths, bool is_trash) override {
    // A missing drive fails the whole batch, whereas a bad path below fills its own slot with an
    // error. The output thus matches the input in length and order.
    PX_ASSIGN_OR_RETURN(auto drive, store_->SharedDriveByID(ctx, drive_id));
    const DrivePaths where(drive.name, tvorm::ToString(drive_id), is_trash);
    std::vector<ResolvedPath> out;
    out.reserve(paths.size());
    for (const auto& p : paths) {
      auto r = where.Resolve(p);
      if (r) {
        out.push_back(ResolvedPath{std::move(r->fs_path), std::move(r->target), std::nullopt});
      } else {
        out.push_back(ResolvedPath{{}, {}, std::move(r).error()});
      }
    }
    return out;
  }

  // Takes the name from the caller and so needs no store lookup. It resolves in the live drive,
  // not in the trash.
  ResolvedPath ResolveNamed(const pellix::Context&, std::string_view drive_name, const Uuid& drive_id,
                            std::string_view path) override {
    auto r = PathFor(drive_name, tvorm::ToString(drive_id), path, false);
    if (!r) return ResolvedPath{{}, {}, std::move(r).error()};
    return ResolvedPath{std::move(r->fs_path), std::move(r->target), std::nullopt};
  }

 private:
  std::shared_ptr<ACLStore> store_;
};

}  // namespace

std::unique_ptr<DriveResolver> NewDriveResolver(std::shared_ptr<ACLStore> store) {
  return std::make_unique<Resolver>(std::move(store));
}

namespace {

// The node's path as PathFor reads it: clean, rooted at the drive, "" for the root itself;
// nullopt when it leaves the drive. In-drive paths are rooted: "/a" and "a" name the same
// node.
std::optional<std::string> InDrive(std::string_view path) {
  std::string clean = pellix::path::Clean(path);
  // Cleaning gathers leading parent steps at the front, so "../../etc" is caught here, while a
  // name such as "..notes" passes.
  if (clean == ".." || clean.starts_with("../")) return std::nullopt;
  while (clean.starts_with('/')) clean.erase(0, 1);
  // Both "" and "." clean to ".", and "/" has lost its slash above, so all three end as the empty
  // string that stands for the root.
  if (clean == ".") clean.clear();
  return clean;
}

}  // namespace

pellix::Result<Resolved> PathFor(std::string_view drive_name, std::string_view drive_id_text, std::string_view path,
                                 bool is_trash) {
  if (drive_name.empty()) return pellix::Fail(InvalidPath());
  auto in_drive = InDrive(path);
  if (!in_drive) return pellix::Fail(InvalidPath());
  const std::string& clean = *in_drive;
  // The trash is a share of its own, named by the drive's id, whereas the live share goes by the
  // drive's name.
  const std::string share = is_trash ? fmt::format(".trash-{}", drive_id_text) : std::string(drive_name);
  auto helper = is_trash ? drivepath::NewPathHelperFromSharedDriveTrash(drive_name, clean)
                         : drivepath::NewPathHelperFromSharedDrive(drive_name, clean);
  if (!helper) return pellix::Fail(NewError(kBadRequest, "invalid path", std::move(helper).error()));
  std::string fs_path = helper->FileFullPath();
  if (fs_path.empty() || fs_path == drivepath::kInvalidPathText) return pellix::Fail(InvalidPath());
  // The target path is rooted, so the root itself becomes "/" and "docs/a" becomes "/docs/a".
  return Resolved{std::move(fs_path), Target{"localhost", share, "/" + clean}};
}

DrivePaths::DrivePaths(std::string drive_name, std::string drive_id_text, bool is_trash)
    : name_(std::move(drive_name)), id_(std::move(drive_id_text)), is_trash_(is_trash) {
  // A failure leaves root_ empty instead of being reported here; Resolve then calls PathFor for
  // each path and returns its error.
  if (auto root = PathFor(name_, id_, "", is_trash_)) root_ = std::move(*root);
}

pellix::Result<Resolved> DrivePaths::Resolve(std::string_view path) const {
  // Without a root of its own the node gets PathFor's own answer.
  if (!root_) return PathFor(name_, id_, path, is_trash_);
  auto clean = InDrive(path);
  if (!clean) return pellix::Fail(InvalidPath());
  if (clean->empty()) return *root_;
  // A root of "/" already ends in a slash, so joining it like the others would give "//a".
  Resolved r{root_->fs_path == "/" ? "/" + *clean : root_->fs_path + "/" + *clean,
             Target{root_->target.server, root_->target.share, "/" + *clean}};
  return r;
}

// Writes into the caller's string, so a loop over many paths can reuse one buffer. When resolution
// fails, out keeps its former value.
pellix::Status DrivePaths::FSPathInto(std::string_view path, std::string& out) const {
  std::string_view rel = path;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  // A clean relative path joins the root as it is; anything else is resolved in full.
  if (!root_ || !pellix::path::IsClean(rel)) {
    PX_ASSIGN_OR_RETURN(auto r, Resolve(path));
    out = std::move(r.fs_path);
    return pellix::Ok();
  }
  out.clear();
  if (root_->fs_path != "/") out.append(root_->fs_path);
  out.push_back('/');
  out.append(rel);
  return pellix::Ok();
}

std::string ErrorListRelPath(const Uuid& job_id) { return fmt::format("{}/{}", tvorm::ToString(job_id), kErrorListName); }

std::string ErrorListPath(std::string_view pool_id, std::string_view relative) {
  // Mirrors the location the recorder writes to; change the directory or the relative form in both
  // places.
  return pellix::path::JoinBeneath(pellix::path::Join({tvpath::GetServicePathByStoragePoolID(pool_id).String(), kJobLogsDir}),
                                   relative);
}

JobErrorRecorder::JobErrorRecorder(std::string service_dir, const Uuid& job_id, std::string drive_name,
                                   pellix::logger::LoggerPtr log)
    : job_id_(job_id),
      drive_name_(std::move(drive_name)),
      writer_(util::errorlog::NewBeneath(std::move(service_dir), fmt::format("{}/{}", kJobLogsDir, ErrorListRelPath(job_id)),
                                         std::move(log))) {}

bool JobErrorRecorder::Record(std::string_view path, const pellix::Error& err) {
  using util::errorlog::CSVRow;
  using util::errorlog::NeutralizeFormula;
  // The header is written with the first row, so a job without failures adds nothing to its list.
  // call_once keeps it single even if several threads record at once. The byte order mark has to
  // be the first thing in the file, for spreadsheet programs to read it as UTF-8.
  std::call_once(header_, [&] { writer_->Log("\xEF\xBB\xBF{}", CSVRow({"Drive", "Path", "Code", "Reason", "Details"})); });
  const std::string code(CodeOf(err));
  writer_->Log("{}", CSVRow({NeutralizeFormula(drive_name_), NeutralizeFormula(path), code, std::string(UserMessage(code)),
                             err.message()}));
  return true;
}

pellix::Result<std::string> JobErrorRecorder::Close() {
  auto st = writer_->Close();
  // Empty when nothing was recorded, so the caller has no path to a list that holds no rows.
  std::string rel = writer_->HasErrors() ? ErrorListRelPath(job_id_) : std::string();
  if (!st) return pellix::Fail(std::move(st).error());
  return rel;
}

std::unique_ptr<JobErrorRecorder> NewJobErrorRecorder(const pellix::Context& ctx, ACLStore& store, const Uuid& job_id,
                                                      const Uuid& drive_id, pellix::logger::LoggerPtr log) {
  std::string name, pool;
  // A drive that can't be looked up does not stop the job from having a recorder: name and pool
  // stay empty and a warning is logged.
  if (auto drive = store.SharedDriveByID(ctx, drive_id); drive) {
    name = drive->name;
    pool = drive->storage_pool_id;
  } else {
    log->Warn("acl: job {} resolve drive {} for error list: {}", tvorm::ToString(job_id), tvorm::ToString(drive_id),
              drive.error());
  }
  return std::make_unique<JobErrorRecorder>(tvpath::GetServicePathByStoragePoolID(pool).String(), job_id, std::move(name),
                                            std::move(log));
}

// The recorder is closed whatever the status, but the path is handed on for a partially successful
// job alone. A failed close is logged and gives an empty path, so it does not change the job's
// outcome.
std::string CloseErrorRecorder(JobErrorRecorder& recorder, const Uuid& job_id, std::string_view status,
                               const pellix::logger::LoggerPtr& log) {
  auto rel = recorder.Close();
  if (!rel) {
    log->Warn("acl: job {} close error list: {}", tvorm::ToString(job_id), rel.error());
    return {};
  }
  return status == kStatusPartiallySuccessful ? *rel : std::string();
}

}  // namespace tavix::acl
