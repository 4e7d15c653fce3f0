// Cutting a response short. A handler whose body is already on its way and that cannot
// finish it (a streamed archive whose source failed midway) must not end it as if it were
// whole: AbortResponse unwinds the handler, and the server closes the connection without
// the body's end (no last chunk, or fewer bytes than announced), so the client sees a broken
// transfer instead of a shorter file. Before anything was sent the client gets a 500.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace pellix::http {

class ResponseAborted : public std::runtime_error {
 public:
  explicit ResponseAborted(std::string_view why) : std::runtime_error(std::string(why)) {}
};

[[noreturn]] inline void AbortResponse(std::string_view why) { throw ResponseAborted(why); }

}  // namespace pellix::http
