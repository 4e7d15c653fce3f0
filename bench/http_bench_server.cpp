// Serves a trivial JSON route and one file through the internal HTTP server, for load
// generators: GET /api/bench/json and GET /api/bench/file.
//   http_bench_server PORT FILE
// Prints "listening <port>" when ready; stops on SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "brevane/internal/service/http/server.h"

namespace http = brevane::service::http;
namespace router = pellix::http::router;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT FILE\n", argv[0]);
    return 2;
  }
  std::string file = argv[2];
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  http::ServerConfig cfg;
  cfg.engine.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  http::Server server(cfg, pellix::logger::Discard());
  server.RegisterHandler("GET", "/bench/json", [](router::Context& c) {
    c.JSON(200, router::json::object{{"ok", true}, {"name", "tavix-drive"}});
  });
  server.RegisterHandler("GET", "/bench/file", [&file](router::Context& c) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return c.NotFound();
    }
    c.Resp.Header().Set("Content-Type", "application/octet-stream");
    c.Resp.Header().Set("Content-Length", std::to_string(st.st_size));
    c.Resp.WriteHeader(200);
    (void)c.Resp.WriteFile(fd, 0, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
  });
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening %u\n", server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.GracefulShutdown();
  return 0;
}
