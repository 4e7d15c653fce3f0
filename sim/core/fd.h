// The simulator's owned file descriptor is the toolkit's.
#pragma once

#include "pellix/fileio/fd.h"

namespace tavsim::core {

using pellix::fileio::UniqueFd;

}  // namespace tavsim::core
