// Answers of the cloud storage API and the console core's cloud status: any bytes either
// decode into their record or are refused; decoded credentials either pass their checks
// or are refused, never both half-way.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/xqs/answers.h"

using namespace tavix::xqs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)DecodeCloudStatus(in);
  (void)DecodeSubscription(in);
  if (auto c = DecodeCredentials(in)) {
    if (ValidateCredentials(*c) && (c->application_key.empty() || c->bucket.empty())) __builtin_trap();
  }
  (void)DecodeEncryptionKey(in);
  (void)DecodeSettings(in);
  (void)DecodeUsage(in);
  (void)ErrorCode(in);
  (void)ValidateB2Endpoint(in);
  (void)ValidateTavcoreAddr(in);
  return 0;
}
