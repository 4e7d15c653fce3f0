/*
 * Matches errors by searching their chain for sentinels, and wraps a failed options check so that
 * sentinel and cause can both be found.
 */
#include "internal/iscsi/errors.h"

namespace tavix::iscsi {

bool IsNotFound(const pellix::Error& err) {
  return pellix::Is(err, kErrNotFound) || pellix::Is(err, kErrLUNNotFound) || pellix::Is(err, kErrHostGroupNotFound) ||
         pellix::Is(err, kErrStoragePoolNotFound);
}

pellix::Error InvalidOptions(pellix::Error cause) {
  return pellix::Wrap(std::move(cause), kErrInvalidOptions, std::string(kErrInvalidOptions.text()));
}

}  // namespace tavix::iscsi
