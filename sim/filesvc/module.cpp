/*
 * Serves the three streams of FileServiceAPI on a loopback gRPC port and feeds them from control
 * commands. A command builds its complete message from JSON first, then takes the module's mutex,
 * looks up the running Service and sets the message on the stream's Latest, from which the RPC
 * handlers write to their clients. Setting the sessions also sets the statistics counted from
 * them. The mutex guards both the service pointer and the port, and the Service may be used only
 * while it is held, except by Stop, which takes ownership first.
 */
#include "sim/filesvc/module.h"

#include <string>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "sim/grpcstream/grpcstream.h"
#include "tavix/firmware/file_service/v1/api.grpc.pb.h"

namespace tavsim::filesvc {

namespace json = boost::json;
namespace fs1 = tavix::firmware::file_service::v1;
using grpcstream::Fault;
using grpcstream::Latest;

namespace {

// Lenient on purpose of the callers' defaults: a missing key and a value that is no string both
// give "". So {"user": 5} sends an empty user, and a numeric protocol counts as SMB.
std::string Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// "SMB" (the default), "NFS" or "UNSPECIFIED".
pellix::Result<fs1::Protocol> ProtocolOf(const json::object& o) {
  // The names are matched exactly, so "smb" in lower case is an error and not the default.
  const std::string p = Text(o, "protocol");
  if (p.empty() || p == "SMB") return fs1::PROTOCOL_SMB;
  if (p == "NFS") return fs1::PROTOCOL_NFS;
  if (p == "UNSPECIFIED") return fs1::PROTOCOL_UNSPECIFIED;
  return pellix::Failf("unknown protocol {:?} (SMB, NFS, UNSPECIFIED)", p);
}

// A missing operation is sent as unspecified rather than refused; any other unknown word is an
// error.
pellix::Result<fs1::VFSOperation> OperationOf(const json::object& o) {
  const std::string op = Text(o, "operation");
  if (op.empty() || op == "unspecified") return fs1::VFS_OPERATION_UNSPECIFIED;
  if (op == "connect") return fs1::VFS_OPERATION_CONNECT;
  if (op == "disconnect") return fs1::VFS_OPERATION_DISCONNECT;
  if (op == "unlink") return fs1::VFS_OPERATION_UNLINK;
  return pellix::Failf("unknown operation {:?} (connect, disconnect, unlink)", op);
}

// Returns a pointer into req, not a copy, so it is valid only as long as the request is. An empty
// list is accepted.
pellix::Result<const json::array*> ListOf(const json::object& req, std::string_view key) {
  const json::value* v = req.if_contains(key);
  if (v == nullptr || !v->is_array()) return pellix::Failf("{} must be a list", key);
  return &v->as_array();
}

}  // namespace

// Joins the generated RPC methods to one Latest per stream. The streams are public because the
// commands set their messages directly.
class Service final : public fs1::FileServiceAPI::Service {
 public:
  // A gRPC call ends when its handler returns, so the client's stream lasts as long as Stream runs
  // and ends with the status it returns. The other two handlers work the same way.
  grpc::Status FileServiceInfo(grpc::ServerContext* ctx, const fs1::FileServiceInfoRequest*,
                               grpc::ServerWriter<fs1::FileServiceInfoResponse>* writer) override {
    return info.Stream(ctx, writer);
  }
  grpc::Status FileServiceEvent(grpc::ServerContext* ctx, const fs1::FileServiceEventRequest*,
                                grpc::ServerWriter<fs1::FileServiceEventResponse>* writer) override {
    return events.Stream(ctx, writer);
  }
  grpc::Status FileServiceSession(grpc::ServerContext* ctx, const fs1::FileServiceSessionRequest*,
                                  grpc::ServerWriter<fs1::FileServiceSessionResponse>* writer) override {
    return sessions.Stream(ctx, writer);
  }

  // Returns the port in use, which is how the caller learns the port chosen when it asked for 0.
  // If starting fails, server_ stays empty and Stop can still be called.
  pellix::Result<std::uint16_t> Start(std::uint16_t port) {
    PX_ASSIGN_OR_RETURN(auto started, grpcstream::Start(*this, port));
    server_ = std::move(started.server);
    return started.port;
  }
  // The streams are stopped first so that their handlers can return. Shutdown waits for running
  // calls and cancels those left after two seconds, so handlers still streaming would use up that
  // whole time.
  void Stop() {
    info.Stop();
    events.Stop();
    sessions.Stop();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_.reset();
  }

