// The NTLMv2 login of the SMB2 client: the three NTLMSSP messages (negotiate, the server's
// challenge, authenticate) with the hashes behind them. MD4 and RC4 are carried here (the
// crypto library keeps both in its legacy provider only); HMAC-MD5 comes from OpenSSL.
//
//   auto hello = ntlm::NegotiateMessage();
//   PX_ASSIGN_OR_RETURN(auto ch, ntlm::ParseChallenge(server_bytes));
//   PX_ASSIGN_OR_RETURN(auto auth, ntlm::Authenticate(ch, {user, password, domain}));
//   // auth.message goes to the server, auth.session_key keys the signing
//
// ParseChallenge reads bytes of the peer: every field is checked against the buffer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace tavix::acl::nativesmb::ntlm {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr pellix::Sentinel kBadChallenge{"ntlm: malformed challenge", pellix::Kind::kInvalid};

struct Credentials {
  std::string user;
  std::string password;
  std::string domain;  // empty: the domain the server names in its challenge
};

struct Challenge {
  std::uint32_t flags = 0;
  std::array<std::uint8_t, 8> server_challenge{};
  std::string target_name;  // UTF-8
  Bytes target_info;        // the AV pairs as sent
  bool has_timestamp = false;
  std::uint64_t timestamp = 0;  // FILETIME from the AV pairs
};

struct AuthResult {
  Bytes message;
  std::array<std::uint8_t, 16> session_key{};
};

Bytes NegotiateMessage();
[[nodiscard]] pellix::Result<Challenge> ParseChallenge(ByteView msg);
// Fixed `client_challenge`, `exported_key` and `now` (FILETIME) make the result repeatable.
[[nodiscard]] pellix::Result<AuthResult> Authenticate(const Challenge& ch, const Credentials& creds);
[[nodiscard]] pellix::Result<AuthResult> Authenticate(const Challenge& ch, const Credentials& creds,
                                                      const std::array<std::uint8_t, 8>& client_challenge,
                                                      const std::array<std::uint8_t, 16>& exported_key,
                                                      std::uint64_t now);

std::array<std::uint8_t, 16> MD4(ByteView data);
// RC4 over `data` in place.
void RC4(ByteView key, std::span<std::uint8_t> data);
std::array<std::uint8_t, 16> HmacMD5(ByteView key, ByteView data);
// NTOWFv2 of the credentials (domain as given).
std::array<std::uint8_t, 16> NTOWFv2(std::string_view user, std::string_view password, std::string_view domain);

// UTF-8 to UTF-16LE; invalid UTF-8 is refused.
[[nodiscard]] pellix::Result<Bytes> ToUTF16(std::string_view utf8);
// UTF-16LE to UTF-8; unpaired surrogates become U+FFFD.
std::string FromUTF16(ByteView utf16);

}  // namespace tavix::acl::nativesmb::ntlm
