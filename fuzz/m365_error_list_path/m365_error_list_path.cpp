// The error-list names of the download route: any text is either refused or gives a
// task id, user id and service whose name reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/protect/m365backup/service/error_list_path.h"

namespace svc = tavix::m365backup::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = svc::ParseErrorListPath(text);
  if (!got) return 0;
  if (got->entity_id.empty() || got->task_id.empty()) __builtin_trap();
  if (svc::ErrorListPath(got->task_id, got->entity_id, got->service) != text) __builtin_trap();
  return 0;
}
