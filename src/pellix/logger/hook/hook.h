// The error-log copy: a hook that writes every error, fatal and panic entry of the
// loggers it is added to into one shared writer, in the topic file's own line format.
#pragma once

#include <memory>
#include <vector>

#include "pellix/logger/logger.h"

namespace pellix::logger::hook {

class ErrorHook final : public Hook {
 public:
  explicit ErrorHook(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  // error, fatal, panic.
  std::vector<Level> Levels() const override;
  // Writes the entry's line to the writer.
  Status Fire(const Entry& entry) override;

 private:
  std::shared_ptr<Writer> writer_;
};

std::shared_ptr<ErrorHook> New(std::shared_ptr<Writer> writer);

}  // namespace pellix::logger::hook
