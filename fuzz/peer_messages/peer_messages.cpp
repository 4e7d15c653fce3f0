// Messages from other consoles: any body handed to the direct-message dispatcher is
// answered with the handler's answer or a 400 with an error, never a crash; any answer of
// a peer to the drive ACL-state, credential or drive-state request gives its record or a
// clear error.
//
// Input: the first byte picks the form (even: an incoming message; odd: a peer's answer,
// bits 1-2 choosing the request: ACL state, credential, shadow credential, drive state);
// the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/clouddm/clouddm.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/knav/knav.h"

namespace {

using tavix::clouddm::Answer;
using tavix::clouddm::CloudDMEventPayload;

std::shared_ptr<tavix::clouddm::Manager> Dispatcher() {
  static auto dm = [] {
    auto m = tavix::clouddm::NewManager(nullptr);
    m->RegisterHandler("ping", [](const pellix::Context&, const CloudDMEventPayload& msg) -> Answer {
      // A handler sees a type that is the registered one.
      if (msg.type != "ping") __builtin_trap();
      return {200, "pong", std::nullopt};
    });
    return m;
  }();
  return dm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    auto [status, answer, err] = Dispatcher()->OnCloudDM(pellix::Context::Background(), body);
    if (status == 200) {
      if (answer != "pong" || err) __builtin_trap();
    } else {
      if (status != 400 || !err || err->message().empty() || !answer.empty()) __builtin_trap();
    }
    return 0;
  }
  namespace knav = tavix::remotebackup::knav;
  switch ((data[0] >> 1) & 3) {
    case 0: {
      auto states = knav::ParseDriveACLStateResponse(body);
      if (!states) {
        const std::string msg = states.error().message();
        if (msg.empty()) __builtin_trap();
        if (!msg.starts_with("decode drive acl state response: ") && !msg.starts_with("remote drive acl state error: ")) {
          __builtin_trap();
        }
      }
      break;
    }
    case 1:
    case 2: {
      auto cred = knav::ParseSMBCredentialResponse(body, ((data[0] >> 1) & 3) == 2);
      if (!cred) {
        // A refusal or an undecodable answer carries a code callers tell apart; an empty
        // one is the internal error.
        const auto* e = pellix::DetailOf<tavix::remotebackup::SMBCredentialError>(cred.error());
        if (e == nullptr && !pellix::Is(cred.error(), tavix::remotebackup::kErrInternal)) __builtin_trap();
        if (e != nullptr && e->code != "E_INTERNAL" && e->code != "E_FORBIDDEN" && e->code != "E_SMB_DISABLED") __builtin_trap();
      }
      break;
    }
    default: {
      auto states = knav::ParseDriveStateResponse(body);
      if (!states) {
        const std::string msg = states.error().message();
        if (!msg.starts_with("decode drive state response: ") && !msg.starts_with("remote drive state error: ")) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
