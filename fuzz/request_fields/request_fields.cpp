// Request fields a browser or a proxy sends that the daemon reads: the client hints, the
// user agents, X-Forwarded-For and the query of the legacy routes.
//
// Input: lines, in order "sec-ch-ua", "User-Agent", "X-User-Agent", "X-Forwarded-For" and
// the raw query.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/http/http.h"
#include "pellix/http/requests/requests.h"
#include "pkg/httpext/httpext.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  while (lines.size() < 4) {
    auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) {
      text = {};
      break;
    }
    text.remove_prefix(nl + 1);
  }
  lines.resize(4);

  (void)tavix::httpext::ParseClientHints(lines[0]);
  pellix::http::Headers headers;
  if (!lines[0].empty()) headers.Set("sec-ch-ua", lines[0]);
  if (!lines[1].empty()) headers.Set("User-Agent", lines[1]);
  if (!lines[2].empty()) headers.Set("X-User-Agent", lines[2]);
  if (!lines[3].empty()) headers.Set("X-Forwarded-For", lines[3]);
  (void)tavix::httpext::ParseUserAgent(tavix::httpext::MakeUserAgentMap(headers));
  (void)tavix::httpext::GetClientIP(headers);

  pellix::http::Request req;
  req.headers = headers;
  req.remote_ip = "127.0.0.1";
  req.remote_addr = "127.0.0.1:40000";
  (void)tavix::httpext::ClientAddress(req);
  req.raw_query = std::string(text);
  req.vars = {{"id", "7"}, {"name", "a"}};
  (void)pellix::http::requests::ParseParams(req);
  return 0;
}
