// The device database's documents: the public list and a per-device document. What
// either yields carries the GUID asked for, and its record written out and read back as
// a per-device document is the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "internal/qxdb/qxdb.h"

namespace qxdb = tavix::qxdb;
namespace json = boost::json;

namespace {

void RoundTrip(const qxdb::Info& info, const std::string& guid) {
  if (info.guid != guid) __builtin_trap();
  json::value rec = qxdb::ToJSON(info);
  const std::string doc = json::serialize(json::object{{"internal", {{"device", rec}}}});
  auto again = qxdb::ParseDevice(doc, guid);
  if (!again || !(*again == info)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string guid = "6c0e7d2a-1b3c-4d5e-8f90-a1b2c3d4e5f6";
  if (auto found = qxdb::FindInPublic(text, guid); found && *found) RoundTrip(**found, guid);
  if (auto dev = qxdb::ParseDevice(text, guid)) RoundTrip(*dev, guid);
  return 0;
}
