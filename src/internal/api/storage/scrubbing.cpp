// The data-scrubbing rows of the storage routes: a pool's schedule, the scrub actions and
// the download of a finished run's error list, translated for the scrubbing manager.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/api/errors.h"
#include "internal/api/failures.h"
#include "internal/api/storage/pools.h"
#include "internal/api/bodydecode.h"
#include "internal/api/storage/requests.h"
#include "pellix/http/servecontent.h"
#include "pellix/jsonlimit/jsonlimit.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::storage {

namespace json = boost::json;
namespace ds = datascrubbing;

namespace {

// Two decimal digits at text[at], or -1.
int Digits2(std::string_view text, std::size_t at) {
  // The bound is checked first, so a short text gives -1 instead of a read past its end. For
  // "03:30" at 3, 5 > 5 is false and the result is 30.
  if (at + 2 > text.size()) return -1;
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

// YYYY-MM-DD, a real calendar day; gives the day of the month.
pellix::Result<unsigned> ParseDate(std::string_view text) {
  const auto bad = [&] { return pellix::Failf("cannot parse \"{}\" as a year-month-day date", text); };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad();
  // The year is checked digit by digit because std::stoi would accept a leading sign or blank and
  // would throw on text that holds no number.
  for (std::size_t i : {0u, 1u, 2u, 3u})
    if (text[i] < '0' || text[i] > '9') return bad();
  const int y = std::stoi(std::string(text.substr(0, 4)));
  const int m = Digits2(text, 5), d = Digits2(text, 8);
  if (m < 0 || d < 0) return bad();
  // Digits2 only limits month and day to 0-99. The calendar check is what refuses month 13 or day
  // 0, and it counts leap years: 2028-02-29 passes, 2027-02-29 does not.
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return pellix::Failf("day or month out of range in \"{}\"", text);
  return static_cast<unsigned>(d);
}

// A 24-hour HH:MM with both digits required: "03:30" and "23:59" pass, "3:30" fails on its length
// and "24:00" on the hour. The -1 Digits2 gives for non-digits fails the lower bounds.
bool ValidTime(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return false;
  const int h = Digits2(text, 0), m = Digits2(text, 3);
  return h >= 0 && h <= 23 && m >= 0 && m <= 59;
}

// The time in the process's local zone, without colons or blanks so that it fits in a file name.
// With the zone at UTC, midnight of 2026-12-01 becomes "Dec-01-2026_00-00-00".
std::string LocalStamp(model::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b-%d-%Y_%H-%M-%S", &tm);
  return buf;
}

// Keeps no state between requests, so one const instance serves all scrubbing routes. A check that
// fails writes its error answer and returns at once, which keeps it to one answer per request.
class ScrubHandler {
 public:
  explicit ScrubHandler(std::shared_ptr<const PoolDeps> d) : d_(std::move(d)), abort_(d_->log) {}

  // The body is decoded and converted before the manager is looked for, so a malformed request
  // gets its 400 even where no manager is set. The answer is built from what UpdateSchedule
  // returns, without a second read.
  void Update(tree::Context& c) const {
    auto req = Bind(c);
    if (!req) return Bad(c, "invalid request body");
    auto schedule = ScheduleReqToInternal(*req);
    if (!schedule) return Bad(c, schedule.error().message());
    if (!Ready(c)) return;
    auto info = d_->scrubbing->UpdateSchedule(c.Req.ctx, c.Param("poolId"), *schedule);
    if (!info) return StorageError(c, info.error());
    c.JSON(200, pellix::http::router::ToAnswer(ToDataScrubResp(*info)));
  }

  enum class Action { kStart, kPause, kResume, kCancel };

  // The acting user comes from the request's own identity, not from a body. It is resolved to an
  // id and a name before the manager is touched, so a user who cannot be resolved starts or stops
  // nothing.
  void Act(tree::Context& c, Action action) const {
    const auto user_id = tvorm::ParseUuid(api::GetUserID(c.Req));
    if (!user_id) return Bad(c, "invalid user ID");
    auto names = d_->user_names(tvorm::ToString(*user_id));
    if (!names) return abort_.AbortWithError(c, 500, "internal server error", &names.error());
    if (!Ready(c)) return;
    const std::string id = tvorm::ToString(*user_id);
    // An empty full name falls back to the account name: {"", "nina"} is recorded as "nina".
    const std::string name = names->full_name.empty() ? names->name : names->full_name;
    const auto pool = c.Param("poolId");
    auto& m = *d_->scrubbing;
    // The state before, to tell a state read after the action that still shows the one
    // before it (a pool's state follows a scrub's start or resume a little later on ZFS).
    auto before = m.GetDataScrubbing(c.Req.ctx, pool);
    pellix::Status st = pellix::Ok();
    switch (action) {
      case Action::kStart: st = m.StartScrub(c.Req.ctx, pool, std::string(ds::kTriggerManual), id, name); break;
      case Action::kPause: st = m.PauseScrub(c.Req.ctx, pool, id, name); break;
      case Action::kResume: st = m.ResumeScrub(c.Req.ctx, pool, id, name); break;
      case Action::kCancel: st = m.CancelScrub(c.Req.ctx, pool, id, name); break;
    }
    // A refused action ends here with its mapped storage error; the state is not read again.
    if (!st) return StorageError(c, st.error());
    auto info = m.GetDataScrubbing(c.Req.ctx, pool);
    // The action has already been carried out by now. This 500 only says that the new state could
    // not be read, and undoes nothing.
    if (!info) return abort_.AbortWithError(c, 500, "internal server error", &info.error());
    // The answer is the state after the action: the one the action led to while the read
    // state has not moved yet.
    std::string status = info->schedule_status;
    // A start on an "idle" pool that still reads "idle" is answered as in progress, while a state
    // that has moved is passed on as read. If the read before the action failed there is nothing
    // to compare, and the later state is used as it is.
    if (before && before->schedule_status == status) {
      switch (action) {
        case Action::kStart:
        case Action::kResume: status = std::string(ds::kInProgress); break;
        case Action::kPause: status = std::string(ds::kPaused); break;
        case Action::kCancel: status = std::string(ds::kIdle); break;
      }
    }
    c.JSON(200, pellix::http::router::ToAnswer(ScrubActionAnswer{.poolId = pool, .status = status}));
  }

  // The lookup has three outcomes: an error is a bad request (400), an empty optional is an
  // unknown list (404), and an entry leads on to the file.
  void ErrorList(tree::Context& c) const {
    if (!Ready(c)) return;
    const auto pool = c.Param("poolId"), run = c.Param("runId"), file = c.Param("filename");
    auto found = d_->scrubbing->GetErrorListInfo(pool, run, file);
    if (!found) return Bad(c, found.error().message());
    if (!*found) return abort_.AbortWithError(c, 404, "error list not found", nullptr);
    const auto& info = **found;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, which ends
    // in the 500 below. O_CLOEXEC keeps the descriptor out of programs the process executes.
    const int fd = ::open(info.abs_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // A list that is still recorded but whose file is gone looks to the client like one that
      // never existed.
      if (errno == ENOENT) return abort_.AbortWithError(c, 404, "error list not found", nullptr);
      return abort_.AbortWithError(c, 500, "internal server error", nullptr);
    }
    struct stat st {};
    // Tested on the open descriptor, so the file checked is the file served. A directory can be
    // opened read-only, and it is the regular-file test that turns it away; the descriptor has to
    // be closed on this path too.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return abort_.AbortWithError(c, 500, "internal server error", nullptr);
    }
    const std::string name =
        fmt::format("DataScrubbing_{}_{}_{}", pool, LocalStamp(info.task_run.created_at), file);
    // Both headers have to be in place before ServeContent sends the response.
    c.Resp.Header().Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
    // "private" lets the user's browser keep the download but not a shared cache.
    c.Resp.Header().Set("Cache-Control", "private");
    // Whole seconds are enough, as HTTP dates carry nothing finer.
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // The descriptor must stay open for the whole call; this method still owns it and closes it
    // afterwards.
    pellix::http::ServeContent(c.Resp, c.Req, name, mtime, fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
  }

 private:
  // The request as the schedule conversion reads it; nullopt when it does not bind.
  static std::optional<ScheduleRequest> Bind(tree::Context& c) {
    auto text = c.Req.ReadAll(1 << 20);
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    auto v = pellix::jsonlimit::Parse(*text, ec);
    // Valid JSON that is not an object, such as an array or a number, is refused as well.
    if (ec || !v.is_object()) return std::nullopt;
    ScrubSettingsReq req;
    // A body without a schedule is refused here, while one with enabled set to false goes through
    // and switches the schedule off.
    if (!bodies::Bind(v, req) || !req.schedule) return std::nullopt;
    const auto& s = *req.schedule;
    ScheduleRequest r;
    r.enabled = s.enabled;
    r.start_date = s.startDate;
    // Copied without checks: units, intervals and days are judged in ScheduleReqToInternal, whose
    // messages name the faulty field.
    if (s.frequency) r.frequency = ScheduleRequest::Frequency{s.frequency->unit, s.frequency->interval, s.frequency->dayOfMonth};
    if (s.time) {
      // Records that a time object was sent, even if its "at" is absent; the conversion takes a
      // time only when both are there.
      r.has_time = true;
      r.time_at = s.time->at;
    }
    return r;
  }

  // On false the 500 has already been written, so the caller must return without answering again.
  bool Ready(tree::Context& c) const {
    if (d_->scrubbing) return true;
    abort_.AbortWithError(c, 500, "internal server error", nullptr);
    return false;
  }
  void Bad(tree::Context& c, std::string_view msg) const { abort_.AbortWithError(c, 400, msg, nullptr); }
  // An empty code means the error has no code of its own for clients, and the answer then carries
  // just status and message.
  void StorageError(tree::Context& c, const pellix::Error& err) const {
    auto a = AnswerForStorageError(err);
    if (a.code.empty()) return abort_.AbortWithError(c, a.status, a.message, &err);
    abort_.AbortWithErrorCode(c, a.status, a.code, a.message, &err);
  }

  // Must stay declared before abort_: members are built in declaration order, and abort_ reads the
  // log through d_ because the constructor's parameter has been moved from by then.
  std::shared_ptr<const PoolDeps> d_;
  Aborter abort_;
};

}  // namespace

// Reduces a request to a count of months and a list of days. A unit of "month" with interval 3 and
// start date 2027-02-17 becomes 3 months, monthdays "17" and that start date.
pellix::Result<model::DataScrubbingSchedule> ScheduleReqToInternal(const ScheduleRequest& r) {
  model::DataScrubbingSchedule s;
  // A disabled request yields a default schedule: its other fields are neither checked nor kept.
  if (!r.enabled) return s;
  if (!r.frequency) return pellix::Failf("frequency is required when enabled");
  const auto& f = *r.frequency;
  if (f.unit == "year") {
    if (f.interval != 1) return pellix::Failf("year interval must be 1");
    s.frequency_months = 12;
  } else if (f.unit == "month") {
    // Twelve months can only be asked for as one year; "month" with 12 is refused.
    if (f.interval != 1 && f.interval != 3 && f.interval != 6)
      return pellix::Failf("month interval must be 1, 3, or 6, got {}", f.interval);
    s.frequency_months = f.interval;
  } else {
    return pellix::Failf("invalid frequency unit: {}", f.unit);
  }
  s.enable = true;
  if (s.frequency_months == 1) {
    if (f.day_of_month) {
      // Called only to validate; the list is stored as it was sent, for example "1,15,L".
      if (auto days = model::GetMonthdays(*f.day_of_month); !days) {
        return pellix::Fail(pellix::Wrap(days.error(), "invalid dayOfMonth"));
      }
      s.monthdays = *f.day_of_month;
    }
  } else {
    // A day list alone does not say in which month a 3, 6 or 12 month cycle begins, so a date is
    // needed. A dayOfMonth sent along with it is ignored.
    if (!r.start_date || r.start_date->empty()) return pellix::Failf("startDate is required for non-monthly frequency");
    auto day = ParseDate(*r.start_date);
    if (!day) return pellix::Fail(pellix::Wrap(day.error(), "invalid startDate format (expected YYYY-MM-DD)"));
    // The number is written without a leading zero: 2027-03-05 gives "5".
    s.monthdays = std::to_string(*day);
    s.start_date = *r.start_date;
  }
  // Only a monthly request without days gets here empty; the other branch has set the day from the
  // date.
  if (s.monthdays.empty()) return pellix::Failf("dayOfMonth or startDate must be provided");
  // The time is optional and stays empty when not sent, but an empty string that was sent fails
  // the format check.
  if (r.has_time && r.time_at) {
    if (!ValidTime(*r.time_at)) return pellix::Failf("invalid time format (expected HH:MM): {}", *r.time_at);
    s.first_run_time = *r.time_at;
  }
  return s;
}

// Reverses ScheduleReqToInternal for display: 12 months is shown as one year, other counts as
// months. A disabled schedule shows only its flag, even if days or a frequency are still stored.
DataScrubbingAnswer ToDataScrubResp(const datascrubbing::Info& info) {
  DataScrubbingAnswer out{.status = info.schedule_status, .schedule = {.enabled = info.schedule_enabled}};
  if (info.schedule_enabled) {
    const auto& s = info.schedule;
    auto& schedule = out.schedule;
    if (s.frequency_months == 12) {
      schedule.frequency = ScrubFrequencyAnswer{.unit = "year", .interval = 1};
    } else {
      ScrubFrequencyAnswer f{.unit = "month", .interval = s.frequency_months};
      // For longer intervals the stored day was derived from the start date, which is shown
      // itself, so dayOfMonth is given for monthly schedules only.
      if (s.frequency_months == 1 && !s.monthdays.empty()) f.dayOfMonth = s.monthdays;
      schedule.frequency = std::move(f);
    }
    if (!s.start_date.empty()) schedule.startDate = s.start_date;
    if (!s.first_run_time.empty()) schedule.time = ScrubTimeAnswer{.at = s.first_run_time};
  }
  // Zero counts as not known for both values, and the field is then left unset.
  if (info.progress > 0) out.progress = info.progress;
  if (info.estimate > 0) out.estimate.value = info.estimate;
  if (const auto& run = info.last_finished_run) {
    ScrubRunAnswer r{.id = tvorm::ToString(run->id), .finishedAt = model::FormatRFC3339(run->finished_at), .status = run->scrub_status};
    // A report with neither inconsistent bytes nor a list path is left out altogether; with one of
    // the two, only that one is filled in.
    if (auto report = run->GetReport(); report && (report->inconsistency_bytes != 0 || !report->error_list_path.empty())) {
      ScrubReportAnswer rep;
      if (report->inconsistency_bytes != 0) rep.inconsistencyBytes = report->inconsistency_bytes;
      if (!report->error_list_path.empty()) rep.errorListPath = report->error_list_path;
      r.report = std::move(rep);
    }
    out.lastTaskRun.value = std::move(r);
  }
  if (info.next_run) out.nextRun.value = model::FormatRFC3339(*info.next_run);
  return out;
}

api::Handlers ScrubbingHandlers(std::shared_ptr<const PoolDeps> deps) {
  // Has to run before deps is moved from on the next line.
  pellix::MustHave(deps->Check());
  auto h = std::make_shared<const ScrubHandler>(std::move(deps));
  api::Handlers out;
  using A = ScrubHandler::Action;
  // Each entry holds its own reference to the handler, which therefore lives as long as any of the
  // routes does.
  out[{"storage", "updateDataScrubbing"}] = [h](tree::Context& c) { h->Update(c); };
  out[{"storage", "startDataScrubbing"}] = [h](tree::Context& c) { h->Act(c, A::kStart); };
  out[{"storage", "pauseDataScrubbing"}] = [h](tree::Context& c) { h->Act(c, A::kPause); };
  out[{"storage", "resumeDataScrubbing"}] = [h](tree::Context& c) { h->Act(c, A::kResume); };
  out[{"storage", "cancelDataScrubbing"}] = [h](tree::Context& c) { h->Act(c, A::kCancel); };
  out[{"storage", "getDataScrubbingErrorList"}] = [h](tree::Context& c) { h->ErrorList(c); };
  return out;
}

}  // namespace tavix::api::storage
