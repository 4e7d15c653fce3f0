// Small encodings of the Graph client: standard and unpadded URL-safe Base64, lower-case
// hexadecimal, and the form encoding of token requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavix::msgraph::codec {

std::string Base64Std(std::string_view data);
std::string Base64RawURL(std::string_view data);
// Standard or URL-safe alphabet, padding optional; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);
std::string Hex(std::string_view data);
// "k=v&k2=v2", keys sorted, values of one key in order, each part escaped.
std::string FormEncode(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace tavix::msgraph::codec
