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

// The client takes as little of the walk's time as it can, so that the figure is the
// daemon's: an answer is read into one buffer kept (and grown) for the whole walk, never
// cleared or copied, and scanned once for its entries and from its end for its token.
class PageReader {
 public:
  explicit PageReader(int fd) : fd_(fd) {}

  struct Page {
    int status = 0;
    std::string_view body;
  };
  // The next answer; its body stays valid until the next call.
  Page Next() {
    Drop(taken_);
    taken_ = 0;
    std::size_t head_end;
    for (;;) {
      const void* at = ::memmem(data_.get() + start_, end_ - start_, "\r\n\r\n", 4);
      if (at != nullptr) {
        head_end = static_cast<std::size_t>(static_cast<const char*>(at) - data_.get()) + 4;
        break;
      }
      if (!Fill(0)) benchhttp::Die("connection closed before an answer");
    }
    const std::string head(data_.get() + start_, head_end - start_);
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0) benchhttp::Die("not an HTTP answer: " + head.substr(0, 80));
    Page page;
    page.status = std::atoi(head.c_str() + 9);
    start_ = head_end;
    if (::strcasecmp(benchhttp::HeaderOf(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
      // Not what the listing sends (its length is declared); read the shared client's way.
      chunked_.clear();
      for (;;) {
        const std::size_t n = std::strtoul(Line().c_str(), nullptr, 16);
        if (n == 0) {
          while (!Line().empty()) {
          }
          break;
        }
        Want(n);
        chunked_.append(data_.get() + start_, n);
        start_ += n;
        (void)Line();
      }
      page.body = chunked_;
      return page;
    }
    const std::string len = benchhttp::HeaderOf(head, "Content-Length");
    const std::size_t n = len.empty() ? 0 : std::strtoull(len.c_str(), nullptr, 10);
    Want(n);
    page.body = std::string_view(data_.get() + start_, n);
    taken_ = n;
    return page;
  }

 private:
  // At least `n` bytes past start_.
  void Want(std::size_t n) {
    while (end_ - start_ < n) {
      if (!Fill(n - (end_ - start_))) benchhttp::Die("connection closed inside a body");
    }
  }
  std::string Line() {
    for (;;) {
      const void* at = ::memmem(data_.get() + start_, end_ - start_, "\r\n", 2);
      if (at != nullptr) {
        const auto stop = static_cast<std::size_t>(static_cast<const char*>(at) - data_.get());
        std::string line(data_.get() + start_, stop - start_);
        start_ = stop + 2;
        return line;
      }
      if (!Fill(0)) benchhttp::Die("connection closed inside a chunked body");
    }
  }
  void Drop(std::size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  // Reads what has arrived (up to what `more` asks for, at least 64 KiB) after end_,
  // moving what is unread to the front or growing the buffer first when room is short.
  bool Fill(std::size_t more) {
    const std::size_t room = std::max<std::size_t>(more, 64 << 10);
    if (cap_ - end_ < room) {
      const std::size_t held = end_ - start_;
      if (cap_ - held < room) {
        const std::size_t cap = std::max(cap_ * 2, held + room);
        std::unique_ptr<char[]> grown(new char[cap]);
        std::memcpy(grown.get(), data_.get() + start_, held);
        data_ = std::move(grown);
        cap_ = cap;
      } else {
        std::memmove(data_.get(), data_.get() + start_, held);
      }
      start_ = 0;
      end_ = held;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, data_.get() + end_, cap_ - end_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) benchhttp::Die(benchhttp::Errno("recv"));
      end_ += static_cast<std::size_t>(n);
      return n > 0;
    }
  }

  int fd_;
  std::unique_ptr<char[]> data_{new char[1 << 16]};
  std::size_t cap_ = 1 << 16, start_ = 0, end_ = 0;
  std::size_t taken_ = 0;  // the body handed out last, dropped at the next call
  std::string chunked_;
};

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
  PageReader in(sock);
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
    const PageReader::Page page = in.Next();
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
