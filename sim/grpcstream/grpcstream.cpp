/*
 * Starts a gRPC server on the loopback address for the given services, and turns the fields of a
 * control command into a Fault, reporting a failed bind or a bad field as an error result.
 */
#include "sim/grpcstream/grpcstream.h"

#include "sim/core/commands.h"

#include <fmt/format.h>

namespace tavsim::grpcstream {

pellix::Result<Server> Start(std::initializer_list<grpc::Service*> services, std::uint16_t port) {
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), grpc::InsecureServerCredentials(), &selected);
  for (auto* s : services) builder.RegisterService(s);
  Server out{builder.BuildAndStart(), 0};
  // BuildAndStart fills in selected, so it can be read only from here on; with port 0 it holds the
  // free port that was picked.
  if (!out.server || selected == 0) return pellix::Failf("grpc cannot listen on 127.0.0.1:{}", port);
  out.port = static_cast<std::uint16_t>(selected);
  return out;
}

pellix::Result<Fault> FaultOf(const boost::json::object& request) {
  PX_ASSIGN_OR_RETURN(std::string action, tavsim::core::GetString(request, "action"));
  if (action != "end" && action != "error" && action != "unimplemented" && action != "stall" && action != "none") {
    return pellix::Failf("unknown action {:?}", action);
  }
  PX_ASSIGN_OR_RETURN(std::int64_t code, tavsim::core::GetInt(request, "code", 2));
  // A count of 0 gives a fault that ends no stream.
  PX_ASSIGN_OR_RETURN(std::int64_t times, tavsim::core::GetInt(request, "times", 1));
  if (code <= 0 || code > 16) return pellix::Failf("code {} is not a gRPC error code", code);
  return Fault{action, static_cast<int>(code), static_cast<int>(times)};
}

}  // namespace tavsim::grpcstream
