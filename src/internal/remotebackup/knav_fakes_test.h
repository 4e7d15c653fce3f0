// A stand-in of the peer-console channel for the tests of what uses it: it hands out
// one credential, or refuses as the peer would.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/remotebackup/knav_comm.h"

namespace tavix::remotebackup::testing {

class FakeComm final : public KNAVCommManager {
 public:
  pellix::Result<DriveMagicSMBCredential> GetSMBCredential(const pellix::Context&, std::string_view, std::string_view sso) override {
    ++asked;
    last_sso = std::string(sso);
    if (refusal) return pellix::Fail(NewSMBCredentialError(refusal->first, refusal->second));
    return cred;
  }
  pellix::Result<DriveMagicSMBCredential> GetShadowUserSMBCredential(const pellix::Context& ctx, std::string_view device,
                                                                     std::string_view sso) override {
    return GetSMBCredential(ctx, device, sso);
  }
  pellix::Result<std::map<std::string, RemoteDriveState>> GetRemoteDriveStates(const pellix::Context&, std::string_view,
                                                                               std::string_view, const std::vector<std::string>&,
                                                                               const std::vector<std::string>&) override {
    return std::map<std::string, RemoteDriveState>{};
  }
  void InitDriveMagicUsers() override {}
  void RegisterDM(clouddm::Registrator&) override {}

  DriveMagicSMBCredential cred;
  std::optional<std::pair<std::string, std::string>> refusal;  // message, code
  int asked = 0;
  std::string last_sso;
};

}  // namespace tavix::remotebackup::testing
