#include "sim/smbaudit/module.h"

#include <chrono>
#include <fstream>

#include <boost/json.hpp>

#include "sim/smbaudit/relay.h"

namespace tavsim::smbaudit {

namespace json = boost::json;

void Module::AddOptions(CLI::App& app) {
  app.add_option("--smbaudit-socket", socket_, "the daemon's SMB audit socket");
}

namespace {

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t IntOr(const json::object& o, std::string_view key, std::int64_t fallback) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_int64() ? v->get_int64() : fallback;
}

}  // namespace

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  auto socket_of = [this](const json::object& req) -> pellix::Result<std::string> {
    std::lock_guard lock(mu_);
    const json::value* v = req.if_contains("socket");
    if (v != nullptr && v->is_string()) return std::string(v->as_string());
    if (socket_.empty()) return pellix::Failf("no audit socket: give socket or start with --smbaudit-socket");
    return socket_;
  };
  commands.Add("smbaudit.send",
               "{socket?, lines?: [text], records?: [{kind, msg, pid?, ts?}]}: writes the lines as they are, then the "
               "records as envelopes (pid 1 and the current time by default), on one connection",
               [socket_of](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string socket, socket_of(req));
                 std::vector<std::string> lines;
                 if (const json::value* v = req.if_contains("lines")) {
                   if (!v->is_array()) return pellix::Failf("lines must be a list of texts");
                   for (const auto& l : v->as_array()) {
                     if (!l.is_string()) return pellix::Failf("lines must be a list of texts");
                     lines.emplace_back(l.as_string());
                   }
                 }
                 if (const json::value* v = req.if_contains("records")) {
                   if (!v->is_array()) return pellix::Failf("records must be a list of objects");
                   for (const auto& r : v->as_array()) {
                     if (!r.is_object()) return pellix::Failf("records must be a list of objects");
                     const auto& o = r.as_object();
                     PX_ASSIGN_OR_RETURN(std::string kind, tavsim::core::GetString(o, "kind"));
                     PX_ASSIGN_OR_RETURN(std::string msg, tavsim::core::GetString(o, "msg"));
                     lines.push_back(Envelope(IntOr(o, "ts", Now()), kind, IntOr(o, "pid", 1), msg));
                   }
                 }
                 if (lines.empty()) return pellix::Failf("nothing to send: give lines or records");
                 PX_TRY(Send(socket, lines));
                 return json::object{{"sent", lines.size()}};
               });
  commands.Add("smbaudit.relay",
               "{socket?, file, offset?, pid?, format?: log|syslog}: the audit lines of smbd's debug log (or of a "
               "syslog file) from byte offset on, as envelopes; answers the lines sent and the offset reached",
               [socket_of](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string socket, socket_of(req));
                 PX_ASSIGN_OR_RETURN(std::string file, tavsim::core::GetString(req, "file"));
                 std::ifstream in(file, std::ios::binary);
                 if (!in) return pellix::Failf("open {}: cannot read", file);
                 in.seekg(IntOr(req, "offset", 0));
                 std::vector<std::string> lines;
                 std::string line;
                 std::int64_t offset = IntOr(req, "offset", 0);
                 const json::value* format = req.if_contains("format");
                 const bool syslog = format != nullptr && format->is_string() && format->as_string() == "syslog";
                 LogRelay relay(IntOr(req, "pid", 1));
                 while (std::getline(in, line)) {
                   if (in.eof()) break;  // a line still being written waits for the next call
                   offset += static_cast<std::int64_t>(line.size()) + 1;
                   auto env = syslog ? RelayLine(line, IntOr(req, "pid", 1), Now()) : relay.Feed(line, Now());
                   if (env) lines.push_back(std::move(*env));
                 }
                 if (!lines.empty()) PX_TRY(Send(socket, lines));
                 return json::object{{"sent", lines.size()}, {"offset", offset}};
               });
}

}  // namespace tavsim::smbaudit
