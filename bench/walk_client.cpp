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
// WALK_CLIENT_SAVE=FOLDER writes each page's body there as a file named by its number
// (0, 1, ...), for a static server to answer with the same bytes (--pages).
//
//   walk_client --pages HOST:PORT PREFIX COUNT           the round trips of a walk alone: the
//                                                        paths PREFIX0 … PREFIX<COUNT-1> asked
//                                                        for one after another on one kept-alive
//                                                        connection, each answer read whole as a
//                                                        page is; seconds on stdout
//
//   walk_client --statuses FOLDER THREADS                the floor of a walk's own reads: the
//                                                        status (statx, with the birth time) of
//                                                        every entry of the local FOLDER, on
//                                                        THREADS threads each taking a run of
//                                                        the names in turn, as the daemon's
//                                                        readers do; seconds on stdout (the
//                                                        names are read first, untimed)
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The statuses of every entry of `folder` on `threads` threads; the seconds they took.
double Statuses(const char* folder, int threads) {
  const int dir = ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) benchhttp::Die(std::string("open ") + folder + ": " + std::strerror(errno));
  std::vector<std::string> names;
  {
    DIR* d = ::opendir(folder);
    if (d == nullptr) benchhttp::Die(std::string("read ") + folder + ": " + std::strerror(errno));
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  // Runs of a page's part (16 entries) taken in turn, as the daemon's readers take parts.
  constexpr std::size_t kRun = 16;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      struct statx st {};
      for (std::size_t at; (at = next.fetch_add(kRun)) < names.size();) {
        for (std::size_t i = at; i < std::min(names.size(), at + kRun); ++i) {
          if (::statx(dir, names[i].c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) ++failed;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(dir);
  if (failed > 0) benchhttp::Die(std::to_string(failed.load()) + " entries could not be stated");
  return secs;
}

// Connects to "HOST:PORT".
int ConnectTo(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) benchhttp::Die("HOST:PORT wanted, not " + addr);
  return benchhttp::Connect(addr.substr(0, colon), std::atoi(addr.c_str() + colon + 1));
}

// The paths prefix + 0 … count - 1 asked for in turn on one connection; the seconds
// they took.
double Pages(const std::string& addr, const std::string& prefix, std::size_t count) {
  const int sock = ConnectTo(addr);
  benchhttp::Reader in(sock);
  const std::string common = " HTTP/1.1\r\nHost: " + addr + "\r\n\r\n";
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    benchhttp::SendAll(sock, "GET " + prefix + std::to_string(i) + common);
    const benchhttp::Reader::Page page = in.Next();
    if (page.status != 200) benchhttp::Die(prefix + std::to_string(i) + " answered " + std::to_string(page.status));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(sock);
  return secs;
}

// Writes `body` into the file `folder`/`n`.
void Save(const char* folder, std::size_t n, std::string_view body) {
  const std::string path = std::string(folder) + "/" + std::to_string(n);
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || std::fwrite(body.data(), 1, body.size(), f) != body.size() || std::fclose(f) != 0) {
    benchhttp::Die("write " + path + ": " + std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--statuses") {
    std::printf("%.4f\n", Statuses(argv[2], std::max(1, std::atoi(argv[3]))));
    return 0;
  }
  if (argc == 5 && std::string_view(argv[1]) == "--pages") {
    std::printf("%.4f\n", Pages(argv[2], argv[3], static_cast<std::size_t>(std::max(0, std::atoi(argv[4])))));
    return 0;
  }
  if (argc != 6) {
    std::fprintf(stderr, "usage: walk_client HOST:PORT USER-ID DRIVE-ID FOLDER PAGE\n"
                         "       walk_client --statuses FOLDER THREADS\n"
                         "       walk_client --pages HOST:PORT PREFIX COUNT\n");
    return 2;
  }
  const std::string addr = argv[1];
  const int sock = ConnectTo(addr);
  const char* const save = std::getenv("WALK_CLIENT_SAVE");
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
    if (save != nullptr) Save(save, pages, page.body);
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
