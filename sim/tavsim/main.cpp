// tavsim: the stand-in console. `tavsim --dir D` runs it; `tavsim ctl '<json>'` sends
// one control command to a running one and prints the reply; `tavsim storage-info
// --address host:port` follows the daemon's storage-information stream and prints each
// picture as one JSON line (for scripts that watch the daemon as the console's programs do).
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <iterator>

#include <chrono>

#include <CLI/CLI.hpp>
#include <boost/json/parse.hpp>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "sim/cloud/module.h"
#include "sim/configsvc/module.h"
#include "sim/core/host.h"
#include "sim/core/socket.h"
#include "sim/devices/module.h"
#include "sim/filesvc/module.h"
#include "sim/smbaudit/module.h"
#include "sim/fwservices/module.h"
#include "sim/fwstorage/module.h"
#include "sim/iscsi/module.h"
#include "sim/identity/module.h"
#include "sim/msgraph/module.h"
#include "sim/msgbox/module.h"
#include "sim/tavcore/module.h"
#include "sim/tools/module.h"
#include "sim/traces/module.h"
#include "sim/zfs/module.h"
#include "tavix/drive/storage/v1/api.grpc.pb.h"

namespace {

// The exit code tells a script how far the command got: 2 when connecting, sending or reading the
// reply failed, 1 when a reply came but does not report success, 0 when it does. The reply is
// printed before it is judged, so a refusal such as {"ok":false} still reaches standard output.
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
  // The order of these tests matters: as_object() and at() throw on a value that is no object or
  // lacks the key. Only the boolean true counts; {"ok":"true"} gives 1.
  bool ok = !ec && v.is_object() && v.as_object().contains("ok") && v.as_object().at("ok") == true;
  return ok ? 0 : 1;
}

// Prints the stream's pictures until `pictures` have come (0: no bound) or `seconds` pass;
// 0 when at least one came.
int StorageInfo(const std::string& address, int pictures, double seconds) {
  namespace v1 = tavix::drive::storage::v1;
  auto stub = v1::StorageAPI::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // The deadline covers the whole call, not each read. Fractions work down to a millisecond: 0.5
  // becomes 500 ms.
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
  auto reader = stub->StorageInfo(&ctx, v1::StorageInfoRequest{});
  v1::StorageInfoResponse r;
  int got = 0;
  google::protobuf::util::JsonPrintOptions opts;
  // Without this, proto3 fields holding 0, false or an empty string would be left out of the JSON,
  // and a script could not rely on finding them.
  opts.always_print_primitive_fields = true;
  // The count is tested before Read, which blocks; the other way round, the loop would wait for
  // one picture more than was asked for.
  while ((pictures == 0 || got < pictures) && reader->Read(&r)) {
    std::string line;
    if (!google::protobuf::util::MessageToJsonString(r, &line, opts).ok()) line = "{}";
    std::cout << line << std::endl;
    ++got;
  }
  // When the bound ends the loop, the server may still be streaming, and Finish would wait for it
  // to end. With a bound of 3, the third picture leads here, and the cancelled status that follows
  // does not matter because got is above 0.
  if (got == pictures) ctx.TryCancel();
  auto st = reader->Finish();
  if (got == 0) std::cerr << "tavsim storage-info: " << st.error_message() << "\n";
  return got > 0 ? 0 : 1;
}

int Run(tavsim::core::Host& host) {
  // Signals are taken by sigwait below, never by the module threads.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // This must come before host.Start(): threads inherit the mask of the thread that creates them,
  // and sigwait needs the signals blocked. A signal that arrives during the start stays pending
  // until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (auto st = host.Start(); !st) {
    std::cerr << "tavsim: " << st.error().message() << "\n";
    // Stop also runs after a failed Start, so it has to cope with modules that never came up.
    host.Stop();
    return 1;
  }
  host.log()->Info("tavsim running in {}", host.paths().dir);
  // Printed only once Start has succeeded and flushed by endl, so a script can wait for this line.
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
  // The module constructors run for ctl and storage-info too, since parsing comes later; work
  // meant only for the running simulator belongs behind host.Start(), which Run alone calls.
  host.AddModule(std::make_unique<tavsim::identity::Module>(host));
  host.AddModule(std::make_unique<tavsim::configsvc::Module>(host));
  host.AddModule(std::make_unique<tavsim::msgbox::Module>(host));
  host.AddModule(std::make_unique<tavsim::tavcore::Module>(host));
  host.AddModule(std::make_unique<tavsim::fwstorage::Module>(host));
  host.AddModule(std::make_unique<tavsim::fwservices::Module>(host));
  host.AddModule(std::make_unique<tavsim::devices::Module>(host));
  host.AddModule(std::make_unique<tavsim::tools::Module>(host));
  host.AddModule(std::make_unique<tavsim::zfs::Module>(host));
  host.AddModule(std::make_unique<tavsim::filesvc::Module>(host));
  host.AddModule(std::make_unique<tavsim::smbaudit::Module>(host));
  host.AddModule(std::make_unique<tavsim::traces::Module>(host));
  host.AddModule(std::make_unique<tavsim::iscsi::Module>(host));
  host.AddModule(std::make_unique<tavsim::msgraph::Module>(host));
  host.AddModule(std::make_unique<tavsim::cloud::Module>(host));
  host.AddOptions(app);

  std::string control;
  std::string ctl_dir;
  std::string request;
  CLI::App* ctl = app.add_subcommand("ctl", "send one control command (a JSON object) and print the reply");
  ctl->add_option("--control", control, "control socket");
  ctl->add_option("--dir", ctl_dir, "run folder of the simulator (its control.sock)");
  ctl->add_option("request", request, "the command, e.g. '{\"cmd\":\"ping\"}'; \"-\" reads it from standard input (for commands that carry secrets)")->required();

  std::string address;
  int pictures = 0;
  double seconds = 10;
  CLI::App* info = app.add_subcommand("storage-info", "print the daemon's storage-information stream, one JSON line a picture");
  info->add_option("--address", address, "the daemon's internal gRPC address, host:port")->required();
  info->add_option("--pictures", pictures, "stop after this many pictures (0: until the timeout)");
  info->add_option("--timeout", seconds, "stop after this many seconds");

  // On a bad command line or --help this macro returns from main with CLI11's exit code. The
  // option variables above are filled here.
  CLI11_PARSE(app, argc, argv);
  if (info->parsed()) return StorageInfo(address, pictures, seconds);
  if (ctl->parsed()) {
    if (control.empty() && ctl_dir.empty()) {
      std::cerr << "tavsim ctl: give --control or --dir\n";
      return 2;
    }
    // Reads up to end of file; the stream-buffer iterators keep whitespace that >> would skip.
    if (request == "-") request.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    // --control wins when both are given; --dir /tmp/t alone gives /tmp/t/control.sock.
    return Ctl(control.empty() ? ctl_dir + "/control.sock" : control, request);
  }
  return Run(host);
}
