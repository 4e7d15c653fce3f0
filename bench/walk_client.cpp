// The client of bench/api_vs_nginx.sh's walk part: a full cursor walk of a folder's
// listing, page after page on one kept-alive connection, each page read whole and its
// next token followed, timed from the first request to the last page. Plain blocking
// sockets, so that the figure is the daemon's and not the client's.
//
//   walk_client HOST:PORT USER-ID DRIVE-ID FOLDER PAGE   seconds on stdout; the entries
//                                                        walked on standard error
//
// WALK_CLIENT_TRACE=FILE appends one line per walk to FILE: the first page's time (the
// folder read, unless a kept one serves it), the other pages' together, and the slowest
// of those, to tell a slow first page from pages that are all slower.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/lib/http_client.h"
#include "pellix/restclient/restclient.h"

namespace {

// How often `needle` stands in `text`.
std::size_t Count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  const char* at = text.data();
  const char* const stop = text.data() + text.size();
  while (const void* found = ::memmem(at, static_cast<std::size_t>(stop - at), needle.data(), needle.size())) {
    ++n;
    at = static_cast<const char*>(found) + needle.size();
  }
  return n;
}

// The page's next token, empty on the last page. It closes the answer: looked for from
// the end (a quote inside a name is escaped, so the key stands nowhere else).
std::string NextToken(std::string_view body) {
  static constexpr std::string_view kKey = R"("nextToken":")";
  const auto at = body.rfind(kKey);
  if (at == std::string_view::npos) return {};
  const auto start = at + kKey.size();
  const auto end = body.find('"', start);
  if (end == std::string_view::npos) benchhttp::Die("a next token without its end");
  return std::string(body.substr(start, end - start));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: walk_client HOST:PORT USER-ID DRIVE-ID FOLDER PAGE\n");
    return 2;
  }
  const std::string addr = argv[1];
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) benchhttp::Die("HOST:PORT wanted, not " + addr);
  const std::string host = addr.substr(0, colon);
  const int sock = benchhttp::Connect(host, std::atoi(addr.c_str() + colon + 1));
  // Pages read in place: the client takes as little of the walk's time as it can, so
  // that the figure is the daemon's.
  benchhttp::Reader in(sock);
  const std::string base = "/api/v2/drives/" + std::string(argv[3]) + "/files/" + pellix::restclient::EscapeSegment(argv[4]) +
                           "/children?limit=" + std::string(argv[5]);
  const std::string common = " HTTP/1.1\r\nHost: " + addr + "\r\nX-UserId: " + argv[2] + "\r\n\r\n";
  std::size_t entries = 0;
  std::string token;
  const auto t0 = std::chrono::steady_clock::now();
  using Ms = std::chrono::duration<double, std::milli>;
  auto page_start = t0;
  Ms first{}, rest{}, slowest{};
  std::size_t pages = 0;
  for (;;) {
    benchhttp::SendAll(sock, "GET " + base + (token.empty() ? "" : "&nextToken=" + pellix::restclient::EscapeQuery(token)) + common);
    const benchhttp::Reader::Page page = in.Next();
    if (page.status != 200) {
      benchhttp::Die("page answered " + std::to_string(page.status) + ": " + std::string(page.body.substr(0, 200)));
    }
    entries += Count(page.body, R"("syncId")");
    token = NextToken(page.body);
    const auto now = std::chrono::steady_clock::now();
    const Ms took = now - page_start;
    page_start = now;
    if (pages++ == 0) {
      first = took;
    } else {
      rest += took;
      slowest = std::max(slowest, took);
    }
    if (token.empty()) break;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(sock);
  std::printf("%.4f\n", secs);
  if (const char* trace = std::getenv("WALK_CLIENT_TRACE")) {
    if (FILE* f = std::fopen(trace, "a")) {
      std::fprintf(f, "%zu pages of %s: first %.2f ms, the rest %.2f ms (slowest %.2f ms), in all %.2f ms\n", pages,
                   argv[5], first.count(), rest.count(), slowest.count(), secs * 1000);
      std::fclose(f);
    }
  }
  std::fprintf(stderr, "walked %zu entries\n", entries);
  return 0;
}
