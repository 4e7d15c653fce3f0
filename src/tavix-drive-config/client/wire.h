// Between the client's plain records and the generated protocol messages; used by the
// client's own source files and tests only.
#pragma once

#include <optional>

#include "tavix-drive-config/client/client.h"
#include "tavix/drive/tvdc/v1/tvdc.pb.h"

namespace tavix::drive_config::client {

// The reply (when one came) and the outcome of one request.
struct Client::Exchange {
  // Can be present although the request failed: a refusal by the service has a reply with its
  // status code. WormSeal relies on this to tell refusals apart.
  std::optional<v1::Reply> reply;
  // Check this before dereferencing reply, which is empty when no answer came.
  pellix::Status status;
};

// Sets the operation only. The caller must still fill the payload that belongs to it through the
// matching mutable_ accessor, as nothing here ties the two together.
inline v1::Request NewRequest(v1::Op op) {
  v1::Request r;
  r.set_op(op);
  return r;
}

// A new record type needs both declarations here. FromWire can be overloaded because its parameter
// types differ; the return type plays no part in the choice.
void ToWire(const QuotaInfo& in, v1::QuotaInfo* out);
QuotaInfo FromWire(const v1::QuotaInfo& in);
void ToWire(const Prop& in, v1::Prop* out);
Prop FromWire(const v1::Prop& in);
void ToWire(const SnapshotCoverage& in, v1::SnapshotCoverage* out);
SnapshotCoverage FromWire(const v1::SnapshotCoverage& in);
void ToWire(const DriveEcryptfsFileSystem& in, v1::DriveEcryptfsFileSystem* out);
DriveEcryptfsFileSystem FromWire(const v1::DriveEcryptfsFileSystem& in);
void ToWire(const SambaADEnableResult& in, v1::SambaADEnableResult* out);
SambaADEnableResult FromWire(const v1::SambaADEnableResult& in);
void ToWire(const SambaADTestResult& in, v1::SambaADTestResult* out);
SambaADTestResult FromWire(const v1::SambaADTestResult& in);
void ToWire(const SambaADUsernameMapEntry& in, v1::SambaADUsernameMapEntry* out);
SambaADUsernameMapEntry FromWire(const v1::SambaADUsernameMapEntry& in);
void ToWire(const SambaShadowShare& in, v1::SambaShadowShare* out);
SambaShadowShare FromWire(const v1::SambaShadowShare& in);
void ToWire(const SambaUserShare& in, v1::SambaUserShare* out);
SambaUserShare FromWire(const v1::SambaUserShare& in);
void ToWire(const SambaUserPermission& in, v1::SambaUserPermission* out);
SambaUserPermission FromWire(const v1::SambaUserPermission& in);
void ToWire(const NFSExportClient& in, v1::NFSExportClient* out);
NFSExportClient FromWire(const v1::NFSExportClient& in);
void ToWire(const NFSExportConfig& in, v1::NFSExportConfig* out);
NFSExportConfig FromWire(const v1::NFSExportConfig& in);
void ToWire(const NFSExportConfigRef& in, v1::NFSExportConfigRef* out);
NFSExportConfigRef FromWire(const v1::NFSExportConfigRef& in);
void ToWire(const NFSExportfsResult& in, v1::NFSExportfsResult* out);
NFSExportfsResult FromWire(const v1::NFSExportfsResult& in);
void ToWire(const NFSRawActiveConnection& in, v1::NFSRawActiveConnection* out);
NFSRawActiveConnection FromWire(const v1::NFSRawActiveConnection& in);
void ToWire(const WormSnapshotHoldInfo& in, v1::WormSnapshotHoldInfo* out);
WormSnapshotHoldInfo FromWire(const v1::WormSnapshotHoldInfo& in);

// A repeated protocol field as plain records.
template <typename Plain, typename List>
std::vector<Plain> FromWireList(const List& list) {
  // Plain appears only in the return type, so callers must name it, as in
  // FromWireList<WormSnapshotHoldInfo>(holds); List is deduced.
  std::vector<Plain> out;
  // A repeated field reports its size as an int, hence the cast. An empty list reserves nothing
  // and gives an empty vector.
  out.reserve(static_cast<std::size_t>(list.size()));
  // Order and duplicates are kept. The item type selects the overload, whose result must convert
  // to Plain.
  for (const auto& item : list) out.push_back(FromWire(item));
  return out;
}

}  // namespace tavix::drive_config::client
