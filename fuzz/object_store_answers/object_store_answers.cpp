// Answers of the cloud object store: the XML of its S3-compatible listings, error
// answers and batch removals, and the JSON of its native listing and authorisation.
// Any bytes either read or are refused; what reads holds together (a truncated listing
// always names where to go on; escaped text reads back as it was written).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/xqs/b2/s3wire.h"

using namespace tavix::xqs::b2;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ParseS3Error(in);
  if (auto v = ParseVersionsPage(in); v && v->truncated && v->next_key_marker.empty()) __builtin_trap();
  if (auto o = ParseObjectsPage(in); o && o->truncated && o->next_token.empty()) __builtin_trap();
  if (auto u = ParseUploadsPage(in); u && u->truncated && u->next_key_marker.empty()) __builtin_trap();
  (void)ParseNativeListPage(in);
  (void)ParseNativeAuth(in);
  for (auto e : XMLElements(in, "Error")) (void)XMLText(e, "Code");
  (void)Base64Decode(in);
  const std::string text(in);
  const std::string doc = "<K>" + XMLEscape(text) + "</K>";
  if (text.find('\0') == std::string::npos && XMLText(doc, "K") != text) __builtin_trap();
  return 0;
}
