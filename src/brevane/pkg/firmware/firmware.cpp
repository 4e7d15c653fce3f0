/*
 * Writes a chosen release as a JSON object, found by Boost.JSON's value_from through the
 * tag_invoke overload.
 */
#include "brevane/pkg/firmware/firmware.h"

#include <boost/json.hpp>

#include "brevane/pkg/jsonwire/jsonwire.h"

namespace brevane::firmware {

// The chain's order is the order of keys in the output, which a test compares byte for byte. The
// version goes out as text beside its separate numbers.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SemVer& s) {
  jsonwire::Writer(v)
      .Always("id", s.id)
      .Always("product", s.product)
      .Always("platform", s.platform)
      .Always("channel", s.channel)
      .Always("major", s.major)
      .Always("minor", s.minor)
      .Always("patch", s.patch)
      .Always("filename", s.filename)
      .Always("size", s.size)
      .Always("sha256_hex", s.sha256_hex)
      .Always("sha256_base64", s.sha256_base64)
      .Always("md5", s.md5)
      .Always("link", s.link)
      .Always("version", s.version.String())
      .Time("queried_at", s.queried_at);
}

}  // namespace brevane::firmware
