// Replies of the core service: a YSP4 message whose body is decoded as the system
// information and as a console user, the two payloads the daemon reads field by field.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include <boost/json.hpp>

#include "brevane/internal/tavcore/system/info.h"
#include "brevane/internal/tavcore/tavcore.h"
#include "brevane/pkg/yspv4/yspv4.h"

namespace json = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  json::value payload;
  if (auto m = brevane::yspv4::CreateMessage(bytes)) {
    const auto& body = m->Body();
    if (const auto* v = std::get_if<json::value>(&body)) payload = *v;
    else if (const auto* s = std::get_if<std::string>(&body)) payload = json::string(*s);
  } else {
    // The bare payload as JSON text, so the decoders are reached without the framing too.
    boost::system::error_code ec;
    payload = json::parse(bytes, ec);
    if (ec) return 0;
  }
  (void)brevane::tavcore::system::Decode(payload);
  (void)brevane::tavcore::system::Redacted(payload);
  (void)brevane::tavcore::DecodeUser(payload);
  return 0;
}
