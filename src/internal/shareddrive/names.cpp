#include "internal/shareddrive/names.h"

#include <algorithm>
#include <cctype>

namespace tavix::shareddrive {

bool IsReservedShareName(std::string_view name) {
  // The servers trim a section name's blanks before they compare it.
  const auto first = name.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
  return std::any_of(std::begin(kReservedShareNames), std::end(kReservedShareNames), [&](std::string_view r) {
    return r.size() == name.size() && std::equal(r.begin(), r.end(), name.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  });
}

}  // namespace tavix::shareddrive
