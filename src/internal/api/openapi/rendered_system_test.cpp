// Answers of the system routes that models render (not the handlers' records): each fits
// the record the checked-in document gives its row, as our validator reads it and as the
// standard one (Ajv) does.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brevane/application/application.h"
#include "brevane/application/status.h"
#include "brevane/pkg/storage/storage.h"
#include "brevane/pkg/tavcore/device.h"
#include "internal/api/openapi/openapi.h"

namespace tavix::api::openapi {
namespace {

namespace json = boost::json;

struct Rendered {
  std::string name, method, operation;
  int status;
  json::value body;
};

json::value Enveloped(const json::value& data) { return json::object{{"err", nullptr}, {"type", "single"}, {"data", data}}; }

const std::filesystem::path& Root() {
  static const std::filesystem::path root(TAVIX_SOURCE_DIR);
  return root;
}

const json::object& CheckedInDocument() {
  static const json::object doc = [] {
    std::ifstream in(Root() / "docs" / "openapi.json");
    std::stringstream s;
    s << in.rdbuf();
    return json::parse(s.str()).as_object();
  }();
  return doc;
}

int Run(const std::string& cmd, std::string& out) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return -1;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int st = ::pclose(f);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void ExpectFit(const std::vector<Rendered>& cases) {
  const auto& doc = CheckedInDocument();
  json::array answers;
  for (const auto& c : cases) {
    std::string m = c.method;
    for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto* schema = doc.at("paths").at(c.operation).at(m).at("responses").at(std::to_string(c.status)).as_object().if_contains("content");
    ASSERT_NE(schema, nullptr) << c.name << ": the document gives " << c.status << " no body";
    auto fits = Validate(schema->at("application/json").at("schema"), c.body, doc);
    EXPECT_TRUE(fits) << c.name << ": " << (fits ? "" : fits.error().message()) << "\n" << json::serialize(c.body);
    answers.push_back(json::object{{"name", c.name}, {"method", c.method}, {"operation", c.operation}, {"status", c.status},
                                   {"contentType", "application/json"}, {"body", json::serialize(c.body)}});
  }
  // The standard validator comes with docs/examples' npm packages (scripts/setup).
  std::string ignored;
  if (!std::filesystem::exists(Root() / "docs" / "examples" / "node_modules" / "ajv") ||
      Run("command -v node >/dev/null 2>&1", ignored) != 0) {
    return;
  }
  const auto file = std::filesystem::temp_directory_path() / fmt::format("openapi-rendered-system-{}.json", ::getpid());
  { std::ofstream(file) << json::serialize(answers); }
  std::string out;
  const int st = Run(fmt::format("node {}/scripts/openapi-answers.mjs {} 2>&1", Root().string(), file.string()), out);
  std::filesystem::remove(file);
  EXPECT_EQ(st, 0) << out;
}

TEST(OpenAPIRendered, ConsoleCoreAnswersFitTheirRecords) {
  brevane::application::Status full_status;
  full_status.version = "1.4.0";
  full_status.info = {{"startedAt", 1780309230000}, {"adoptedDevicesCount", 2}, {"ready", 1780309231000}};
  full_status.controller_status = "READY";
  full_status.restore_percentage = 40;
  brevane::application::Status bare_status;

  brevane::application::Manifest full_manifest{.name = "drive", .type = "app", .port = 7070, .ui_dir = "/srv/ui",
                                               .ui_cdn = "https://cdn.example.com", .ui_index = "index.html",
                                               .ui_version = "1.4.0", .version = "1.4.0", .swai_version = 2,
                                               .features = {"iscsi"}};
  brevane::tavcore::Device full_device{.UniqueID = "u1", .Mac = "aa:bb:cc:dd:ee:ff", .IP = "192.0.2.7", .Name = "Cam",
                                       .Status = "online", .FirmwareStatus = "upToDate",
                                       .UpdateAvailable = brevane::tavcore::Updates{"2.0", "https://example.com/notes"},
                                       .Firmware = "1.0", .StartupTime = 12, .AdoptionTime = 34, .GUID = "g",
                                       .Shortname = "cam", .Metadata = brevane::tavcore::Metadata{3, true, false},
                                       .Features = brevane::tavcore::Features{true}};

  brevane::storage::Storage full_storage;
  full_storage.Disks.push_back({.Healthy = "good", .Model = "M", .PowerOnHours = 10, .RPM = 7200, .SATA = "6.0", .Serial = "S",
                                .Size = 4000000000000, .Slot = 1, .State = "normal", .Temperature = 31, .Type = "hdd",
                                .Node = "sda", .Reason = {"smart"}});
  full_storage.Spaces.push_back({.Device = "md0", .Health = "healthy", .Action = "", .SpaceType = "raid1", .TotalBytes = 10,
                                 .UsedBytes = 5, .Estimate = 0, .Progress = 0,
                                 .Raid = brevane::storage::Raid{2, 2, {"sda", "sdb"}},
                                 .Reasons = {{.Type = "disk", .Level = "warn", .Slot = 2}}});
  brevane::storage::Storage bare_storage;
  bare_storage.Spaces.push_back({});  // a space without a RAID set

  std::vector<Rendered> cases = {
      {"a restoring application's status", "GET", "/api/tavcore/status", 200, json::value_from(full_status)},
      {"a starting application's status", "GET", "/api/tavcore/status", 200, json::value_from(bare_status)},
      {"a full manifest", "GET", "/api/tavcore/manifest", 200, json::object{{"apps", json::array{json::value_from(full_manifest)}}}},
      {"a bare manifest", "GET", "/api/tavcore/manifest", 200,
       json::object{{"apps", json::array{json::value_from(brevane::application::Manifest{})}}}},
      {"a full and a bare device", "GET", "/api/tavcore/devices", 200,
       json::object{{"devices", json::array{json::value_from(full_device), json::value_from(brevane::tavcore::Device{})}}}},
      {"no devices", "GET", "/api/tavcore/devices", 200, json::object{{"devices", json::array{}}}},
      {"a storage summary with disks and a RAID set", "GET", "/api/sys/storage", 200, Enveloped(brevane::storage::Render(full_storage))},
      {"a storage summary without a RAID set", "GET", "/api/sys/storage", 200, Enveloped(brevane::storage::Render(bare_storage))},
      {"no storage summary yet", "GET", "/api/sys/storage", 200, Enveloped("OK")},
  };
  ExpectFit(cases);
}

}  // namespace
}  // namespace tavix::api::openapi
