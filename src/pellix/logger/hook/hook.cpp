/*
 * Formats each entry it is fired for with FormatLine, as the logger's own output does, and flushes
 * the writer after each line.
 */
#include "pellix/logger/hook/hook.h"

namespace pellix::logger::hook {

std::vector<Level> ErrorHook::Levels() const { return {Level::kError, Level::kFatal, Level::kPanic}; }

Status ErrorHook::Fire(const Entry& entry) {
  PX_TRY(writer_->Write(FormatLine(entry)));
  return writer_->Flush();
}

std::shared_ptr<ErrorHook> New(std::shared_ptr<Writer> writer) { return std::make_shared<ErrorHook>(std::move(writer)); }

}  // namespace pellix::logger::hook
