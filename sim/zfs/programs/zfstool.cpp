// tavstgcore, zfs, zpool and zdb as the simulator plays them: one program under four names. It
// hands its name and arguments to the simulator's zfs module through the control socket
// beside its folder (<folder>/../control.sock) and prints the standard output and error it
// is given, then exits with the status it is given. The storage-core tool's commands that
// change something (not its status, statistics, label and partition queries) are first recorded with the tools module (tools.calls), which may answer
// with a fault armed for them (tools.fault) instead. Its folder is that of the path it was
// started by (the link in the tools folder), which callers may not pass as argv[0].
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdint>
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
  const std::string sock = folder + "/../control.sock";
  // The queries (the pool status, a disk's label, a cache SSD's partitions) change nothing.
  auto query = [&](const char* a, const char* b) { return argc >= 3 && std::string(argv[1]) == a && std::string(argv[2]) == b; };
  const bool changes = tool == "tavstgcore" && !query("pool", "status") && !query("pool", "iostat") &&
                       !query("disk", "super") && !query("cache-disk", "get-partition");
  std::int64_t call_id = -1;
  auto finish = [&](int exit) {
    json::object ignored;
    if (call_id >= 0) (void)tavsim::tools::ControlCall(sock, {{"cmd", "tools.finish"}, {"id", call_id}, {"exit", exit}}, ignored);
    return exit;
  };
  if (changes) {
    json::object rec;
    if (!tavsim::tools::ControlCall(sock, {{"cmd", "tools.record"}, {"tool", tool}, {"argv", args}}, rec)) {
      std::fprintf(stderr, "%s: console storage service unreachable\n", tool.c_str());
      return 1;
    }
    if (const auto* id = rec.if_contains("id"); id && id->is_int64()) call_id = id->as_int64();
    if (const auto* f = rec.if_contains("fault"); f && f->is_object()) {
      const auto& o = f->as_object();
      auto text = [&](const char* key) {
        const auto* v = o.if_contains(key);
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
      };
      const auto out = text("stdout"), err = text("stderr");
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fwrite(err.data(), 1, err.size(), stderr);
      const auto* code = o.if_contains("exit");
      return finish(code && code->is_int64() ? static_cast<int>(code->as_int64()) : 1);
    }
  }
  json::object reply;
  if (!tavsim::tools::ControlCall(sock, {{"cmd", "zfs.run"}, {"tool", tool}, {"argv", args}}, reply)) {
    std::fprintf(stderr, "%s: console storage service unreachable\n", tool.c_str());
    return 1;
  }
  auto text = [&](const char* key) {
    const auto* v = reply.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  if (const auto* ok = reply.if_contains("ok"); !ok || !ok->is_bool() || !ok->as_bool()) {
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), text("error").c_str());
    return finish(2);
  }
  const auto out = text("stdout");
  const auto err = text("stderr");
  if (const auto* step = reply.if_contains("stepMs"); step && step->is_int64()) {
    // A long run: its standard error piece by piece (each ended by a carriage return),
    // one step apart, then its report.
    std::size_t at = 0;
    while (at < err.size()) {
      const auto cr = err.find('\r', at);
      const auto end = cr == std::string::npos ? err.size() : cr + 1;
      std::fwrite(err.data() + at, 1, end - at, stderr);
      std::fflush(stderr);
      at = end;
      if (at < err.size()) ::usleep(static_cast<useconds_t>(step->as_int64() * 1000));
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  } else {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stdout);
  }
  const auto* code = reply.if_contains("exit");
  const int exit = code && code->is_int64() ? static_cast<int>(code->as_int64()) : 1;
  // A statistics stream prints one more line per interval until it is interrupted or its
  // pool is gone.
  const auto* repeat = reply.if_contains("repeatMs");
  if (exit == 0 && repeat && repeat->is_int64() && repeat->as_int64() > 0) {
    args.push_back(json::value("--line"));
    while (true) {
      ::usleep(static_cast<useconds_t>(repeat->as_int64() * 1000));
      json::object next;
      if (!tavsim::tools::ControlCall(sock, {{"cmd", "zfs.run"}, {"tool", tool}, {"argv", args}}, next)) return 1;
      const auto* ok = next.if_contains("ok");
      const auto* again = next.if_contains("exit");
      if (!ok || !ok->is_bool() || !ok->as_bool() || !again || !again->is_int64() || again->as_int64() != 0) return 1;
      const auto* line = next.if_contains("stdout");
      if (line && line->is_string()) std::fwrite(line->as_string().data(), 1, line->as_string().size(), stdout);
      std::fflush(stdout);
    }
  }
  return finish(exit);
}
