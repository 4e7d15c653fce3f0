// Answers of the share-link, search and remote backup rows that the models render (not
// the handlers' records): each, full and bare, fits the schema the document gives its row,
// as our validator reads it and as the standard one (Ajv) does.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/api/acl/acl.h"
#include "internal/api/openapi/openapi.h"
#include "internal/model/file_item.h"
#include "internal/model/file_sharing.h"
#include "pellix/http/responses/responses.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::openapi {
namespace {

namespace json = boost::json;
namespace responses = pellix::http::responses;

std::string Run(const std::string& cmd, int* status) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int st = ::pclose(f);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

const json::object& Doc() {
  static const json::object doc = [] {
    int status = -1;
    const std::string facts = Run(fmt::format("python3 {}/scripts/api-doc --facts", TAVIX_SOURCE_DIR), &status);
    EXPECT_EQ(status, 0) << facts;
    auto parsed = ParseFacts(facts);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return Document(parsed ? *parsed : Facts{});
  }();
  return doc;
}

struct Rendered {
  std::string name, method, operation;
  int status;
  json::value body;
};

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Each answer fits its row's schema of its status, by our validator and, where the
// install that brings it is there, by Ajv (scripts/openapi-answers.mjs).
void ExpectFit(const std::vector<Rendered>& cases) {
  json::array answers;
  for (const auto& c : cases) {
    const auto* path = Doc().at("paths").as_object().if_contains(c.operation);
    ASSERT_NE(path, nullptr) << c.operation;
    const auto& schema = path->at(Lower(c.method)).at("responses").at(std::to_string(c.status)).at("content").at("application/json").at("schema");
    auto fits = Validate(schema, c.body, Doc());
    EXPECT_TRUE(fits) << c.name << ": " << (fits ? "" : fits.error().message()) << "\n" << json::serialize(c.body);
    answers.push_back(json::object{{"name", c.name}, {"method", c.method}, {"operation", c.operation}, {"status", c.status},
                                   {"contentType", "application/json"}, {"body", json::serialize(c.body)}});
  }
  const auto tools = std::filesystem::path(TAVIX_SOURCE_DIR) / "docs" / "examples" / "node_modules" / ".bin" / "tsc";
  int node = -1;
  (void)Run("command -v node >/dev/null 2>&1", &node);
  if (!std::filesystem::exists(tools) || node != 0) return;  // the same install brings Ajv
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("openapi-rendered-sharing-{}", ::getpid());
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "answers.json") << json::serialize(answers); }
  { std::ofstream(dir / "openapi.json") << Pretty(Doc()); }
  int status = -1;
  const std::string out = Run(fmt::format("node {}/scripts/openapi-answers.mjs {} {} 2>&1", TAVIX_SOURCE_DIR,
                                          (dir / "answers.json").string(), (dir / "openapi.json").string()),
                              &status);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
}

json::value Single(json::value data) { return responses::ToJSON(responses::NewSingleArbitraryResponse(std::move(data))); }
json::value Collection(json::array data) { return responses::ToJSON(responses::NewCollectionArbitraryResponse(std::move(data))); }

model::Time At(std::int64_t seconds) { return model::Time(std::chrono::seconds(seconds)); }

// A file with everything an item may show, and a bare one.
model::Item FullItem() {
  model::Item i;
  i.name = "report.pdf";
  i.extension = "pdf";
  i.mode = 0644;
  i.birth_time = At(1780000000);
  i.modify_time = At(1780000100);
  i.path = "/docs/report.pdf";
  i.size = 4096;
  i.type = "document";
  i.owner = model::UserFullName{};
  i.owner.id = *tvorm::ParseUuid("0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a");
  i.owner.first_name = i.owner.full_name = "Una";
  i.acl = model::ItemACL{.effective_permissions = json::value(api::acl::MaskBits(0x1F01FF))};
  i.worm = model::WormFileEmbed{.lock_status = "locked", .expires_at = At(1790000000), .auto_lock_at = {}, .contains_locked = {}};
  return i;
}

