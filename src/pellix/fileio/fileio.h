// Small helpers over file descriptors.
#pragma once

#include <string_view>

#include "pellix/error.h"

namespace pellix::fileio {

// Writes all of data to fd, going on after short writes and interrupted calls; fails with
// "write: <reason>".
[[nodiscard]] Status WriteAll(int fd, std::string_view data);

}  // namespace pellix::fileio
