/*
 * Gathers drive ids in a set and, on one background thread, turns them into a batch update after
 * each period. Schedule only inserts under mu_; Run sleeps on the clock and calls Flush, which
 * takes the whole set, reads each drive through get_ and passes the ones found to update_. Close
 * cancels the sleep, joins the thread and counts what is left. The factory binds the two callbacks
 * to the database and the manager.
 */
#include "internal/shareddrive/scheduler.h"

#include "internal/shareddrive/shareddrive.h"
#include "pellix/thread/name.h"
#include "pkg/tvorm/orm.h"

namespace tavix::shareddrive {

SambaConfigScheduler::SambaConfigScheduler(pellix::logger::LoggerPtr log, GetFn get, UpdateFn update, Options options)
    : log_(std::move(log)),
      get_(std::move(get)),
      update_(std::move(update)),
      options_(options),
      clock_(options.clock ? *options.clock : pellix::clock::System()),
      ctx_(pellix::Context::Background()) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  // Started after ctx_ and cancel_ are set, because Run reads ctx_ as soon as the thread runs.
  task_ = std::thread([this] { Run(); });
  pellix::thread::SetName(task_, "samba-config");
}

SambaConfigScheduler::~SambaConfigScheduler() { Close(); }

void SambaConfigScheduler::Schedule(const std::string& drive_id) {
  std::lock_guard lock(mu_);
  dirty_.insert(drive_id);
}

std::size_t SambaConfigScheduler::Pending() const {
  std::lock_guard lock(mu_);
  return dirty_.size();
}

void SambaConfigScheduler::Close() {
  // Held through the join, so a concurrent second caller returns only once the task has ended. mu_
  // could not serve here: the Flush being waited for may need it.
  std::lock_guard lock(close_mu_);
  if (closed_) return;
  closed_ = true;
  cancel_();
  if (task_.joinable()) task_.join();
  if (auto n = Pending(); n > 0) {
    log_->Warn("samba config scheduler: dropped {} pending drive updates on close", n);
  }
}

void SambaConfigScheduler::Run() {
  // Cancellation is seen between flushes only: a batch under way runs to its end.
  while (clock_.Sleep(ctx_, options_.period)) Flush();
}

void SambaConfigScheduler::Flush() {
  std::set<std::string> ids;
  {
    std::lock_guard lock(mu_);
    if (dirty_.empty()) return;
    // Empties the set in one step and lets the lock go before the reads, so Schedule is not held
    // up; an id scheduled during the batch waits for the next one.
    ids.swap(dirty_);
  }
  // The batch itself is not cut short by Close: it uses a context of its own.
  const auto ctx = pellix::Context::Background();
  std::vector<model::SharedDrive> drives;
  drives.reserve(ids.size());
  for (const auto& id : ids) {
    auto d = get_(ctx, id);
    if (d) {
      drives.push_back(std::move(*d));
    } else if (!pellix::Is(d.error(), pellix::database::kResourceNotFound)) {
      log_->Error("samba config scheduler: get shared drive {} err: {}", id, d.error());
    }
  }
  if (drives.empty()) return;
  if (auto st = update_(ctx, drives); !st) {
    log_->Error("samba config scheduler: update {} shared drives samba config err: {}", drives.size(), st.error());
  }
}

std::unique_ptr<SambaConfigScheduler> NewSambaConfigScheduler(pellix::logger::LoggerPtr log,
                                                              std::shared_ptr<pellix::database::Service> db,
                                                              std::shared_ptr<Manager> mgr,
                                                              SambaConfigScheduler::Options options) {
  auto get = [db = std::move(db)](const pellix::Context& ctx,
                                  const std::string& id) -> pellix::Result<model::SharedDrive> {
    PX_ASSIGN_OR_RETURN(auto conn, db->Acquire(ctx));
    // Comparing as text lets an id such as "not-a-uuid" match no row instead of failing a cast to
    // uuid. The next line turns that into the error Flush skips silently.
    auto d = tvorm::First(conn, model::SharedDriveTable(), "WHERE id::text = $1", id);
    if (!d && pellix::Is(d.error(), tvorm::kRecordNotFound)) return pellix::Fail(pellix::database::kResourceNotFound);
    return d;
  };
  auto update = [mgr = std::move(mgr)](const pellix::Context& ctx, const std::vector<model::SharedDrive>& drives) {
    return mgr->UpdateSharedDrivesSambaConfig(ctx, drives);
  };
  return std::make_unique<SambaConfigScheduler>(std::move(log), std::move(get), std::move(update), options);
}

}  // namespace tavix::shareddrive
