/*
 * Serves four HTTP routes over the deduplication manager: list all ratio estimations, list those
 * of one drive, start one and delete one. Each handler reads what it needs from the request, makes
 * one manager call and either answers or aborts with a status chosen from the error. The two lists
 * share QueryOf for the query string and Answer for the rows. DedupHandlers builds a single
 * DedupAPI that the four closures share, so the handlers are const and keep no state between
 * requests.
 */
#include "internal/api/drivesapi/dedup.h"

#include <charconv>

#include <boost/json.hpp>

#include "internal/api/drivesapi/answers.h"
#include "internal/api/errors.h"
#include "pellix/http/requests/requests.h"
#include "pellix/http/router/answer.h"

namespace tavix::api::drivesapi {

namespace {

namespace json = boost::json;
namespace dd = storage::dedup;

class DedupAPI : public Aborter {
 public:
  // Bases are built before members, so d->log is read while d still holds the dependencies; only
  // afterwards is d moved from.
  explicit DedupAPI(std::shared_ptr<const DedupDeps> d) : Aborter(d->log), d_(std::move(d)) {}

  void List(tree::Context& c) const {
    auto rows = d_->dedup->GetDeduplicationRatioEstimations(QueryOf(c));
    if (!rows) return AbortWithInternalError(c, 500, "failed to get deduplication ratio estimations", &rows.error());
    Answer(c, *rows);
  }

  void Create(tree::Context& c) const {
    auto drive = d_->filters->MustGetDrive(c);
    // Nothing is written here for a missing drive: the answer is left to MustGetDrive.
    if (!drive) return;
    if (!drive->IsSharedDrive()) {
      return AbortWithError(c, 405, "deduplication ratio estimation is not supported for this drive type", nullptr);
    }
    auto task = d_->dedup->CreateDeduplicationRatioEstimationTask(drive->StoragePoolID(), drive->id, drive->DrivePath());
    if (!task) {
      // A busy dataset gets its own 409, so that a client can tell an estimation already under way
      // from a real failure, which is 500.
      if (pellix::Is(task.error(), dd::kErrDatasetBusy)) {
        return AbortWithError(c, 409, "deduplication ratio estimation task already running", &task.error());
      }
      return AbortWithInternalError(c, 500, "failed to create deduplication ratio estimation task", &task.error());
    }
    c.JSON(200, pellix::http::router::ToAnswer(DedupTaskAnswer{(*task)->GetID()}));
  }

  void ListByDrive(tree::Context& c) const {
    auto drive = d_->filters->MustGetDrive(c);
    if (!drive) return;
    if (!drive->IsSharedDrive()) {
      return AbortWithError(c, 405, "deduplication ratio estimation is only supported for shared drives", nullptr);
    }
    auto q = QueryOf(c);
    // Set from the drive of the path after QueryOf, which leaves drive_id alone; List sends the
    // query without it and so is not tied to one drive.
    q.drive_id = drive->id;
    auto rows = d_->dedup->GetDeduplicationRatioEstimations(q);
    if (!rows) {
      return AbortWithInternalError(c, 500, "failed to get deduplication ratio estimations by drive id", &rows.error());
    }
    Answer(c, *rows);
  }

  void Delete(tree::Context& c) const {
    auto drive = d_->filters->MustGetDrive(c);
    if (!drive) return;
    const std::string task_id = c.Param("taskId");
    if (task_id.empty()) return AbortWithError(c, 400, "task id is required", nullptr);
    // The task is found by its id alone; it need not belong to the drive of the path.
    if (auto st = d_->dedup->DeleteDeduplicationRatioEstimationTask(task_id); !st) {
      if (pellix::Is(st.error(), dd::kErrTaskNotFound)) return AbortWithError(c, 404, "task not found", &st.error());
      return AbortWithInternalError(c, 500, "failed to delete deduplication ratio estimation task", &st.error());
    }
    // The task is gone and there is nothing to describe, so the answer is a status without a body.
    c.Resp.WriteHeader(204);
  }

 private:
  // `status` as given; `limit` 100 by default, and no limit when it is no number above 0.
  static dd::EstimationQuery QueryOf(tree::Context& c) {
    const auto values = pellix::http::requests::ParseParams(c.Req);
    auto value = [&](const std::string& key) -> std::optional<std::string> {
      auto it = values.find(key);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
    dd::EstimationQuery q{.status = value("status").value_or("")};
    const std::string limit = value("limit").value_or("100");
    int n = 0;
    // from_chars stops quietly at the first character that does not fit, so the next line also
    // demands that the whole text was read: "25" gives 25, while "10x", "-5", "" and "99999999999"
    // (too large for an int) give 0, which means no limit.
    const auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), n);
    q.limit = ec == std::errc() && end == limit.data() + limit.size() && n > 0 ? n : 0;
    return q;
  }

  static void Answer(tree::Context& c, const std::vector<model::ZFSDeduplicationRatioEstimation>& rows) {
    DedupEstimationsAnswer out;
    // Built as one object around the list, which is the shape both list routes answer with; no
    // rows give an empty list, not an error.
    out.estimations.reserve(rows.size());
    for (const auto& r : rows) {
      out.estimations.push_back({.taskId = r.id,
                                 .driveId = r.drive_id,
                                 .status = r.status,
                                 .createdAt = model::FormatRFC3339(r.created_at),
                                 .finishedAt = model::FormatRFC3339(r.finished_at),
                                 .estimatedSavings = r.estimated_savings,
                                 .deduplicationRatio = r.deduplication_ratio,
                                 .progress = r.progress});
    }
    c.JSON(200, pellix::http::router::ToAnswer(out));
  }

  std::shared_ptr<const DedupDeps> d_;
};

}  // namespace

api::Handlers DedupHandlers(std::shared_ptr<const DedupDeps> deps) {
  pellix::MustHave(deps->Check());
  // The closures below hold this shared pointer, so the API and its dependencies live as long as
  // one of the handlers does. Check has to run before this line, because deps is moved from here.
  auto api = std::make_shared<const DedupAPI>(std::move(deps));
  api::Handlers h;
  h[{"drives", "GetDeduplicationRatioEstimations"}] = [api](tree::Context& c) { api->List(c); };
  h[{"drives", "CreateDeduplicationRatioEstimation"}] = [api](tree::Context& c) { api->Create(c); };
  h[{"drives", "GetDeduplicationRatioEstimationsByDriveID"}] = [api](tree::Context& c) { api->ListByDrive(c); };
  h[{"drives", "DeleteDeduplicationRatioEstimation"}] = [api](tree::Context& c) { api->Delete(c); };
  return h;
}

}  // namespace tavix::api::drivesapi
