// The storage answers the models render (not the handlers' records): each fits the record
// the document gives its row, as our validator reads it and as the standard one (Ajv) does.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/api/openapi/openapi.h"
#include "internal/model/shared_drive.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::openapi {
namespace {

namespace json = boost::json;

struct Rendered {
  std::string name, method, operation;
  int status;
  std::string body;
};

std::string Enveloped(const json::value& data) {
  return json::serialize(json::object{{"type", "single"}, {"data", data}, {"err", nullptr}});
}

std::string Collection(const json::array& items) {
  return json::serialize(json::object{{"type", "collection"}, {"data", items}, {"total", items.size()}, {"err", nullptr}});
}

// The checked-in document (OpenAPIDocument.CheckedInDocumentIsCurrent holds it to the code).
const json::object& CheckedIn() {
  static const json::object doc = [] {
    std::ifstream in(std::filesystem::path(TAVIX_SOURCE_DIR) / "docs" / "openapi.json");
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str()).as_object();
  }();
  return doc;
}

void ExpectFit(const std::vector<Rendered>& cases) {
  json::array answers;
  for (const auto& c : cases) {
    std::string m = c.method;
    for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto& schema = CheckedIn()
                             .at("paths")
                             .at(c.operation)
                             .at(m)
                             .at("responses")
                             .at(std::to_string(c.status))
                             .at("content")
                             .at("application/json")
                             .at("schema");
    auto fits = Validate(schema, json::parse(c.body), CheckedIn());
    EXPECT_TRUE(fits) << c.name << ": " << (fits ? "" : fits.error().message()) << "\n" << c.body;
    answers.push_back(json::object{{"name", c.name}, {"method", c.method}, {"operation", c.operation}, {"status", c.status},
                                   {"contentType", "application/json"}, {"body", c.body}});
  }
  // Ajv comes with docs/examples' npm packages; without them our validator's word stands.
  const auto modules = std::filesystem::path(TAVIX_SOURCE_DIR) / "docs" / "examples" / "node_modules" / "ajv";
  if (!std::filesystem::exists(modules) || std::system("command -v node >/dev/null 2>&1") != 0) return;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("openapi-rendered-storage-{}", ::getpid());
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "answers.json") << json::serialize(answers); }
  const std::string cmd = fmt::format("node {}/scripts/openapi-answers.mjs {} 2>&1", TAVIX_SOURCE_DIR, (dir / "answers.json").string());
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int st = ::pclose(f);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
}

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
    cases.push_back({which + " read", "GET", "/api/v1/systems/storage/personal/{storageProfileId}", 200, Enveloped(*detail)});
    json::object in_list = *detail;
    if (d == &full) in_list["transferTo"] = "26e6e0b2-53fc-4b59-a5a3-01f644778383";  // being handed over
    listed.push_back(std::move(in_list));
  }
  cases.push_back({"the list", "GET", "/api/v1/systems/storage/personal", 200, Collection(listed)});
  cases.push_back({"an empty list", "GET", "/api/v1/systems/storage/personal", 200, Collection({})});
  ExpectFit(cases);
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
  ExpectFit({{"the list", "GET", "/api/v1/systems/storage/shared", 200, Collection(listed)},
             {"an empty list", "GET", "/api/v1/systems/storage/shared", 200, Collection({})}});
}

}  // namespace
}  // namespace tavix::api::openapi
