// tavix-drive: the application daemon.
#include <csignal>

#include "brevane/application/application.h"
#include "cmd/tavix-drive/app/cli.h"
#include "cmd/tavix-drive/app/startup.h"
#include "cmd/tavix-drive/delayinit/daemon.h"

int main(int argc, char** argv) {
  // A peer that goes away mid-write is an error of that write, never the process's end.
  std::signal(SIGPIPE, SIG_IGN);
  // Stop signals are taken with sigwait by the application; block them before any
  // thread exists so every later thread inherits the mask.
  brevane::application::BlockStopSignals();
  std::shared_ptr<brevane::application::Application> app;
  std::unique_ptr<tavix::cmd::delayinit::Console> console;  // goes before the application
  return tavix::cmd::Execute(
      argc, argv,
      [&](const std::string& config_path) {
        app = tavix::cmd::InitApplication(config_path);
        console = std::make_unique<tavix::cmd::delayinit::Console>(*app);
      },
      [&] { app->Start(); });
}
