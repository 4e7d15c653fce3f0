#include "sim/grpcstream/grpcstream.h"

#include <fmt/format.h>

namespace tavsim::grpcstream {

pellix::Result<Server> Start(std::initializer_list<grpc::Service*> services, std::uint16_t port) {
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), grpc::InsecureServerCredentials(), &selected);
  for (auto* s : services) builder.RegisterService(s);
  Server out{builder.BuildAndStart(), 0};
  if (!out.server || selected == 0) return pellix::Failf("grpc cannot listen on 127.0.0.1:{}", port);
  out.port = static_cast<std::uint16_t>(selected);
  return out;
}

}  // namespace tavsim::grpcstream
