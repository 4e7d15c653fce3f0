// Peak memory of tree walks over one folder of 1,000,000 empty files (WALKS_BENCH_FILES to
// change the count; WALKS_BENCH_DIR, else the temporary folder, keeps the tree between runs;
// WALKS_BENCH_SEARCHES for another number of concurrent searches):
// one search, 100 concurrent searches, and 8 concurrent zip archives of the folder.
//
// Each scenario runs in a child process of its own and reports that process's peak
// resident size (ru_maxrss), beside the child's size before the walks began, so the figures
// are what the walks added. A search reads the whole folder (one name in a thousand
// matches, every hit read and dropped, as a client reading its answer); a zip is written
// into a sink that counts and drops the bytes.
//
//   build/release/bin/walks_rss            # prints one line per scenario
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/archive/archive.h"
#include "internal/search/search.h"
#include "pellix/context.h"
#include "pellix/fileio/beneath.h"

namespace {

namespace fs = std::filesystem;

long Files() {
  const char* n = std::getenv("WALKS_BENCH_FILES");
  return n != nullptr ? std::atol(n) : 1000000;
}

fs::path Tree() {
  const char* dir = std::getenv("WALKS_BENCH_DIR");
  const fs::path top = dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "walks-bench";
  const long files = Files();
  const fs::path marker = top / (".complete-" + std::to_string(files));
  if (fs::exists(marker)) return top;
  fs::remove_all(top);
  fs::create_directories(top / "big");
  const int at = ::open((top / "big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (long i = 0; i < files; ++i) {
    const std::string name = (i % 1000 == 0 ? "needle-" : "file-") + std::to_string(i) + ".dat";
    const int fd = ::openat(at, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  ::close(at);
  std::ofstream(marker).put('\n');
  return top;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

void Search(const fs::path& top) {
  auto s = tavix::search::Stream::Start(pellix::Context::Background(), {{top.string(), "/big"}},
                                        tavix::search::Query::Parse("needle").AsFilter(), {.concurrency = 4});
  long hits = 0;
  while (true) {
    auto next = s->Next(pellix::Context::Background());
    if (!next || !*next) break;
    ++hits;
  }
  if (hits != (Files() + 999) / 1000) std::fprintf(stderr, "search found %ld hits\n", hits);
}

void Zip(const fs::path& top) {
  auto root = pellix::fileio::OpenRoot(top.string());
  if (!root) return;
  long long bytes = 0;
  auto st = tavix::archive::Write(tavix::archive::Format::kZip,
                                  {.root = root->get(), .common_dir = "/big", .selected = {"/big"}},
                                  [&](std::string_view b) -> pellix::Status {
                                    bytes += static_cast<long long>(b.size());
                                    return pellix::Ok();
                                  });
  if (!st) std::fprintf(stderr, "zip failed: %s\n", st.error().message().c_str());
}

// Runs `n` walks at once in a child process; prints its resident size before and its peak.
void Scenario(const char* name, int n, void (*walk)(const fs::path&), const fs::path& top) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const long before = RssKiB();
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&] { walk(top); });
    for (auto& t : threads) t.join();
    std::printf("%-24s before %7ld KiB", name, before);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  struct rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  std::printf("  peak %7ld KiB\n", ru.ru_maxrss);
}

}  // namespace

int main() {
  const fs::path top = Tree();
  std::printf("folder of %ld files\n", Files());
  Scenario("1 search", 1, Search, top);
  const char* n = std::getenv("WALKS_BENCH_SEARCHES");
  const int searches = n != nullptr ? std::atoi(n) : 100;
  const std::string name = std::to_string(searches) + " concurrent searches";
  Scenario(name.c_str(), searches, Search, top);
  Scenario("8 concurrent zips", 8, Zip, top);
  return 0;
}
