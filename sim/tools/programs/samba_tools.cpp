// smbstatus and smbcontrol as the simulator plays them: one program under the two names.
// When the simulator's configuration service runs against a real smbd, it writes
// <its folder>/../samba.json ({"conf": <the server's smb.conf>, "mountNs": <the mount
// namespace of the server's accounts, or "">}); the stand-in then runs Samba's own tool
// against that server. Only what the daemon asks of the server is let through, checked
// before anything runs, and passed as arguments (no shell):
//
//   smbstatus --json
//   smbcontrol <smbd | decimal process id> close-share <share>
//
// Without a real server (samba.json absent), or for anything else, the stand-in prints
// why and ends with status 1.
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace {

namespace json = boost::json;

int Refuse(const std::string& tool, const std::string& why) {
  std::fprintf(stderr, "%s stand-in: %s\n", tool.c_str(), why.c_str());
  return 1;
}

bool ProcessID(const std::string& s) {
  return !s.empty() && s.size() <= 10 && s.front() != '0' && s.find_first_not_of("0123456789") == std::string::npos;
}

// A share name as the server's sections take it: not empty, no leading "-", no control
// characters, no brackets, and short.
bool ShareName(const std::string& s) {
  if (s.empty() || s.size() > 255 || s.front() == '-') return false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '[' || c == ']') return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The path this program was started by (the link in the tools folder).
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  const std::string started = execfn != nullptr ? execfn : argv[0];
  const std::string tool = started.substr(started.rfind('/') + 1);
  const std::string folder = started.find('/') == std::string::npos ? "./" : started.substr(0, started.rfind('/') + 1);
  const std::vector<std::string> args(argv + 1, argv + argc);

  std::vector<std::string> passed;
  if (tool == "smbstatus") {
    if (args != std::vector<std::string>{"--json"}) return Refuse(tool, "only --json is simulated");
    passed = {"--json"};
  } else if (tool == "smbcontrol") {
    if (args.size() != 3 || args[1] != "close-share") return Refuse(tool, "only <target> close-share <share> is simulated");
    if (args[0] != "smbd" && !ProcessID(args[0])) return Refuse(tool, "target is neither smbd nor a process id");
    if (!ShareName(args[2])) return Refuse(tool, "invalid share name");
    passed = args;
  } else {
    return Refuse(tool, "unknown tool");
  }

  std::ifstream in(folder + "../samba.json");
  if (!in) return Refuse(tool, "no SMB server in this simulator run");
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  json::value v = json::parse(text.str(), ec);
  const json::value* conf = !ec && v.is_object() ? v.as_object().if_contains("conf") : nullptr;
  const json::value* ns = !ec && v.is_object() ? v.as_object().if_contains("mountNs") : nullptr;
  if (conf == nullptr || !conf->is_string() || conf->as_string().empty() || conf->as_string().front() != '/') {
    return Refuse(tool, "samba.json names no smb.conf");
  }
  std::vector<std::string> argv_out;
  std::string program = "/usr/bin/" + tool;
  if (ns != nullptr && ns->is_string() && !ns->as_string().empty()) {
    program = "/usr/bin/nsenter";
    argv_out = {"nsenter", "--mount=" + std::string(ns->as_string()), "--", "/usr/bin/" + tool};
  } else {
    argv_out = {tool};
  }
  argv_out.insert(argv_out.end(), {"-s", std::string(conf->as_string())});
  argv_out.insert(argv_out.end(), passed.begin(), passed.end());
  std::vector<char*> out;
  for (auto& a : argv_out) out.push_back(a.data());
  out.push_back(nullptr);
  ::execv(program.c_str(), out.data());
  std::perror("exec");
  return 1;
}
