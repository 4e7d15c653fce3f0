// rclone's log lines: any bytes decode into a record or are refused, never crash; a
// record's text forms and its name findings are total, and its export line is one line
// ending in a line feed that starts with the time text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/remotebackup/rclonelog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavix::remotebackup;
  auto m = ParseRcloneLogLine(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  const auto line = m->Line();
  if (line.empty() || line.back() != '\n' || !line.starts_with(m->FormatTime() + " ")) __builtin_trap();
  if (!m->ErrorString().starts_with("[" + m->level + "] ")) __builtin_trap();
  const auto finding = ClassifyEncryptedNameLine(*m);
  const auto target = ResolveRealPath(*m);
  if (finding == EncryptedNameFinding::kNameTooLong &&
      (!target.resolved || BaseName(target.path).size() <= kEncryptedNameMaxBytes))
    __builtin_trap();
  (void)DeriveSourceDisplayPath(target.path, m->object, m->object_type);
  return 0;
}
