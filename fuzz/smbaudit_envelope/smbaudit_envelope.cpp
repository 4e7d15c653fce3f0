// Lines of the SMB audit socket: any bytes either decode as an envelope or are refused,
// and an envelope written again as JSON decodes to the same fields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "internal/smbaudit/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto e = tavix::smbaudit::DecodeEnvelope(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!e) return 0;
  boost::json::object o;
  o["ts"] = e->ts;
  o["kind"] = e->kind;
  o["pid"] = e->pid;
  o["msg"] = e->msg;
  auto back = tavix::smbaudit::DecodeEnvelope(boost::json::serialize(o));
  if (!back || back->ts != e->ts || back->pid != e->pid || back->kind != e->kind || back->msg != e->msg) {
    __builtin_trap();
  }
  return 0;
}
