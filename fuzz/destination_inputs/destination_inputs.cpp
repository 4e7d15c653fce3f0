// What the destination routes take from outside: a resource path of a listing (the first
// byte 'p') is cleaned to segments that are never empty, "." or "..", and cleaning it
// again changes nothing; any other input is the answer of the object store's rights
// check, which gives a verdict and never fails in another way than by its status.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/remotebackup/destinations.h"
#include "pellix/restclient/restclient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace rb = tavix::api::remotebackup;
  if (!in.empty() && in[0] == 'p') {
    const std::string clean = rb::CleanResourcePath(in.substr(1));
    if (rb::CleanResourcePath(clean) != clean) __builtin_trap();
    if (clean.starts_with('/') || clean.ends_with('/') || clean.find("//") != std::string::npos) __builtin_trap();
    std::string_view rest = clean;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const std::string_view part = rest.substr(0, slash);
      if (part == "." || part == "..") __builtin_trap();
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return 0;
  }
  pellix::restclient::Client api({.base_url = "https://b2.invalid",
                                  .transport = [&in](const pellix::restclient::Request&, const std::string&)
                                      -> pellix::Result<pellix::restclient::Response> {
                                    return pellix::restclient::Response{.status = 200, .body = std::string(in)};
                                  }});
  (void)rb::CheckB2Permission(pellix::Context::Background(), api, "key", "secret");
  return 0;
}
