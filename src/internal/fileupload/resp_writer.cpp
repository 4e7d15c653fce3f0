/*
 * Replays the held reply in the order headers, status, body; the recorded Location is skipped when
 * a replacement is set, and a status never set becomes 200.
 */
#include "internal/fileupload/resp_writer.h"

namespace tavix::fileupload {

pellix::Status RespWriter::RewriteResponse(pellix::http::ResponseWriter& w) const {
  for (const auto& [name, value] : headers_) {
    if (!location_.empty() && pellix::http::EqualFold(name, "Location")) continue;
    w.Header().Add(name, value);
  }
  if (!location_.empty()) w.Header().Set("Location", location_);
  w.WriteHeader(status_ == 0 ? 200 : status_);
  if (body_.empty()) return pellix::Ok();
  return w.Write(body_);
}

}  // namespace tavix::fileupload
