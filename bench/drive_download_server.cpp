// Serves one drive's files the ways the daemon hands them out, for a load generator to
// compare with each other and with another server sending the same file:
//   GET /api/bench/drive/<in-drive path>   the signed-in drive-file download step
//   GET /api/bench/guest/<in-drive path>   a guest's download of a link's file (opened
//                                          beneath the drive's data root, "nosniff")
//   GET /api/bench/zip/<in-drive folder>   a guest's download of a link's folder as one
//                                          streamed zip
//   drive_download_server PORT HOST_ROOT DRIVE_NAME
// The shared drive DRIVE_NAME lies under HOST_ROOT as the daemon lays drives out (pool
// "bench"). No database is asked: the link and credential look-ups of the guest routes
// and the drive look-up of the signed-in one are left out, they cost the same for every
// download whatever its size. Prints "listening <port>" and the drive's data folder when
// ready; stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "brevane/internal/service/http/server.h"
#include "internal/api/files/files.h"
#include "internal/archive/download.h"
#include "pellix/fileio/beneath.h"
#include "pellix/http/abort.h"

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
  std::string data = drive.OSPath({}, "/");
  while (data.size() > 1 && data.ends_with('/')) data.pop_back();

  http::ServerConfig cfg;
  cfg.engine.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  http::Server server(cfg, pellix::logger::Discard(), std::string("core"));
  server.RegisterHandler("GET", "/bench/drive/{path:.*}", [&](router::Context& c) {
    tavix::api::tree::Context tc(c.Resp, c.Req);
    tavix::api::files::Target t{.drive = drive, .path = "/" + c.Req.vars["path"]};
    tavix::api::files::ServeFile(tc, t, errors);
  });
  server.RegisterHandler("GET", "/bench/guest/{path:.*}", [&](router::Context& c) {
    tavix::api::tree::Context tc(c.Resp, c.Req);
    tc.Resp.Header().Set("X-Content-Type-Options", "nosniff");
    tavix::api::files::ServeFileBeneath(tc, data, "/" + c.Req.vars["path"], errors);
  });
  server.RegisterHandler("GET", "/bench/zip/{path:.*}", [&](router::Context& c) {
    auto dir = pellix::fileio::OpenRoot(data);
    if (!dir) {
      c.Resp.WriteHeader(500);
      return;
    }
    c.Resp.Header().Set("X-Content-Type-Options", "nosniff");
    tavix::archive::FolderDownload fd{.root = dir->get(), .folder = "/" + c.Req.vars["path"], .algo = "zip"};
    auto r = tavix::archive::ServeFolder(c.Resp, fd);
    if (r.status == 200) return;
    if (c.Resp.HeaderWritten()) pellix::http::AbortResponse("archive cut short");
    c.Resp.WriteHeader(r.status);
  });
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("listening %u\n%s\n", server.port(), data.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
