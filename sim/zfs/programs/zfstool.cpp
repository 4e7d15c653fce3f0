// tavstgcore, zfs and zpool as the simulator plays them: one program under three names. It
// hands its name and arguments to the simulator's zfs module through the control socket
// beside its folder (<folder>/../control.sock) and prints the standard output and error it
// is given, then exits with the status it is given. Its folder is that of the path it was
// started by (the link in the tools folder), which callers may not pass as argv[0].
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <boost/json.hpp>

namespace json = boost::json;

namespace {

bool Call(const std::string& socket_path, const json::object& req, json::object& reply) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return false;
  }
  std::string line = json::serialize(req) + "\n";
  for (std::size_t off = 0; off < line.size();) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[65536];
  while (in.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  boost::system::error_code ec;
  auto v = json::parse(in.substr(0, in.find('\n')), ec);
  if (ec || !v.is_object()) return false;
  reply = v.as_object();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  std::string self = execfn != nullptr ? execfn : argv[0];
  const auto slash = self.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : self.substr(0, slash);
  const std::string tool = self.substr(slash + 1);
  json::array args;
  for (int i = 1; i < argc; ++i) args.push_back(json::value(argv[i]));
  json::object reply;
  if (!Call(folder + "/../control.sock", {{"cmd", "zfs.run"}, {"tool", tool}, {"argv", args}}, reply)) {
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
