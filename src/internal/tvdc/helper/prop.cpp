/*
 * Converts a drive's properties to the client's types by way of the protocol form that
 * DrivePropToPB gives, passing on its empty result.
 */
#include "internal/tvdc/helper/prop.h"

namespace tavix::tvdc::helper {

namespace cl = drive_config::client;

std::optional<cl::Prop> ClientProp(const model::DriveProp& prop) {
  auto v = model::DrivePropToPB(prop);
  if (!v) return std::nullopt;
  cl::Prop out;
  // The casts carry the numbers over unchecked, so both sets of enums have to agree value for
  // value.
  out.sync = static_cast<cl::PropSync>(v->sync);
  out.recordsize = static_cast<cl::PropRecordsize>(v->recordsize);
  out.compression = static_cast<cl::PropCompression>(v->compression);
  out.dedup = static_cast<cl::PropDedup>(v->dedup);
  return out;
}

}  // namespace tavix::tvdc::helper
