// Responses of a hostile SMB server: any frame splits or fails with an error, and every
// reader of a message (negotiate, session setup, create, query info) and the NTLM
// challenge reader refuse what does not fit, without a read past the buffer.
#include <cstddef>
#include <cstdint>

#include "internal/acl/nativesmb/ntlm.h"
#include "internal/acl/nativesmb/wire.h"

namespace wire = tavix::acl::nativesmb::wire;
namespace ntlm = tavix::acl::nativesmb::ntlm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wire::ByteView in(data, size);
  (void)ntlm::ParseChallenge(in);
  auto split = wire::SplitFrame(in);
  if (!split) return 0;
  for (const auto& m : *split) {
    (void)wire::ParseNegotiate(m);
    if (auto ss = wire::ParseSessionSetup(m)) (void)ntlm::ParseChallenge(ss->token);
    (void)wire::ParseCreate(m);
    (void)wire::ParseQueryInfo(m);
    (void)wire::ParseTreeConnect(m);
  }
  return 0;
}
