/*
 * Copies the stored NFS settings into the answer record the route sends, level by level: settings,
 * clients, then each client's drives.
 */
#include "internal/api/services/answers.h"

namespace tavix::api::services {

NFSSettingsAnswer NFSSettingsAnswerOf(const model::NFSSettings& s) {
  NFSSettingsAnswer a{.maxProtocolVersion = s.max_protocol_version, .domainName = s.domain_name, .security = "AUTH_SYS", .connections = {}};
  // Without a connection list the answer's connections keep their initial empty state; a list with
  // no clients still assigns an empty vector, so the two cases stay apart.
  if (s.connections) {
    std::vector<NFSClientAnswer> clients;
    for (const auto& c : *s.connections) {
      NFSClientAnswer client{.client = c.client, .async = c.async, .errorCodes = c.error_codes, .sharedDrives = {}};
      for (const auto& d : c.shared_drives) {
        // A false no_root_squash becomes nullopt, so the flag is either true or absent.
        client.sharedDrives.push_back({.id = tvorm::ToString(d.id),
                                       .name = d.name,
                                       .status = d.status,
                                       .encryptionStatus = d.encryption_status,
                                       .permission = d.permission,
                                       .noRootSquash = d.no_root_squash ? std::optional<bool>(true) : std::nullopt,
                                       .errorCodes = d.error_codes});
      }
      clients.push_back(std::move(client));
    }
    a.connections.value = std::move(clients);
  }
  return a;
}

}  // namespace tavix::api::services
