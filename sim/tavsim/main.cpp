// tavsim: the stand-in console. `tavsim --dir D` runs it; `tavsim ctl '<json>'` sends
// one control command to a running one and prints the reply.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <boost/json/parse.hpp>

#include "sim/configsvc/module.h"
#include "sim/core/host.h"
#include "sim/core/socket.h"
#include "sim/filesvc/module.h"
#include "sim/fwstorage/module.h"
#include "sim/identity/module.h"
#include "sim/msgbox/module.h"
#include "sim/tavcore/module.h"
#include "sim/tools/module.h"
#include "sim/zfs/module.h"

namespace {

int Ctl(const std::string& control, const std::string& request) {
  auto fd = tavsim::core::ConnectUnix(control);
  if (!fd) {
    std::cerr << "tavsim ctl: " << fd.error().message() << "\n";
    return 2;
  }
  if (auto st = tavsim::core::WriteAll(fd->get(), request + "\n"); !st) {
    std::cerr << "tavsim ctl: " << st.error().message() << "\n";
    return 2;
  }
  tavsim::core::LineReader reader(fd->get(), tavsim::core::kMaxControlLine);
  auto reply = reader.Next();
  if (!reply) {
    std::cerr << "tavsim ctl: " << reply.error().message() << "\n";
    return 2;
  }
  std::cout << *reply << "\n";
  boost::system::error_code ec;
  auto v = boost::json::parse(*reply, ec);
  bool ok = !ec && v.is_object() && v.as_object().contains("ok") && v.as_object().at("ok") == true;
  return ok ? 0 : 1;
}

int Run(tavsim::core::Host& host) {
  // Signals are taken by sigwait below, never by the module threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (auto st = host.Start(); !st) {
    std::cerr << "tavsim: " << st.error().message() << "\n";
    host.Stop();
    return 1;
  }
  host.log()->Info("tavsim running in {}", host.paths().dir);
  std::cout << "tavsim: control socket " << host.paths().control << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  host.log()->Info("tavsim stopping on signal {}", sig);
  host.Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-write is an error of that write, never the process's end.
  ::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"tavsim: the stand-in console for running and testing the daemon"};
  tavsim::core::Host host;
  host.AddModule(std::make_unique<tavsim::identity::Module>(host));
  host.AddModule(std::make_unique<tavsim::configsvc::Module>(host));
  host.AddModule(std::make_unique<tavsim::msgbox::Module>(host));
  host.AddModule(std::make_unique<tavsim::tavcore::Module>(host));
  host.AddModule(std::make_unique<tavsim::fwstorage::Module>(host));
  host.AddModule(std::make_unique<tavsim::tools::Module>(host));
  host.AddModule(std::make_unique<tavsim::zfs::Module>(host));
  host.AddModule(std::make_unique<tavsim::filesvc::Module>(host));
  host.AddOptions(app);

  std::string control;
  std::string ctl_dir;
  std::string request;
  CLI::App* ctl = app.add_subcommand("ctl", "send one control command (a JSON object) and print the reply");
  ctl->add_option("--control", control, "control socket");
  ctl->add_option("--dir", ctl_dir, "run folder of the simulator (its control.sock)");
  ctl->add_option("request", request, "the command, e.g. '{\"cmd\":\"ping\"}'")->required();

  CLI11_PARSE(app, argc, argv);
  if (ctl->parsed()) {
    if (control.empty() && ctl_dir.empty()) {
      std::cerr << "tavsim ctl: give --control or --dir\n";
      return 2;
    }
    return Ctl(control.empty() ? ctl_dir + "/control.sock" : control, request);
  }
  return Run(host);
}
