// URL-safe Base64 ("-" and "_") with "=" padding, as opaque tokens travel in URLs and
// file names, and the standard form ("+" and "/"). Decoding is strict: padding required, no other alphabet, no blanks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellix::strconv {

[[nodiscard]] std::string EncodeBase64URL(std::string_view data);
// nullopt when `text` is not padded URL-safe Base64.
[[nodiscard]] std::optional<std::string> DecodeBase64URL(std::string_view text);

// The standard alphabet ("+" and "/") with "=" padding, as digests travel in headers.
[[nodiscard]] std::string EncodeBase64(std::string_view data);
// nullopt when `text` is not padded standard Base64.
[[nodiscard]] std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace pellix::strconv
