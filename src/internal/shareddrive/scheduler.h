// The debounced writer of shared drives' SMB share descriptions: callers that change many
// drives at once (a user's or a group's change) hand over drive ids, and once a period
// every id collected meanwhile is read back and rewritten in one batch, so any number of
// calls within a period costs one request to the configuration service.
//
//   auto sched = shareddrive::NewSambaConfigScheduler(log, db, mgr);
//   sched->Schedule(drive_id);    // from any thread; never fails
//   sched->Close();               // joins the task; ids still waiting are dropped (logged)
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/model/shared_drive.h"
#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::shareddrive {

class Manager;

class SambaConfigScheduler {
 public:
  // Reads one drive by id; kResourceNotFound of the database layer when it is gone.
  using GetFn = std::function<pellix::Result<model::SharedDrive>(const pellix::Context&, const std::string& id)>;
  // Rewrites the shares of the drives given (each once).
  using UpdateFn = std::function<pellix::Status(const pellix::Context&, const std::vector<model::SharedDrive>&)>;
  // Required: none (tuning values, each with its default).
  struct Options {
    pellix::clock::Duration period = std::chrono::milliseconds(500);
    pellix::clock::Clock* clock = nullptr;  // the real clock when null
  };

  // Starts the background task at once.
  SambaConfigScheduler(pellix::logger::LoggerPtr log, GetFn get, UpdateFn update, Options options);
  ~SambaConfigScheduler();  // closes
  SambaConfigScheduler(const SambaConfigScheduler&) = delete;
  SambaConfigScheduler& operator=(const SambaConfigScheduler&) = delete;

  // Marks the drive for the next batch; an id already waiting is kept once.
  void Schedule(const std::string& drive_id);
  // Stops the task and waits for it (a batch under way completes first), then logs how
  // many ids were left unwritten. Ids scheduled afterwards are never written. Idempotent.
  void Close();
  // How many ids wait for the next batch.
  [[nodiscard]] std::size_t Pending() const;

 private:
  void Run();
  void Flush();

  pellix::logger::LoggerPtr log_;
  GetFn get_;
  UpdateFn update_;
  Options options_;
  pellix::clock::Clock& clock_;
  mutable std::mutex mu_;  // guards dirty_ only
  std::set<std::string> dirty_;
  std::mutex close_mu_;
  bool closed_ = false;
  pellix::Context ctx_;
  pellix::CancelFunc cancel_;
  std::thread task_;
};

// The scheduler over the database (drives read by id on a plain connection) and the
// manager's batch writer.
[[nodiscard]] std::unique_ptr<SambaConfigScheduler> NewSambaConfigScheduler(
    pellix::logger::LoggerPtr log, std::shared_ptr<pellix::database::Service> db, std::shared_ptr<Manager> mgr,
    SambaConfigScheduler::Options options = {});

}  // namespace tavix::shareddrive
