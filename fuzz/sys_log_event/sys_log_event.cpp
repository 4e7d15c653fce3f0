// The legacy event of an older system-log row (its "event" column): a JSON document read
// into the event's type and parameters. Whatever reads is written back and read again
// to the same event.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>

#include "internal/model/sys_event.h"

namespace model = tavix::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 64;
  auto v = boost::json::parse(text, ec, {}, opts);
  if (ec) return 0;
  auto event = model::ParseSysEvent(v);
  if (!event) return 0;
  auto back = model::ParseSysEvent(boost::json::value_from(*event));
  if (!back || *back != *event) __builtin_trap();
  return 0;
}
