// Discovery datagrams from the local network: any bytes either read as a message or are
// refused; every reader and the rendering run on what was read without a fault, and a
// message that was read packs to a datagram that reads back with the same entries. The
// same bytes as an "ip:port" text either read as an address whose text reads back the
// same or are refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "brevane/pkg/discovery/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace d = brevane::discovery;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto addr = d::ParseAddr(text)) {
    auto back = d::ParseAddr(addr->String());
    if (!back || back->ip != addr->ip || back->port != addr->port) __builtin_trap();
  }
  auto m = d::ParseMessage(std::string(reinterpret_cast<const char*>(data), size), d::Addr{});
  if (!m) return 0;
  (void)m->Mac();
  (void)m->IPv4();
  (void)m->Adopted();
  (void)m->DefaultCredentials();
  (void)m->ControllerID();
  (void)m->SystemID();
  (void)m->Revision();
  (void)m->Port();
  (void)m->String();
  const std::string packed = m->Pack();
  auto again = d::ParseMessage(packed, d::Addr{});
  if (!again) __builtin_trap();
  if (again->Data() != m->Data()) __builtin_trap();
  if (again->Version() != m->Version() || again->Cmd() != m->Cmd()) __builtin_trap();
  return 0;
}
