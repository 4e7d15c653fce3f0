// Undo steps of a multi-step change. After each step that succeeded, the caller
// appends the function that undoes it; when a later step fails, Rollback runs the
// collected steps newest first and logs their combined outcome once.
//
//   auto undo = rollback::NewCollection({rollback::WithName(fmt::format("create user ({})", name)),
//                                        rollback::WithLogger(log)});
//   PX_ASSIGN_OR_RETURN(auto remove_account, CreateAccount(name));
//   undo->Append(remove_account);
//   if (auto st = CreateDrive(name); !st) {
//     (void)undo->Rollback();  // logged; the caller returns its own error
//     return st;
//   }
//
// A step that is itself a multi-step change returns its inner collection's Rollback
// as its undo step, so the inner change is undone as a whole, with its own logging.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::rollback {

// Undoes one step.
using Fn = std::function<pellix::Status()>;

// Required: none (each member says what its absence means).
struct Options {
  pellix::logger::LoggerPtr logger;  // null: nothing is logged
  std::string name;                  // the operation, as it appears in the log
  bool abort_on_error = false;       // stop at the first failing step
};
using Option = std::function<void(Options&)>;

// Sets the logger; a null logger leaves it unset.
Option WithLogger(pellix::logger::LoggerPtr logger);
Option WithName(std::string name);
Option WithAbortOnError(bool abort);

class Collection {
 public:
  explicit Collection(Options options) : options_(std::move(options)) {}

  // Registers an undo step at the end of the list; an empty function is ignored.
  void Append(Fn fn);

  // Runs the steps from the last registered to the first, each once, and returns
  // their combined error (one failure unchanged, several joined in the order they
  // failed). Every step runs even when one fails, unless abort_on_error is set. The
  // list is kept: a second call runs every step again. A step must not call Append or
  // Rollback on the same collection.
  [[nodiscard]] pellix::Status Rollback();

 private:
  std::mutex mu_;
  std::vector<Fn> rollbacks_;
  const Options options_;
};

std::shared_ptr<Collection> NewCollection(const std::vector<Option>& options = {});

}  // namespace tavix::rollback
