// Description templates filled from data: the input is a template, a NUL, and JSON
// data. Any input renders, and a template without braces comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json/parse.hpp>

#include "internal/sysevent/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const auto nul = in.find('\0');
  const std::string tmpl = in.substr(0, nul);
  boost::json::object values;
  if (nul != std::string::npos) {
    boost::system::error_code ec;
    auto v = boost::json::parse(in.substr(nul + 1), ec);
    if (!ec && v.is_object()) values = v.as_object();
  }
  const std::string out = tavix::sysevent::RenderDescription(tmpl, values);
  if (tmpl.find('{') == std::string::npos && out != tmpl) __builtin_trap();
  return 0;
}
