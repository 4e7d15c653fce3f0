// Stored application credentials: any text either reads as a credential or is refused,
// and a credential that was read, written again under the same key reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/protect/m365backup/credential.h"

namespace m = tavix::m365backup;

namespace {
const m::SealingKey& Key() {
  static const m::SealingKey key = *m::SealingKey::FromSeed(std::string(m::kSealingSeedSize, 'f'));
  return key;
}

template <typename C>
void CheckRewrite(const m::Credential& got) {
  const auto& cred = dynamic_cast<const C&>(got);
  auto text = cred.Marshal(Key());
  if (!text) __builtin_trap();
  auto back = C::Unmarshal(*text, Key());
  if (!back || !(back->data == cred.data)) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = m::ParseCredential(text, Key());
  if (!got) return 0;
  if ((*got)->Type() == m::kCredentialClientSecret) {
    CheckRewrite<m::ClientSecretCredential>(**got);
  } else {
    CheckRewrite<m::CertificateCredential>(**got);
    (void)(*got)->ToAuthProvider("t", "c");  // any key text is parsed or refused
  }
  // The payload opener takes any bytes.
  (void)m::OpenPayload(Key(), text);
  return 0;
}