  // The names are those of the RPC methods and match the keys reported by Open and Calls. The
  // comma expressions arm the stream and then return Ok.
  pellix::Status Arm(std::string_view stream, Fault fault) {
    if (stream == "FileServiceEvent") return events.Arm(std::move(fault)), pellix::Ok();
    if (stream == "FileServiceSession") return sessions.Arm(std::move(fault)), pellix::Ok();
    if (stream == "FileServiceInfo") return info.Arm(std::move(fault)), pellix::Ok();
    return pellix::Failf("no stream {:?} (FileServiceEvent, FileServiceSession, FileServiceInfo)", stream);
  }

  json::object Open() const {
    return {{"FileServiceEvent", events.Open()}, {"FileServiceSession", sessions.Open()}, {"FileServiceInfo", info.Open()}};
  }
  json::object Calls() const {
    return {{"FileServiceEvent", events.Calls()}, {"FileServiceSession", sessions.Calls()}, {"FileServiceInfo", info.Calls()}};
  }

  Latest<fs1::FileServiceInfoResponse> info;
  Latest<fs1::FileServiceEventResponse> events;
  Latest<fs1::FileServiceSessionResponse> sessions;

 private:
  // Declared after the streams and so destroyed before them, since the server's handlers use them.
  std::unique_ptr<grpc::Server> server_;
};

Module::Module(tavsim::core::Host& host) : host_(host) {}

// Defined here, where Service is a complete type: the header only declares it, and destroying the
// unique_ptr needs its definition.
Module::~Module() { Stop(); }

void Module::AddOptions(CLI::App& app) {
  app.add_option("--filesvc-port", port_, "file-service daemon gRPC port on 127.0.0.1 (0: a free one)");
}

void Module::RegisterCommands(tavsim::core::Commands& commands) {
  // Call it with mu_ held, and use the pointer only while it still is: Stop takes the service out
  // under the same mutex and destroys it afterwards.
  auto running = [this]() -> pellix::Result<Service*> {
    if (!service_) return pellix::Failf("the file service is not running");
    return service_.get();
  };
  commands.Add("filesvc.info", "the file service's address, its open streams (streams) and calls made (calls)",
               [this, running](const json::object&) -> pellix::Result<json::object> {
                 std::lock_guard lock(mu_);
                 PX_ASSIGN_OR_RETURN(Service * s, running());
                 return json::object{{"address", fmt::format("127.0.0.1:{}", port_)},
                                     {"streams", s->Open()},
                                     {"calls", s->Calls()}};
               });
  commands.Add("filesvc.event",
               "{events: [{user, hostname, ip, operation: connect|disconnect|unlink, succeeded, path, unix?, protocol?: "
               "SMB|NFS}]}: one message of events to every open event stream",
               [this, running](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(const json::array* list, ListOf(req, "events"));
                 // Filled without the lock and local to the handler, so an invalid entry anywhere
                 // in the list discards the whole message and nothing is sent.
                 fs1::FileServiceEventResponse msg;
                 for (const auto& v : *list) {
                   if (!v.is_object()) return pellix::Failf("an event must be an object");
                   const auto& e = v.as_object();
                   auto* pe = msg.add_protocol_events();
                   PX_ASSIGN_OR_RETURN(auto protocol, ProtocolOf(e));
                   pe->set_protocol(protocol);
                   // The samba part is filled for NFS events too; the protocol field alone tells
                   // them apart.
                   auto* s = pe->mutable_samba();
                   s->set_user(Text(e, "user"));
                   s->set_hostname(Text(e, "hostname"));
                   s->set_ip(Text(e, "ip"));
                   PX_ASSIGN_OR_RETURN(auto op, OperationOf(e));
                   s->set_operation(op);
                   PX_ASSIGN_OR_RETURN(bool ok, tavsim::core::GetBool(e, "succeeded", true));
                   s->set_succeeded(ok);
                   s->set_path(Text(e, "path"));
                   PX_ASSIGN_OR_RETURN(std::int64_t seconds, tavsim::core::GetInt(e, "unix", 0));
                   // A missing or zero time leaves the timestamp unset, so the epoch itself can't
                   // be sent as a time.
                   if (seconds != 0) s->mutable_timestamp()->set_seconds(seconds);
                 }
                 std::lock_guard lock(mu_);
                 PX_ASSIGN_OR_RETURN(Service * s, running());
                 s->events.Set(std::move(msg));
                 return json::object{};
               });
  commands.Add("filesvc.sessions",
               "{sessions: [{user, group, machine, protocolVersion, encryption, signing, protocol?: SMB|NFS}]}: the open "
               "sessions, replacing the snapshot",
               [this, running](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(const json::array* list, ListOf(req, "sessions"));
                 fs1::FileServiceSessionResponse msg;
                 fs1::FileServiceInfoResponse info;
                 // Whatever isn't NFS is counted as SMB, also sessions marked UNSPECIFIED: a list
                 // of SMB, NFS and UNSPECIFIED gives smb 2 and nfs 1.
                 std::uint32_t smb = 0, nfs = 0;
                 for (const auto& v : *list) {
                   if (!v.is_object()) return pellix::Failf("a session must be an object");
                   const auto& o = v.as_object();
                   auto* ps = msg.add_protocol_sessions();
                   PX_ASSIGN_OR_RETURN(auto protocol, ProtocolOf(o));
                   ps->set_protocol(protocol);
                   (protocol == fs1::PROTOCOL_NFS ? nfs : smb)++;
                   auto* s = ps->mutable_samba();
                   s->set_user(Text(o, "user"));
                   s->set_group(Text(o, "group"));
                   s->set_machine(Text(o, "machine"));
                   s->set_protocol_version(Text(o, "protocolVersion"));
                   s->set_encryption(Text(o, "encryption"));
                   s->set_signing(Text(o, "signing"));
                 }
                 // Both protocols are reported even when their count is 0, so an empty list sends
                 // two zero counts rather than no statistics.
                 auto* st = info.add_protocol_stats();
                 st->set_protocol(fs1::PROTOCOL_SMB);
                 st->set_active_session_count(smb);
                 st = info.add_protocol_stats();
                 st->set_protocol(fs1::PROTOCOL_NFS);
                 st->set_active_session_count(nfs);
                 std::lock_guard lock(mu_);
                 PX_ASSIGN_OR_RETURN(Service * s, running());
                 // Both messages are set under one hold of the lock, so two commands can't leave
                 // the sessions of one beside the counts of the other. They are still separate
                 // streams, and a client may see either first.
                 s->sessions.Set(std::move(msg));
                 s->info.Set(std::move(info));
                 return json::object{};
               });
  commands.Add("filesvc.fault",
               "{stream: FileServiceEvent|FileServiceSession|FileServiceInfo, action: end|error|unimplemented|stall|none, "
               "code?, times?}: the next streams of that call fail so",
               [this, running](const json::object& req) -> pellix::Result<json::object> {
                 PX_ASSIGN_OR_RETURN(std::string stream, tavsim::core::GetString(req, "stream"));
                 PX_ASSIGN_OR_RETURN(Fault fault, grpcstream::FaultOf(req));
                 std::lock_guard lock(mu_);
                 PX_ASSIGN_OR_RETURN(Service * s, running());
                 // The stream name is checked only here, so while the service is down an unknown
                 // name gets the "not running" error instead.
                 PX_TRY(s->Arm(stream, std::move(fault)));
                 return json::object{};
               });
}

// A second call while the service runs changes nothing and succeeds. The lock is held throughout,
// so commands wait until the start has succeeded or failed.
pellix::Status Module::Start() {
  std::lock_guard lock(mu_);
  if (service_) return pellix::Ok();
  auto service = std::make_unique<Service>();
  // port_ is both the port asked for and the port obtained. If 0 led to 40123, a Start after Stop
  // asks for 40123 again, so the address stays the same for clients.
  PX_ASSIGN_OR_RETURN(port_, service->Start(port_));
  service_ = std::move(service);
  host_.log()->Info("file service on 127.0.0.1:{}", port_);
  return pellix::Ok();
}

// The shutdown can take up to its two-second deadline, so it runs outside the lock; commands
// arriving meanwhile find no service and answer at once. The Service is destroyed when this
// function returns.
void Module::Stop() {
  std::unique_ptr<Service> service;
  {
    std::lock_guard lock(mu_);
    service = std::move(service_);
  }
  if (service) service->Stop();
}

}  // namespace tavsim::filesvc
