// tavstgcore, zfs and zpool as the simulator plays them: one program under three names. It
// hands its name and arguments to the simulator's zfs module through the control socket
// beside its folder (<folder>/../control.sock) and prints the standard output and error it
// is given, then exits with the status it is given. Its folder is that of the path it was
// started by (the link in the tools folder), which callers may not pass as argv[0].
#include <sys/auxv.h>

#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "sim/tools/programs/control_call.h"

namespace json = boost::json;


int main(int argc, char** argv) {
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  std::string self = execfn != nullptr ? execfn : argv[0];
  const auto slash = self.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : self.substr(0, slash);
  const std::string tool = self.substr(slash + 1);
  json::array args;
  for (int i = 1; i < argc; ++i) args.push_back(json::value(argv[i]));
  json::object reply;
  if (!tavsim::tools::ControlCall(folder + "/../control.sock", {{"cmd", "zfs.run"}, {"tool", tool}, {"argv", args}}, reply)) {
    std::fprintf(stderr, "%s: console storage service unreachable\n", tool.c_str());
    return 1;
  }
  auto text = [&](const char* key) {
    const auto* v = reply.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  if (const auto* ok = reply.if_contains("ok"); !ok || !ok->is_bool() || !ok->as_bool()) {
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), text("error").c_str());
    return 2;
  }
  const auto out = text("stdout");
  const auto err = text("stderr");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  const auto* code = reply.if_contains("exit");
  return code && code->is_int64() ? static_cast<int>(code->as_int64()) : 1;
}
