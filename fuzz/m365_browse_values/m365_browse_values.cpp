// What clients send to the backup browse routes: cursor tokens of the drive and mailbox
// listings, backup versions, time windows and restore folder names. The first line of an
// input is the order the listing was asked in, the rest the value. Any text decodes or is
// refused; a cursor that decodes encodes to one that decodes to the same item; a version
// that parses prints as the same digits without leading zeros; a folder name that passes
// is at most 255 bytes of no control or refused character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/m365backup/browse_params.h"

namespace m = ::tavix::api::m365backup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view order = nl == std::string_view::npos ? std::string_view() : in.substr(0, nl);
  std::string_view value = nl == std::string_view::npos ? in : in.substr(nl + 1);

  if (auto drive = m::DecodeDriveCursor(value, order)) {
    auto again = m::DecodeDriveCursor(m::EncodeDriveCursor(*drive, order, 10), order);
    if (!again || again->name != drive->name || again->size != drive->size || again->is_dir != drive->is_dir ||
        again->type != drive->type || again->birth_time != drive->birth_time ||
        again->modify_time != drive->modify_time) {
      __builtin_trap();
    }
  }

  // The query the token was made for: its own texts, so that the checks pass and the
  // record's reading is reached.
  m::MailListQuery q;
  q.order_by = std::string(order);
  if (auto raw = m::DecodeCursorToken(value)) {
    auto text = [&](const char* key, std::string& out) {
      if (const auto* v = raw->if_contains(key); v && v->is_string()) out = std::string(v->as_string());
    };
    text("FolderID", q.folder_id);
    text("Search", q.search);
    text("StartTime", q.start_time);
    text("EndTime", q.end_time);
  }
  if (auto mail = m::DecodeMailCursor(value, q)) {
    auto again = m::DecodeMailCursor(m::EncodeMailCursor(*mail), q);
    if (!again || again->last.id != mail->last.id || again->last.received != mail->last.received ||
        again->last.sender != mail->last.sender || again->limit != mail->limit) {
      __builtin_trap();
    }
  }

  if (auto v = m::ParseVersion(value)) {
    std::string_view digits = value;
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (std::to_string(*v) != digits) __builtin_trap();
  }

  (void)m::ParseMailboxTimeRange(order, value);
  (void)m::ParseOneDriveFileOrder(order, nullptr);
  (void)m::ParseMailboxMessageOrder(order, nullptr);

  if (m::ValidateRestorePath(value)) {
    if (value.size() > 255) __builtin_trap();
    for (unsigned char ch : value) {
      if (ch < 0x20 || std::string_view("\"/:\\|<>*?").find(static_cast<char>(ch)) != std::string_view::npos) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
