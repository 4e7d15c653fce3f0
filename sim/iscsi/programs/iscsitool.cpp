// targetcli, targetctl and configfs.sh as the simulator plays them, and the host checks
// modinfo and dpkg-query of the console's iSCSI support: one program under five names.
// It journals the call with the tools module (tools.calls; a fault armed with tools.fault
// answers in its place, after its delayMs), hands its name and arguments to the iscsi
// module through the control socket beside its folder, prints what it is given and exits
// with the status it is given.
#include <sys/auxv.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "sim/tools/programs/control_call.h"

namespace json = boost::json;

int main(int argc, char** argv) {
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  std::string self = execfn != nullptr ? execfn : argv[0];
  const auto slash = self.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : self.substr(0, slash);
  const std::string tool = self.substr(slash + 1);
  const std::string sock = folder + "/../control.sock";
  json::array args;
  for (int i = 1; i < argc; ++i) args.push_back(json::value(argv[i]));
  auto text = [](const json::object& o, const char* key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  std::int64_t call_id = -1;
  auto finish = [&](int exit) {
    json::object ignored;
    if (call_id >= 0) (void)tavsim::tools::ControlCall(sock, {{"cmd", "tools.finish"}, {"id", call_id}, {"exit", exit}}, ignored);
    return exit;
  };
  json::object rec;
  if (!tavsim::tools::ControlCall(sock, {{"cmd", "tools.record"}, {"tool", tool}, {"argv", args}}, rec)) {
    std::fprintf(stderr, "%s: kernel target unreachable\n", tool.c_str());
    return 1;
  }
  if (const auto* id = rec.if_contains("id"); id && id->is_int64()) call_id = id->as_int64();
  if (const auto* f = rec.if_contains("fault"); f && f->is_object()) {
    const auto& o = f->as_object();
    const auto out = text(o, "stdout"), err = text(o, "stderr");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(nullptr);
    // A fault's delayMs: the call takes that long, as a slow kernel target does.
    if (const auto* delay = o.if_contains("delayMs"); delay && delay->is_int64() && delay->as_int64() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay->as_int64()));
    }
    const auto* code = o.if_contains("exit");
    return finish(code && code->is_int64() ? static_cast<int>(code->as_int64()) : 1);
  }
  json::object reply;
  if (!tavsim::tools::ControlCall(sock, {{"cmd", "iscsi.run"}, {"tool", tool}, {"argv", args}}, reply)) {
    std::fprintf(stderr, "%s: kernel target unreachable\n", tool.c_str());
    return finish(1);
  }
  if (const auto* ok = reply.if_contains("ok"); !ok || !ok->is_bool() || !ok->as_bool()) {
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), text(reply, "error").c_str());
    return finish(2);
  }
  const auto out = text(reply, "stdout"), err = text(reply, "stderr");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stdout);
  const auto* code = reply.if_contains("exit");
  return finish(code && code->is_int64() ? static_cast<int>(code->as_int64()) : 1);
}
