// tavix-drive: the application daemon.
#include <csignal>
#include <cstdio>
#include <memory>

#include "brevane/application/application.h"
#include "cmd/tavix-drive/app/cli.h"
#include "cmd/tavix-drive/app/startup.h"

// jemalloc's settings, read when it starts where the build links it (docs/decisions.md
// "The daemon's allocator"): four arenas; pages freed handed back after a second rather
// than ten (the "hand back freed memory" job does it for arenas whose threads went quiet);
// and small per-thread caches, so that threads idle after a load do not hold what they
// freed. No background thread of jemalloc's: it runs with every signal blocked, and the
// capabilities the daemon sets on each of its threads need each thread to take a signal.
extern "C" {
const char* malloc_conf =
    "narenas:4,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "tcache_nslots_small_max:16,tcache_nslots_large:4,tcache_max:8192";
}

int main(int argc, char** argv) {
  // A peer that goes away mid-write is an error of that write, never the process's end.
  std::signal(SIGPIPE, SIG_IGN);
  // Stop signals are taken with sigwait by the application; block them before any
  // thread exists so every later thread inherits the mask.
  brevane::application::BlockStopSignals();
  std::unique_ptr<tavix::cmd::Daemon> daemon;
  int status = 0;
  int rc = tavix::cmd::Execute(
      argc, argv, [&](const std::string& config_path) { daemon = tavix::cmd::InitApplication(config_path); },
      [&] {
        // A fault inside Start ends the process with a non-zero status, so a restart
        // policy fires, and says why on standard error as the logs do.
        if (auto st = daemon->app->Start(); !st) {
          std::fprintf(stderr, "tavix-drive: %s\n", st.error().message().c_str());
          status = 1;
        }
      });
  daemon.reset();
  return rc != 0 ? rc : status;
}
