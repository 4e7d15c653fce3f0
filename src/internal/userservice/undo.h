// The rollback collection of one user operation, rolled back when the operation returns
// early (a failed step) and kept when it calls Done.
#pragma once

#include <memory>
#include <string>

#include "internal/userservice/hooks.h"
#include "pkg/rollback/rollback.h"

namespace tavix::userservice {

class Undo {
 public:
  Undo(std::string name, pellix::logger::LoggerPtr log)
      : c_(rollback::NewCollection({rollback::WithName(std::move(name)), rollback::WithLogger(std::move(log))})) {}
  ~Undo() {
    if (!done_) (void)c_->Rollback();
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  void Append(UndoFn fn) { c_->Append(std::move(fn)); }
  void Done() { done_ = true; }

 private:
  std::shared_ptr<rollback::Collection> c_;
  bool done_ = false;
};

}  // namespace tavix::userservice
