// Answers of the identity service: the client makes a real request, which a transport
// in the process answers with the fuzzed status and body, and decodes the answer as the
// operation expects it (the JSON envelope, users, groups, directory records).
//
// Input: byte 0 picks the operation, byte 1 the HTTP status, the rest is the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pellix/context.h"
#include "pellix/restclient/restclient.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"

namespace {

namespace rc = pellix::restclient;

rc::Response g_answer;  // the answer to the next request

tavix::zulmgo::Client& TheClient() {
  static auto* c = new tavix::zulmgo::Client(tavix::zulmgo::Options{
      .port = 9,
      .host = "127.0.0.1",
      .agent = "fuzz/1",
      .timeout = std::chrono::seconds(5),
      .transport = [](const rc::Request&, const std::string&) -> pellix::Result<rc::Response> { return g_answer; }});
  return *c;
}

constexpr int kStatuses[] = {200, 201, 204, 400, 401, 404, 429, 500, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto& c = TheClient();
  const int status = kStatuses[data[1] % std::size(kStatuses)];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  g_answer.status = status;
  g_answer.headers = {};
  g_answer.headers.Set("Content-Type", "application/json");
  g_answer.body.assign(body);
  const auto ctx = pellix::Context::Background();
  const std::string id = "6f1c1d0e-8a4b-4c55-9d1e-2b3c4d5e6f70";
  const auto uuid = *tavix::tvorm::ParseUuid(id);
  switch (data[0] % 14) {
    case 0: (void)c.GetUser(id); break;
    case 1: (void)c.GetUsers(""); break;
    case 2: (void)c.GetLocalCred(id); break;
    case 3: (void)c.VerifyUserPassword("ann", "secret"); break;
    case 4: (void)c.GetIdentitySettings(tavix::zulmgo::kSettingAutoSendEmail); break;
    case 5: (void)c.GetIdentityServiceEnableStatus(tavix::zulmgo::kServiceDrive); break;
    case 6: (void)c.GetIdentityEnterpriseInfo(); break;
    case 7: (void)c.GetSupportedFeatures(); break;
    case 8: (void)c.GetADConfig(ctx, id); break;
    case 9: (void)c.GetLastADImportRecord(ctx, id); break;
    case 10: (void)c.GetADUsers(ctx, id, 1, 10); break;
    case 11: (void)c.GetAllUserGroups(ctx, {"users"}); break;
    case 12: (void)c.GetGroupUserIDs(ctx, uuid); break;
    case 13: (void)c.UpdateUserStatus(id, "deactivated"); break;
  }
  return 0;
}
