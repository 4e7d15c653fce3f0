// What the hardware tool prints for the fan profile ("get", "list", "set"): any text
// either fails or decodes, and a decoded answer written back as the tool's JSON decodes
// to the same values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "internal/api/systemapi/v2.h"

namespace systemapi = tavix::api::systemapi;
namespace json = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  if (auto g = systemapi::DecodeFanGet(out)) {
    auto again = systemapi::DecodeFanGet(json::serialize(
        json::object{{"current_profile", g->current_profile}, {"supports_profiles", g->supports_profiles}}));
    if (!again || again->current_profile != g->current_profile || again->supports_profiles != g->supports_profiles)
      __builtin_trap();
  }
  if (auto l = systemapi::DecodeFanList(out)) {
    json::array profiles;
    for (const auto& p : l->available_profiles) profiles.emplace_back(p);
    auto again = systemapi::DecodeFanList(
        json::serialize(json::object{{"available_profiles", profiles}, {"supports_profiles", l->supports_profiles}}));
    if (!again || again->available_profiles != l->available_profiles || again->supports_profiles != l->supports_profiles)
      __builtin_trap();
  }
  if (auto s = systemapi::DecodeFanSet(out)) {
    auto again = systemapi::DecodeFanSet(
        json::serialize(json::object{{"status", s->status}, {"message", s->message}, {"profile", s->profile}}));
    if (!again || again->status != s->status || again->message != s->message || again->profile != s->profile)
      __builtin_trap();
  }
  return 0;
}
