// Random text from the system's secure source (getrandom), for passwords, suffixes and
// tokens that must not be guessed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pellix/error.h"

namespace pellix {

// `n` characters drawn from `alphabet` (1 to 256 characters), each equally likely: random
// bytes past the largest multiple of the alphabet's size are drawn again. Fails only when
// the random source does.
[[nodiscard]] Result<std::string> RandomText(std::string_view alphabet, std::size_t n);

}  // namespace pellix
