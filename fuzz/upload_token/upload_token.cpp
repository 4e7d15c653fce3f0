// The direct upload server's token check, fed the "Authorization" value of a request: no
// input passes but a token this service signed for the upload subject. The second line
// of the input is a subject: a token signed for it passes exactly when it is that subject.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/common/rs256_service.h"
#include "internal/upload/server.h"
#include "pellix/http/httptest/httptest.h"
#include "pkg/auth/rs256/rs256.h"

namespace {

tavix::auth::Service& TheService() { return tavix::fuzz::RS256Service(); }

bool Accepted(const std::string& method, const std::string& authorization) {
  auto r = pellix::http::httptest::NewRequest(method, "/api/v1/files/0b8a3c1e-5b7d-4c1a-9f2e-3d4c5b6a7980");
  r.headers.Set("Authorization", authorization);
  return tavix::upload::TokenAccepted(TheService(), r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string header = text.substr(0, nl);
  if (Accepted("PATCH", header) || Accepted("PATCH", "Bearer " + header)) std::abort();
  if (!Accepted("OPTIONS", header)) std::abort();
  if (nl == std::string::npos) return 0;
  const std::string subject = text.substr(nl + 1);
  auto token = TheService().CreateToken(subject, std::chrono::seconds(60));
  if (!token) return 0;
  if (Accepted("PATCH", "Bearer " + *token) != (subject == tavix::upload::kTokenSubject)) std::abort();
  return 0;
}