TEST(OpenAPIRendered, GuestLinkViewsFitTheirRecord) {
  model::User una;
  una.first_name = una.full_name = "Una";
  std::vector<Rendered> cases;
  struct Case {
    std::string name, type, password;
    bool creator, upload;
  };
  for (const auto& k : {Case{"a public link with a password", "public", "hash", true, true},
                        Case{"a public link", "public", "", false, false},
                        Case{"a users-only link", "users-only", "", true, false}}) {
    model::FileSharing l;
    l.token = "T0kEn";
    l.type = k.type;
    l.password = k.password;
    if (k.creator) l.created_by_user = una;
    if (k.upload) {
      l.expires_at = At(1790000000);
      l.access_limit = 3;
      l.max_upload_file_size = 1 << 20;
      l.size_limit_mode = "custom";
    }
    auto view = l.PublicView();
    ASSERT_TRUE(view) << view.error().message();
    // As the handler adds to it.
    auto& o = view->as_object();
    o["guestUpload"] = k.upload;
    o["maxUploadSize"] = l.max_upload_file_size;
    o["sizeLimitMode"] = l.size_limit_mode;
    cases.push_back({k.name, "GET", "/api/v1/file-sharing/public/link-info", 200, Single(*view)});
  }
  ExpectFit(cases);
}

TEST(OpenAPIRendered, LinkItemsAndSearchHitsFitTheirRecord) {
  model::Resource folder;
  folder.item = FullItem();
  folder.item.is_dir = true;
  folder.item.mode = 0x800001EDu;  // a folder's mode: past what a signed 32-bit number holds
  folder.item.name = "docs";
  folder.item.extension.clear();
  folder.num_dirs = 1;
  folder.num_files = 2;
  folder.items = model::Items{FullItem(), model::Item{}};
  model::Resource file;  // a bare file: no entries
  file.item.name = "a.txt";
  std::vector<Rendered> cases;
  for (const auto* r : {&folder, &file}) {
    const std::string which = r == &folder ? "a folder with its entries" : "a bare file";
    cases.push_back({"a guest reads " + which, "GET", "/api/v1/file-sharing/public/resources/{resourcePath}", 200,
                     Single(r->BriefObject())});
    cases.push_back({"a guest reads the link's item, " + which, "GET", "/api/v1/file-sharing/public/resources", 200,
                     Single(r->BriefObject())});
    cases.push_back({"a user reads " + which, "GET", "/api/v1/file-sharing/links/{linkId}/resources/{resourcePath}", 200,
                     Single(r->BriefObject())});
  }
  json::array hits;
  for (const auto& i : {FullItem(), model::Item{}}) {
    auto brief = i.ToBrief();
    ASSERT_TRUE(brief) << brief.error().message();
    hits.push_back(*brief);
  }
  for (const auto& list : {hits, json::array{}}) {
    const std::string which = list.empty() ? " finds nothing" : " finds a full and a bare item";
    cases.push_back({"a guest's search" + which, "GET", "/api/v1/file-sharing/public/search", 200, Collection(list)});
    cases.push_back({"a user's search in a link" + which, "GET", "/api/v1/file-sharing/links/{linkId}/search", 200,
                     Collection(list)});
    cases.push_back({"a search of the drives" + which, "GET", "/api/v1/search", 200, Collection(list)});
  }
  ExpectFit(cases);
}

TEST(OpenAPIRendered, GuestArchiveStatesFitTheirRecord) {
  model::FileSharingArchiveStatus ready{.ready = true, .progress = std::nullopt};
  model::FileSharingArchiveStatus timed{
      .ready = false,
      .progress = model::FileSharingArchiveProgress{.eta = model::DurationSec{std::chrono::milliseconds(1500)}, .speed = 2e6, .progress = 40}};
  model::FileSharingArchiveStatus untimed{.ready = false, .progress = model::FileSharingArchiveProgress{}};
  model::FileSharingArchiveStatus unknown{.ready = false, .progress = std::nullopt};
  std::vector<Rendered> cases;
  const std::string op = "/api/v1/file-sharing/public/archive-task-status/{archivePath}";
  for (const auto& [name, s] : {std::pair{"a built archive", ready}, {"one being built, its time left known", timed},
                                {"one being built, its time left not known", untimed}, {"one being built, no progress yet", unknown}}) {
    auto brief = s.ToBrief();
    ASSERT_TRUE(brief) << brief.error().message();
    cases.push_back({name, "GET", op, s.ready ? 200 : 202, Single(*brief)});
  }
  ExpectFit(cases);
}

}  // namespace
}  // namespace tavix::api::openapi
