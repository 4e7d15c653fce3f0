// Serves one drive's files through the drive-file download step (the file opened beneath
// the drive's data root, ranges and conditions, sendfile on the plain connection), for a
// load generator to compare with another server sending the same file:
//   GET /api/bench/drive/<in-drive path>
//   drive_download_server PORT HOST_ROOT DRIVE_NAME
// The shared drive DRIVE_NAME lies under HOST_ROOT as the daemon lays drives out (pool
// "bench"); no database is asked: the drive lookup and the permission check of the route
// are left out, they cost the same for every download. Prints "listening <port>" and the
// drive's data folder when ready; stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "brevane/internal/service/http/server.h"
#include "internal/api/files/files.h"

namespace http = brevane::service::http;
namespace router = pellix::http::router;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT HOST_ROOT DRIVE_NAME\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  tavix::tvpath::SetHostRoot(argv[2]);
  tavix::drives::Drive drive{.id = "00000000-0000-0000-0000-00000000b001", .type = "shared", .name = argv[3],
                             .on_disk_name = argv[3], .volume_uuid = "bench"};
  const tavix::api::Aborter errors(pellix::logger::Discard());

  http::ServerConfig cfg;
  cfg.engine.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  http::Server server(cfg, pellix::logger::Discard(), std::string("core"));
  server.RegisterHandler("GET", "/bench/drive/{path:.*}", [&](router::Context& c) {
    tavix::api::tree::Context tc(c.Resp, c.Req);
    tavix::api::files::Target t{.drive = drive, .path = "/" + c.Req.vars["path"]};
    tavix::api::files::ServeFile(tc, t, errors);
  });
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening %u\n%s\n", server.port(), drive.OSPath({}, "/").c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
