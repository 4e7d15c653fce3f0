/*
 * Answers the routes that read ACL settings, list, show and delete ACL jobs, download a job's
 * error list and start the service-wide migration, and holds the helpers that turn service errors,
 * ACL views and query values into API form. A request reaches a method of API through the table
 * built by Handlers; the method parses its input, asks the service in the shared Deps, looks up
 * drive names and shapes the answer. Stored drive migration jobs are folded into a single
 * serviceMigration job, both in the list and when looked up by id. Service errors mostly go
 * through AbortWithACLError, while malformed input is refused with a 400 before the service is
 * called.
 */
#include "internal/api/acl/acl.h"

#include <algorithm>
#include <map>

#include <boost/json.hpp>
#include <boost/url/parse_query.hpp>

#include <sys/stat.h>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "internal/acl/preset/preset.h"
#include "internal/api/acl/answers.h"
#include "internal/api/acl/payload.h"
#include "internal/api/failures.h"
#include "internal/api/urlpath.h"
#include "pellix/http/servecontent.h"
#include "pellix/restclient/restclient.h"
#include "internal/model/basic.h"
#include "internal/utils/lookups.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::acl {
namespace {

namespace json = boost::json;
namespace core = tavix::acl;
using core::Job;
using core::Uuid;

// Stands in for the error's own text in answers of status 500 and above, so backend details reach
// the log but not the client.
constexpr std::string_view kBackendError = "ACL backend error";

// Three stored statuses have another name in the API; any other passes through unchanged.
// StoredStatus is the inverse and must change together with this, or a status shown to a client
// could no longer be used as a filter.
std::string APIStatus(std::string_view stored) {
  if (stored == core::kStatusInProgress) return "running";
  if (stored == core::kStatusPartiallySuccessful) return "partiallySucceeded";
  if (stored == core::kStatusSkipped) return "skip";
  return std::string(stored);
}

// Turns a status from the query into its stored form. An unknown value is not refused here but
// goes into the filter as given.
std::string StoredStatus(std::string_view api) {
  if (api == "running") return std::string(core::kStatusInProgress);
  if (api == "partiallySucceeded") return std::string(core::kStatusPartiallySuccessful);
  if (api == "skip") return std::string(core::kStatusSkipped);
  return std::string(api);
}

using Names = std::map<std::string, std::string>;

// Builds the part of the answer that single jobs and sub-jobs share. Empty strings and an unset
// start time become absent fields rather than empty values, and a drive missing from names simply
// gets no driveName.
ACLSubJobAnswer JobDTO(const Job& j, const Names& names) {
  auto some = [](const std::string& v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
  ACLSubJobAnswer o;
  o.jobId = tvorm::ToString(j.id);
  o.type = j.type;
  o.targetType = some(j.target_type);
  o.status = APIStatus(j.status);
  if (j.type == core::kJobACLUpdate || j.type == core::kJobACLReplace) o.source = j.WireSource();
  ACLJobScopeAnswer scope;
  scope.driveId = tvorm::ToString(j.drive_id);
  if (auto it = names.find(scope.driveId); it != names.end()) scope.driveName = it->second;
  scope.filePath = some(j.file_path);
  o.scope = std::move(scope);
  // Progress counts are given for replace jobs alone; for other types the fields stay unset, so a
  // client can't mistake a default zero for real progress.
  if (j.type == core::kJobACLReplace) {
    o.processed = j.processed;
    o.total = j.total;
  }
  o.errorCode = some(j.error_code);
  if (j.started_at != model::kZeroTime) o.startedAt = model::FormatRFC3339(j.started_at);
  if (j.finished_at) o.completedAt = model::FormatRFC3339(*j.finished_at);
  return o;
}

ACLJobStateAnswer JobState(const Job& j, const Names& names) {
  ACLJobStateAnswer o;
  // Assigns only the base part of the answer, which leaves the fields that ACLJobStateAnswer adds,
  // such as subJobs, at their defaults.
  static_cast<ACLSubJobAnswer&>(o) = JobDTO(j, names);
  return o;
}

// Folds the per-drive migration jobs into one job with a fixed id. Progress counts drives: with
// three jobs, two of them terminal at 10:00 and 10:05, processed is 2, total is 3 and completedAt
// is absent. Once the third ends at 10:03, processed is 3 and completedAt is 10:05, the latest
// finish.
ACLJobStateAnswer ServiceMigrationDTO(const std::vector<Job>& jobs, const Names& names) {
  ACLJobStateAnswer o;
  o.jobId = tvorm::ToString(core::ServiceMigrationJobID());
  o.type = "serviceMigration";
  o.status = APIStatus(core::MigrationStatus(jobs));
  std::vector<ACLSubJobAnswer> subs;
  std::int64_t processed = 0;
  std::optional<model::Time> started, completed;
  for (const auto& j : jobs) {
    subs.push_back(JobDTO(j, names));
    // The whole migration starts with its earliest job. Jobs with the zero time are passed over,
    // since that value would otherwise win the comparison.
    if (j.started_at != model::kZeroTime && (!started || j.started_at < *started)) started = j.started_at;
    if (j.IsTerminal()) {
      ++processed;
      if (j.finished_at && (!completed || *j.finished_at > *completed)) completed = j.finished_at;
    }
  }
  o.processed = processed;
  o.total = static_cast<std::int64_t>(jobs.size());
  if (started) o.startedAt = model::FormatRFC3339(*started);
  // A finish time is held back while a job is still open, because the latest finish so far is not
  // yet the end of the migration.
  if (completed && processed == static_cast<std::int64_t>(jobs.size())) o.completedAt = model::FormatRFC3339(*completed);
  if (!subs.empty()) o.subJobs = std::move(subs);
  return o;
}

// Collects the drives to name, in order of first appearance. The nil id is left out, and a drive
// with several jobs is listed once.
std::vector<std::string> DriveIDs(const std::vector<Job>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) {
    if (j.drive_id == Uuid{}) continue;
    std::string id = tvorm::ToString(j.drive_id);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

class API {
 public:
  explicit API(std::shared_ptr<const Deps> d) : d_(std::move(d)), f_(*d_->filters) {}

  void Settings(tree::Context& c) const {
    auto on = d_->svc->ACLEnabled(c.Req.ctx);
    if (!on) return AbortWithACLError(c, f_, on.error());
    auto by_default = d_->svc->EnabledByDefault(c.Req.ctx);
    if (!by_default) return AbortWithACLError(c, f_, by_default.error());
    c.JSON(200, pellix::http::router::ToAnswer(ACLSettingsAnswer{*on, *by_default}));
  }

  void List(tree::Context& c) const {
    core::Filter filter;
    for (auto& t : SplitCSV(QueryValue(c.Req, "type"))) {
      // The API's serviceMigration is no stored type, so a filter on it is translated to the drive
      // migration jobs it is made from.
      filter.types.push_back(t == "serviceMigration" ? std::string(core::kJobDriveMigration) : std::move(t));
    }
    for (const auto& s : SplitCSV(QueryValue(c.Req, "status"))) filter.statuses.push_back(StoredStatus(s));
    if (std::string drive = QueryValue(c.Req, "driveId"); !drive.empty()) {
      auto id = tvorm::ParseUuid(drive);
      if (!id) return f_.AbortWithErrorCode(c, 400, "ACL_BAD_REQUEST", "invalid driveId", &id.error());
      filter.drive_id = *id;
    }
    auto jobs = d_->svc->Jobs(c.Req.ctx, filter);
    if (!jobs) return f_.AbortWithErrorCode(c, 500, "ACL_INTERNAL", "failed to list jobs", &jobs.error());
    // Names are resolved in one query for the whole list instead of one per job.
    const Names names = NamesOf(c, DriveIDs(*jobs), "acl jobs");
    std::vector<Job> migrations;
    ACLJobListAnswer out;
    for (const auto& j : *jobs) {
      if (j.type == core::kJobDriveMigration) {
        migrations.push_back(j);
      } else {
        out.jobs.push_back(JobState(j, names));
      }
    }
    // The folded migration goes first, ahead of the other jobs, which keep the service's order. It
    // covers the migration jobs this query returned, so a filter narrows its sub-jobs and its
    // counts too.
    if (!migrations.empty()) out.jobs.insert(out.jobs.begin(), ServiceMigrationDTO(migrations, names));
    c.JSON(200, pellix::http::router::ToAnswer(out));
  }

  void Get(tree::Context& c) const {
    auto id = tvorm::ParseUuid(c.Param("jobId"));
    if (!id) return f_.AbortWithErrorCode(c, 400, "ACL_BAD_REQUEST", "invalid jobId", &id.error());
    // This id belongs to the folded migration, so it is answered from the drive migration jobs
    // instead of GetJob. With none of them there is nothing to fold, and the answer is 404.
    if (*id == core::ServiceMigrationJobID()) {
      auto jobs = d_->svc->Jobs(c.Req.ctx, core::Filter{.types = {std::string(core::kJobDriveMigration)}});
      if (!jobs) return AbortWithACLError(c, f_, jobs.error());
      if (jobs->empty()) {
        pellix::Error cause("no driveMigration sub-jobs found");
        return f_.AbortWithErrorCode(c, 404, "ACL_NOT_FOUND", "service migration job not found", &cause);
      }
      const Names names = NamesOf(c, DriveIDs(*jobs), "acl jobs");
      return c.JSON(200, pellix::http::router::ToAnswer(ServiceMigrationDTO(*jobs, names)));
    }
    auto job = d_->svc->GetJob(c.Req.ctx, *id);
    if (!job) return AbortWithACLError(c, f_, job.error());
    const Names names = NamesOf(c, DriveIDs({*job}), "acl jobs");
    c.JSON(200, pellix::http::router::ToAnswer(JobState(*job, names)));
  }

  void BatchDelete(tree::Context& c) const {
    auto body = tree::ReadJSONBody(c, 1 << 20);
    // Points into body, which must stay alive while the ids are read. It stays null for an
    // unreadable body, a non-object, or a missing or non-array jobIds, so these cases and an empty
    // array share one 400.
    const json::array* ids = nullptr;
    if (body && body->is_object()) {
      if (const auto* v = body->as_object().if_contains("jobIds"); v != nullptr && v->is_array()) ids = &v->as_array();
    }
    if (ids == nullptr || ids->empty()) return f_.AbortWithErrorCode(c, 400, "ACL_BAD_REQUEST", "invalid request body", nullptr);
    std::vector<Uuid> parsed;
    // Every id is parsed before the service is called, so one malformed entry refuses the batch
    // with nothing deleted.
    for (const auto& v : *ids) {
      auto id = v.is_string() ? tvorm::ParseUuid(std::string_view(v.as_string())) : pellix::Result<Uuid>(pellix::Fail(pellix::Error("not a string")));
      if (!id) return f_.AbortWithErrorCode(c, 400, "ACL_BAD_REQUEST", "invalid jobId", &id.error());
      parsed.push_back(*id);
    }
    auto n = d_->svc->DeleteJobs(c.Req.ctx, parsed);
    if (!n) return AbortWithACLError(c, f_, n.error());
    c.JSON(200, pellix::http::router::ToAnswer(ACLJobsDeletedAnswer{*n}));
  }

  // The route filter "manager-or-job-owner": the job of the path's jobId is the caller's,
  // or the caller is a manager.
  void ManagerOrJobOwnerFilter(tree::Context& c) const {
    auto id = tvorm::ParseUuid(c.Param("jobId"));
    if (!id) return f_.AbortWithErrorCode(c, 400, "ACL_BAD_REQUEST", "invalid jobId", &id.error());
    // The result can be dropped: when the caller is refused, the answer has already been given
    // inside.
    ManagerOrJobOwner(c, *id);
  }

  void ErrorList(tree::Context& c) const {
    auto id = tvorm::ParseUuid(c.Param("jobId"));
    if (!id) return f_.AbortWithErrorCode(c, 400, "ACL_BAD_REQUEST", "invalid jobId", &id.error());
    // The route's filter "manager-or-job-owner" has let only the job's creator or a manager here.
    auto job = d_->svc->GetJob(c.Req.ctx, *id);
    if (!job) return AbortWithACLError(c, f_, job.error());
    auto fd = d_->svc->JobErrorList(c.Req.ctx, *id);
    if (!fd) return AbortWithACLError(c, f_, fd.error());
    struct stat st{};
    // Size and time are read from the open descriptor, not from a path, so they describe the same
    // file whose bytes are sent below.
    if (::fstat(fd->get(), &st) != 0) {
      pellix::Error cause(fmt::format("fstat: {}", std::strerror(errno)));
      return f_.AbortWithErrorCode(c, 500, "ACL_INTERNAL", "failed to read error list", &cause);
    }
    const Names names = NamesOf(c, DriveIDs({*job}), "acl job error list");
    // Used when the drive's name can't be resolved; a failed name lookup doesn't block the
    // download.
    std::string file = "permission_update_errors_unknown.csv";
    if (auto it = names.find(tvorm::ToString(job->drive_id)); it != names.end()) {
      // Counted in bytes before escaping: the prefix takes 25, the name at most 193 and the
      // extension 4, so the file name is at most 222.
      file = "permission_update_errors_" + TruncateUTF8(it->second, 193) + ".csv";
    }
    auto& h = c.Resp.Header();
    // The extended filename* form carries UTF-8 as percent escapes, which lets drive names hold
    // characters a plain header value can't.
    h.Set("Content-Disposition", "attachment; filename*=utf-8''" + pellix::restclient::EscapeSegment(file));
    h.Set("Content-Type", "text/csv; charset=utf-8");
    h.Set("Cache-Control", "private");
    // Asks an nginx proxy in front to pass the file on as it comes instead of buffering it.
    h.Set("X-Accel-Buffering", "no");
    const auto modtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // The time is cut to whole seconds, the precision of HTTP dates. The descriptor is still owned
    // by fd, which must live until this call is done.
    pellix::http::ServeContent(c.Resp, c.Req, file, std::chrono::time_point_cast<std::chrono::seconds>(modtime), fd->get(),
                               static_cast<std::uint64_t>(st.st_size));
    c.Abort();
  }

  void Migrate(tree::Context& c) const {
    auto id = d_->svc->EnableAll(c.Req.ctx);
    if (!id) return AbortWithACLError(c, f_, id.error());
    c.JSON(202, pellix::http::router::ToAnswer(ACLJobAnswer{tvorm::ToString(*id)}));
  }

 private:
  // Maps drive ids to names as a best effort: a failed query is logged and gives an empty map, so
  // the answer goes out without names instead of failing. Drives with an empty name are left out
  // too.
  Names NamesOf(tree::Context& c, const std::vector<std::string>& ids, std::string_view what) const {
    Names out;
    if (!d_->db || ids.empty()) return out;
    // The id is compared and returned as text, and that text is the key callers look up with
    // tvorm::ToString, so both must spell a UUID the same way.
    auto rows = d_->db->Query(c.Req.ctx, "SELECT id::text, name FROM shared_drives WHERE id::text = ANY($1)", ids);
    if (!rows) {
      d_->log->Warn("failed to resolve drive names for {}: {}", what, rows.error());
      return out;
    }
    for (const auto& r : *rows) {
      std::string name(r[1].Text());
      if (!name.empty()) out.emplace(std::string(r[0].Text()), std::move(name));
    }
    return out;
  }

  // The job's creator, a manager or the console owner may go on; the others are answered.
  bool ManagerOrJobOwner(tree::Context& c, const Uuid& job_id) const {
    auto user = brevane::service::http::auth::tavos::UserOf(c.Req);
    // Comes before the user id is parsed and the job is loaded, so the console owner passes
    // without either. A job that doesn't exist is then for the next handler to report.
    if (user.IsOwner) return true;
    if (user.UniqueID.empty()) {
      pellix::Error cause("no authenticated user in request context");
      f_.AbortWithErrorCode(c, 401, "ACL_DENIED", "missing login user", &cause);
      return false;
    }
    auto uid = tvorm::ParseUuid(user.UniqueID);
    if (!uid) {
      pellix::Error cause = pellix::Wrapf(uid.error(), "unparseable user id {:?}", user.UniqueID);
      f_.AbortWithErrorCode(c, 403, "ACL_DENIED", "permission denied", &cause);
      return false;
    }
    // Loaded before the manager check, so a manager asking for a job that can't be loaded gets the
    // service's error here.
    auto job = d_->svc->GetJob(c.Req.ctx, job_id);
    if (!job) {
      AbortWithACLError(c, f_, job.error());
      return false;
    }
    // A job with a nil creator belongs to nobody; without the first test a caller with the nil id
    // would match it.
    if (job->created_by != Uuid{} && job->created_by == *uid) return true;
    auto manager = utils::CheckManager(c.Req.ctx, *d_->db, user.UniqueID);
    if (!manager) {
      pellix::Error cause = pellix::Wrapf(manager.error(), "check manager for {}", user.UniqueID);
      f_.AbortWithErrorCode(c, 500, "ACL_INTERNAL", "Internal Server Error", &cause);
      return false;
    }
    if (*manager) return true;
    pellix::Error cause(fmt::format("user({}) is neither a manager nor the creator of job {}", user.UniqueID,
                                    tvorm::ToString(job_id)));
    f_.AbortWithErrorCode(c, 403, "ACL_DENIED", "permission denied", &cause);
    return false;
  }

  // Must stay declared before f_, which is bound through it during construction. Holding the Deps
  // also keeps the filters behind f_ alive.
  std::shared_ptr<const Deps> d_;
  const Filters& f_;
};

}  // namespace

// For example, "aé" is the bytes 61 C3 A9. With a limit of 2 the cut would fall on A9, a
// continuation byte, so it moves back to C3 and the result is "a". Reading s[end] is in range
// because shorter texts have already returned.
std::string TruncateUTF8(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  std::size_t end = max_bytes;
  // Back to the first byte of the character the cut would split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

namespace {

// The entries and effective rights of a view into the embed.
void FillACEs(json::object& embed, const core::ACLInfo& info) {
  if (info.state == core::State::kACL) {
    json::array aces;
    // Unknown effective rights don't hide the entries; only known rights without kReadControl do.
    // The caller then gets an empty array, which differs from the null of a drive that is not
    // under ACLs.
    const bool may_read = !info.has_effective || (info.effective.bits & core::ntacl::kReadControl) != 0;
    for (const auto& a : may_read ? info.aces : std::vector<core::ResolvedACE>{}) {
      json::object ace{{"principal", PrincipalToJSON(a.principal)},
                       {"type", a.type == core::ntacl::kAccessDenied ? "deny" : "allow"},
                       {"mask", MaskBits(a.mask.bits)},
                       {"inherited", !a.flags.IsExplicit()}};
      // The key appears only when one of the low four bits is set; whether the entry was inherited
      // is told by "inherited" instead.
      if (a.flags.bits & 0x0F) ace["flags"] = FlagsToJSON(a.flags.bits);
      if (!a.inherited_from.empty()) ace["inheritedFrom"] = a.inherited_from;
      aces.push_back(std::move(ace));
    }
    embed["aces"] = std::move(aces);
  } else {
    embed["aces"] = nullptr;
  }
  // Stands outside the branch above, so known rights are shown even where the entries are null or
  // withheld.
  if (info.has_effective) embed["effectivePermissions"] = MaskBits(info.effective.bits);
}

}  // namespace

json::object ToDriveACL(const core::ACLInfo& info) {
  json::object embed{{"state", core::StateName(info.state)}, {"status", core::StatusName(info.status)}};
  FillACEs(embed, info);
  return embed;
}

std::optional<json::object> ToFileACL(const core::ACLInfo& info) {
  if (info.state != core::State::kACL) return std::nullopt;
  json::object embed{{"status", core::StatusName(info.status)}, {"inheritanceEnabled", info.inheritance_enabled}};
  FillACEs(embed, info);
  return embed;
}

// Looks up the status by the error's code. ACL_BUSY gives 409 with the error's own message;
// ACL_NO_SPACE gives 507 and keeps its code, but its message is replaced. An error with no code
// becomes ACL_INTERNAL, and a code missing from the table keeps its name with status 500, so a new
// client error needs a row here.
HTTPErr ACLErrToHTTPErr(const pellix::Error& err) {
  auto code = core::FindCode(err);
  if (!code) return {500, "ACL_INTERNAL", std::string(kBackendError)};
  static const std::map<std::string_view, int> kStatus = {
      {"ACL_BAD_REQUEST", 400},        {"ACL_DENIED", 403},          {"ACL_NOT_FOUND", 404},
      {"ACL_BUSY", 409},               {"ACL_NAME_COLLISION", 409},  {"ACL_WORM_RETENTION", 409},
      {"DRIVE_ACL_STATE_CONFLICT", 409}, {"ACL_NOT_ENABLED", 422},   {"ACL_INVALID_MASK", 422},
      {"ACL_NOTHING_TO_MIGRATE", 422}, {"NOT_SUPPORTED", 422},       {"DRIVE_MIGRATING", 423},
      {"DRIVE_UNAVAILABLE", 423},      {"ACL_BACKEND_UNAVAILABLE", 503}, {"ACL_NO_SPACE", 507},
  };
  auto it = kStatus.find(*code);
  const int status = it == kStatus.end() ? 500 : it->second;
  if (status >= 500) return {status, std::string(*code), std::string(kBackendError)};
  // The service's own message: the error's text up to its cause.
  std::string message = err.message();
  return {status, std::string(*code), std::move(message)};
}

pellix::Result<DrivePermMode> DrivePermissionMode(const pellix::Context& ctx, tavix::acl::CoreService& svc,
                                                  const model::Uuid& drive_id) {
  PX_ASSIGN_OR_RETURN(auto st, svc.State(ctx, tavix::acl::Ref{drive_id, "", false}));
  // Tested before the state: while the drive is not idle the answer is kBusy, whichever of roles
  // or ACLs the state names.
  if (st.status != tavix::acl::Status::kIdle) return DrivePermMode::kBusy;
  return st.state == tavix::acl::State::kACL ? DrivePermMode::kACL : DrivePermMode::kRBAC;
}

pellix::Result<std::string> ParseACLDriveRole(std::string_view name) {
  PX_ASSIGN_OR_RETURN(auto role, tavix::acl::preset::ParseRole(name));
  // ParseRole can return kRemoved, which stands for no role at all, so it is refused here as a
  // separate step.
  if (role == tavix::acl::preset::kRemoved) return pellix::Fail(pellix::Error(fmt::format("{:?} has no RBAC role id", role)));
  return role;
}

void AbortWithACLError(tree::Context& c, const Aborter& f, const pellix::Error& err) {
  const HTTPErr e = ACLErrToHTTPErr(err);
  f.AbortWithErrorCode(c, e.status, e.code, e.message, &err);
}

// " a, ,b," gives "a" and "b": blank items are dropped and a trailing comma adds nothing. The cast
// to unsigned char is needed because std::isspace is undefined for negative values.
std::vector<std::string> SplitCSV(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view item = s.substr(0, comma);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

api::Handlers Handlers(std::shared_ptr<const Deps> deps) {
  // Checked first, so a missing dependency shows up when the routes are built and not on a
  // request.
  pellix::MustHave(deps->Check());
  api::Handlers out = WriteHandlers(deps);
  out.merge(PrincipalHandlers(deps));
  // Takes over deps by move, so it must come after the two calls above that still pass it on.
  auto api = std::make_shared<const API>(std::move(deps));
  // Each handler holds a share of the one API object, which therefore lives as long as any route
  // that uses it. The methods are const, so handlers share it without changing its members.
  auto bind = [api](void (API::*fn)(tree::Context&) const) {
    return [api, fn](tree::Context& c) { ((*api).*fn)(c); };
  };
  out.merge(api::Handlers{
      {{"acl", "getACLSettings"}, bind(&API::Settings)},
      {{"acl", "getACLJobs"}, bind(&API::List)},
      {{"acl", "getACLJob"}, bind(&API::Get)},
      {{"acl", "batchDeleteACLJobs"}, bind(&API::BatchDelete)},
      {{"acl", "postACLMigration"}, bind(&API::Migrate)},
      {{"acl", "getACLJobErrorList"}, bind(&API::ErrorList)},
      {{"filter", "manager-or-job-owner"}, bind(&API::ManagerOrJobOwnerFilter)},
  });
  return out;
}

}  // namespace tavix::api::acl
