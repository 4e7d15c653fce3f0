// Small helpers shared by the TaskStore's source files.
#pragma once

#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::store_internal {

// Operations without a context of their own run under the background context.
inline const pellix::Context& Bg() {
  static const pellix::Context ctx = pellix::Context::Background();
  return ctx;
}

// "<prefix>: <cause>", the cause staying recognisable.
[[nodiscard]] inline std::unexpected<pellix::Error> FailWrap(const pellix::Error& cause, std::string prefix) {
  return pellix::Fail(pellix::Wrap(cause, std::move(prefix)));
}

// A task id given as text; one that is no UUID names no task.
[[nodiscard]] inline pellix::Result<tvorm::Uuid> TaskIDOf(std::string_view text) {
  auto id = tvorm::ParseUuid(text);
  if (!id) return pellix::Fail(pellix::Error(tvorm::kRecordNotFound, "record not found in m365_backup_tasks"));
  return *id;
}

}  // namespace tavix::m365backup::store_internal
