// smbd's output as the simulator relays it to the audit socket: every line, through the
// syslog form and the debug-log form, gives nothing or one envelope line of one of the
// three kinds, stamped with the record time; when the line is valid UTF-8 the daemon's
// own reader decodes the envelope, and its message is the end of the line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/smbaudit/record.h"
#include "sim/smbaudit/relay.h"

namespace {

constexpr std::int64_t kTs = 1766138400;

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0, least = 0;
    if ((c >> 5) == 0x6) {
      n = 1, cp = c & 0x1F, least = 0x80;
    } else if ((c >> 4) == 0xE) {
      n = 2, cp = c & 0x0F, least = 0x800;
    } else if ((c >> 3) == 0x1E) {
      n = 3, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 0x2) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

void Check(const std::optional<std::string>& envelope, std::string_view line) {
  if (!envelope) return;
  if (envelope->find('\n') != std::string::npos) __builtin_trap();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!ValidUTF8(line)) return;
  auto e = tavix::smbaudit::DecodeEnvelope(*envelope);
  if (!e || e->ts != kTs) __builtin_trap();
  if (e->kind != "full_audit" && e->kind != "auth_audit" && e->kind != "smbd_audit_text") __builtin_trap();
  if (!line.ends_with(e->msg)) __builtin_trap();
  if (e->kind == "auth_audit" && (!e->msg.starts_with("{") || e->msg.find("\"type\"") == std::string::npos)) __builtin_trap();
  if (e->kind == "smbd_audit_text" && e->msg.find("create_connection_session_info: user '") != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavsim::smbaudit::LogRelay log(42);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    Check(tavsim::smbaudit::RelayLine(line, 42, kTs), line);
    Check(log.Feed(line, kTs), line);
  }
  return 0;
}
