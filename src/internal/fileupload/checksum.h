// The checksum clients declare for an upload ("checksum" metadata): the CRC-32 (IEEE
// polynomial, as zip and PNG use it) of the whole file, eight lower-case hexadecimal
// digits, most significant byte first.
#pragma once

#include <string>

#include "pellix/error.h"

namespace tavix::fileupload {

// Reads the file at `path` once. A folder fails with "not a file", as does anything else
// that is no regular file; a link is not followed.
[[nodiscard]] pellix::Result<std::string> CalculateCRC32(const std::string& path);

}  // namespace tavix::fileupload
