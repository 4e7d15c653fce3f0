// The storage answers the models render (not the handlers' records): each fits the record
// the document gives its row, as our validator reads it and as the standard one (Ajv) does.

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/api/openapi/fit_testing.h"
#include "internal/api/openapi/openapi.h"
#include "internal/model/shared_drive.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::openapi {
namespace {

namespace json = boost::json;
using namespace fit_testing;

TEST(OpenAPIRendered, PersonalDrivesFitTheirRecords) {
  model::PersonalDrive full;
  full.storage_profile.id = *tvorm::ParseUuid("3b2a1f0e-9d8c-4b7a-8f6e-5d4c3b2a1f0e");
  full.storage_profile.name = "una";
  full.storage_profile.quota = 5;
  full.storage_profile.storage_pool_id = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  full.storage_profile.enable = true;
  full.user.id = *tvorm::ParseUuid("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
  full.user.status = "active";
  full.user.first_name = "Una";
  full.user.last_name = "Ulm";
  full.usage = 4096;
  full.encryption_status = "encrypted";
  full.encryption_migrating = true;
  model::PersonalDrive bare;  // a profile without its user
  std::vector<Rendered> cases;
  json::array listed;
  for (const auto* d : {&full, &bare}) {
    auto detail = d->ToDetailMap();
    ASSERT_TRUE(detail) << detail.error().message();
    const std::string which = d == &full ? "a user's encrypted drive" : "a drive without its user";
    cases.push_back({which + " read", "GET", "/api/v1/systems/storage/personal/{storageProfileId}", 200, Single(*detail)});
    json::object in_list = *detail;
    if (d == &full) in_list["transferTo"] = "26e6e0b2-53fc-4b59-a5a3-01f644778383";  // being handed over
    listed.push_back(std::move(in_list));
  }
  cases.push_back({"the list", "GET", "/api/v1/systems/storage/personal", 200, Collection(listed)});
  cases.push_back({"an empty list", "GET", "/api/v1/systems/storage/personal", 200, Collection({})});
  ExpectRenderedFit(CheckedInDoc(), cases);
}

// The managers' list of shared drives under the storage rows: the model's detail of each.
TEST(OpenAPIRendered, StorageSharedDrivesFitTheirRecord) {
  model::SharedDrive full;
  full.id = *tvorm::ParseUuid("9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a");
  full.name = "Team";
  full.storage_pool_id = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  full.status = std::string(model::kSharedDriveDeactivated);
  full.quota = -1;
  full.usage = 4096;
  full.encryption_status = "encrypted";
  full.nfs_isolated = true;
  model::SharedDrive bare;  // nothing read beyond its row
  bare.encryption_status = "unencrypted";
  json::array listed;
  for (const auto* d : {&full, &bare}) {
    auto detail = d->ToDetail();
    ASSERT_TRUE(detail) << detail.error().message();
    listed.push_back(*detail);
  }
  ExpectRenderedFit(CheckedInDoc(), {{"the list", "GET", "/api/v1/systems/storage/shared", 200, Collection(listed)},
             {"an empty list", "GET", "/api/v1/systems/storage/shared", 200, Collection({})}});
}

}  // namespace
}  // namespace tavix::api::openapi
