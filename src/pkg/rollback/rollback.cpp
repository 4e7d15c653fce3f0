#include "pkg/rollback/rollback.h"

#include <utility>

namespace tavix::rollback {

Option WithLogger(pellix::logger::LoggerPtr logger) {
  return [logger = std::move(logger)](Options& o) {
    if (logger) o.logger = logger;
  };
}

Option WithName(std::string name) {
  return [name = std::move(name)](Options& o) { o.name = name; };
}

Option WithAbortOnError(bool abort) {
  return [abort](Options& o) { o.abort_on_error = abort; };
}

std::shared_ptr<Collection> NewCollection(const std::vector<Option>& options) {
  Options o;
  for (const auto& apply : options) apply(o);
  return std::make_shared<Collection>(std::move(o));
}

void Collection::Append(Fn fn) {
  if (!fn) return;
  std::lock_guard lock(mu_);
  rollbacks_.push_back(std::move(fn));
}

pellix::Status Collection::Rollback() {
  std::lock_guard lock(mu_);
  std::vector<pellix::Error> failures;
  for (auto it = rollbacks_.rbegin(); it != rollbacks_.rend(); ++it) {
    auto st = (*it)();
    if (st) continue;
    failures.push_back(std::move(st).error());
    if (options_.abort_on_error) break;
  }

  const auto& log = options_.logger;
  if (failures.empty()) {
    if (log && !options_.name.empty()) log->Info("{}: rollback successfully", options_.name);
    return pellix::Ok();
  }
  auto err = pellix::Join(std::move(failures));
  if (log) {
    if (options_.name.empty()) {
      log->Error("rollback err: {}", err);
    } else {
      log->Error("{}: rollback err: {}", options_.name, err);
    }
  }
  return pellix::Fail(std::move(err));
}

}  // namespace tavix::rollback
