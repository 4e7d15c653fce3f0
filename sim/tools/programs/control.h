// What the stand-in tool programs share: the call to the simulator's control socket beside
// their folder (<folder>/../control.sock), and the run of a plan it hands back (the lines
// to print, the pause of a sync phase, the error text and the exit status).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "sim/tools/programs/control_call.h"

namespace tavsim::tools::programs {

namespace json = boost::json;

inline std::string Folder(const char* argv0) {
  std::string self = argv0;
  auto slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

// One request line, one reply line.
inline bool Call(const std::string& socket_path, const json::object& req, json::object& reply) {
  return tavsim::tools::ControlCall(socket_path, req, reply);
}

inline std::int64_t Int(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : 0;
}

// Hands the call to the tools module ("tools.run") and plays the plan it answers; tells the
// module how it ended ("tools.finish").
inline int RunThroughSimulator(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  std::string tool = argv[0];
  tool = tool.substr(tool.rfind('/') + 1);
  const std::string control = Folder(argv[0]) + "/../control.sock";
  json::array args;
  for (int i = 1; i < argc; ++i) args.push_back(json::value(argv[i]));
  json::object reply;
  if (!Call(control, {{"cmd", "tools.run"}, {"tool", tool}, {"argv", args}}, reply)) {
    std::fprintf(stderr, "%s: console storage service unreachable\n", tool.c_str());
    return 1;
  }
  auto* ok = reply.if_contains("ok");
  if (!ok || !ok->is_bool() || !ok->as_bool()) {
    auto* err = reply.if_contains("error");
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), err && err->is_string() ? err->as_string().c_str() : "refused");
    return 2;
  }
  const auto pause_before = Int(reply, "pauseBefore");
  std::int64_t i = 0;
  if (auto* lines = reply.if_contains("lines"); lines && lines->is_array()) {
    for (const auto& l : lines->as_array()) {
      if (pause_before > 0 && i == pause_before)
        std::this_thread::sleep_for(std::chrono::milliseconds(Int(reply, "pauseMs")));
      if (l.is_string()) std::printf("%s\n", l.as_string().c_str());
      std::fflush(stdout);
      ++i;
    }
  }
  if (auto* e = reply.if_contains("stderr"); e && e->is_string()) std::fputs(e->as_string().c_str(), stderr);
  std::this_thread::sleep_for(std::chrono::milliseconds(Int(reply, "delayMs")));
  const int code = static_cast<int>(Int(reply, "exit"));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  json::object done;
  (void)Call(control, {{"cmd", "tools.finish"}, {"id", Int(reply, "id")}, {"exit", code}, {"durationMs", ms}}, done);
  return code;
}

}  // namespace tavsim::tools::programs
