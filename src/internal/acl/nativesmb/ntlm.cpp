#include "internal/acl/nativesmb/ntlm.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>

#include "internal/acl/mangle/mangle.h"
#include "internal/acl/nativesmb/le.h"

namespace tavix::acl::nativesmb::ntlm {

namespace {

constexpr std::uint32_t kNegotiateUnicode = 0x00000001;
constexpr std::uint32_t kRequestTarget = 0x00000004;
constexpr std::uint32_t kNegotiateSign = 0x00000010;
constexpr std::uint32_t kNegotiateNTLM = 0x00000200;
constexpr std::uint32_t kAlwaysSign = 0x00008000;
constexpr std::uint32_t kExtendedSessionSecurity = 0x00080000;
constexpr std::uint32_t kTargetInfo = 0x00800000;
constexpr std::uint32_t kNegotiate128 = 0x20000000;
constexpr std::uint32_t kKeyExchange = 0x40000000;
constexpr std::uint32_t kNegotiate56 = 0x80000000;

constexpr std::uint32_t kClientFlags = kNegotiateUnicode | kRequestTarget | kNegotiateSign | kNegotiateNTLM |
                                       kAlwaysSign | kExtendedSessionSecurity | kTargetInfo | kNegotiate128 |
                                       kKeyExchange | kNegotiate56;

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

constexpr std::uint16_t kAvEOL = 0;
constexpr std::uint16_t kAvNbDomainName = 2;
constexpr std::uint16_t kAvTimestamp = 7;

using le::Get16;
using le::Get32;
using le::Get64;
using le::Put16;
using le::Put32;
using le::Put64;

std::uint32_t RotL(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A field of the message: 16-bit length, 16-bit maximum, 32-bit offset.
pellix::Result<ByteView> Field(ByteView msg, std::size_t at) {
  const std::size_t len = Get16(msg, at);
  const std::size_t off = Get32(msg, at + 4);
  if (off > msg.size() || len > msg.size() - off) {
    return pellix::Fail(pellix::Error(kBadChallenge, "ntlm: challenge field past the message"));
  }
  return msg.subspan(off, len);
}

Bytes Utf16Lossy(std::string_view s) {
  auto r = ToUTF16(s);
  return r ? std::move(*r) : Bytes{};
}

}  // namespace

std::array<std::uint8_t, 16> MD4(ByteView data) {
  std::uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  Bytes m(data.begin(), data.end());
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  Put64(m, bits);
  for (std::size_t blk = 0; blk < m.size(); blk += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = Get32(m, blk + 4 * static_cast<std::size_t>(i));
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    auto f = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return (x1 & y) | (~x1 & z); };
    auto g = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return (x1 & y) | (x1 & z) | (y & z); };
    auto hh = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return x1 ^ y ^ z; };
    static constexpr int kS1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
      const std::uint32_t t = RotL(a + f(b, c, d) + x[i], kS1[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    static constexpr int kS2[4] = {3, 5, 9, 13};
    static constexpr int kO2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    for (int i = 0; i < 16; ++i) {
      const std::uint32_t t = RotL(a + g(b, c, d) + x[kO2[i]] + 0x5a827999, kS2[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    static constexpr int kS3[4] = {3, 9, 11, 15};
    static constexpr int kO3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
      const std::uint32_t t = RotL(a + hh(b, c, d) + x[kO3[i]] + 0x6ed9eba1, kS3[i % 4]);
      a = d, d = c, c = b, b = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  }
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h[i / 4] >> (8 * (i % 4)));
  return out;
}

void RC4(ByteView key, std::span<std::uint8_t> data) {
  std::uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  std::uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<std::uint8_t>(j + s[i] + key[static_cast<std::size_t>(i) % key.size()]);
    std::swap(s[i], s[j]);
  }
  std::uint8_t i = 0;
  j = 0;
  for (auto& byte : data) {
    i = static_cast<std::uint8_t>(i + 1);
    j = static_cast<std::uint8_t>(j + s[i]);
    std::swap(s[i], s[j]);
    byte ^= s[static_cast<std::uint8_t>(s[i] + s[j])];
  }
}

std::array<std::uint8_t, 16> HmacMD5(ByteView key, ByteView data) {
  std::array<std::uint8_t, 16> out{};
  unsigned int len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

std::array<std::uint8_t, 16> NTOWFv2(std::string_view user, std::string_view password, std::string_view domain) {
  const auto nt_hash = MD4(Utf16Lossy(password));
  Bytes ident = Utf16Lossy(AsciiUpper(user));
  const Bytes dom = Utf16Lossy(domain);
  ident.insert(ident.end(), dom.begin(), dom.end());
  return HmacMD5(nt_hash, ident);
}

pellix::Result<Bytes> ToUTF16(std::string_view s) {
  Bytes out;
  out.reserve(s.size() * 2);
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = 0;
    std::size_t n = 0;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, n = 4;
    } else {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "name is not valid UTF-8"));
    }
    if (i + n > s.size()) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "name is not valid UTF-8"));
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "name is not valid UTF-8"));
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "name is not valid UTF-8"));
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      Put16(out, static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      Put16(out, static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      Put16(out, static_cast<std::uint16_t>(cp));
    }
    i += n;
  }
  return out;
}

std::string FromUTF16(ByteView b) {
  std::string out;
  auto emit = [&](std::uint32_t cp) { mangle::AppendUTF8(out, cp); };
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    const std::uint32_t u = Get16(b, i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < b.size()) {
      const std::uint32_t lo = Get16(b, i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        emit(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    emit(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

Bytes NegotiateMessage() {
  Bytes m(kSignature, kSignature + 8);
  Put32(m, 1);
  Put32(m, kClientFlags);
  Put64(m, 0);  // domain
  Put64(m, 0);  // workstation
  return m;
}

pellix::Result<Challenge> ParseChallenge(ByteView msg) {
  if (msg.size() < 48 || std::memcmp(msg.data(), kSignature, 8) != 0 || Get32(msg, 8) != 2) {
    return pellix::Fail(pellix::Error(kBadChallenge, "ntlm: not a challenge message"));
  }
  Challenge ch;
  ch.flags = Get32(msg, 20);
  std::memcpy(ch.server_challenge.data(), msg.data() + 24, 8);
  PX_ASSIGN_OR_RETURN(auto name, Field(msg, 12));
  ch.target_name = FromUTF16(name);
  if ((ch.flags & kTargetInfo) == 0) {
    return pellix::Fail(pellix::Error(kBadChallenge, "ntlm: challenge without target information"));
  }
  PX_ASSIGN_OR_RETURN(auto info, Field(msg, 40));
  ch.target_info.assign(info.begin(), info.end());
  std::size_t at = 0;
  bool ended = false;
  while (at + 4 <= info.size()) {
    const std::uint16_t id = Get16(info, at);
    const std::size_t len = Get16(info, at + 2);
    if (len > info.size() - at - 4) return pellix::Fail(pellix::Error(kBadChallenge, "ntlm: AV pair past its list"));
    if (id == kAvEOL) {
      ended = true;
      break;
    }
    if (id == kAvTimestamp && len == 8) {
      ch.has_timestamp = true;
      ch.timestamp = Get64(info, at + 4);
    }
    if (id == kAvNbDomainName && ch.target_name.empty()) ch.target_name = FromUTF16(info.subspan(at + 4, len));
    at += 4 + len;
  }
  if (!ended) return pellix::Fail(pellix::Error(kBadChallenge, "ntlm: AV pairs without their end"));
  return ch;
}

pellix::Result<AuthResult> Authenticate(const Challenge& ch, const Credentials& creds) {
  std::array<std::uint8_t, 8> cc{};
  std::array<std::uint8_t, 16> key{};
  if (RAND_bytes(cc.data(), static_cast<int>(cc.size())) != 1 ||
      RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInternal, "ntlm: random source failed"));
  }
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;  // FILETIME units
  constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count() + kUnixEpochTicks);
  return Authenticate(ch, creds, cc, key, now);
}

pellix::Result<AuthResult> Authenticate(const Challenge& ch, const Credentials& creds,
                                        const std::array<std::uint8_t, 8>& client_challenge,
                                        const std::array<std::uint8_t, 16>& exported_key, std::uint64_t now) {
  const std::string domain = creds.domain.empty() ? ch.target_name : creds.domain;
  const auto owf = NTOWFv2(creds.user, creds.password, domain);

  Bytes temp = {1, 1, 0, 0, 0, 0, 0, 0};
  Put64(temp, ch.has_timestamp ? ch.timestamp : now);
  temp.insert(temp.end(), client_challenge.begin(), client_challenge.end());
  Put32(temp, 0);
  temp.insert(temp.end(), ch.target_info.begin(), ch.target_info.end());
  Put32(temp, 0);

  Bytes proof_in(ch.server_challenge.begin(), ch.server_challenge.end());
  proof_in.insert(proof_in.end(), temp.begin(), temp.end());
  const auto proof = HmacMD5(owf, proof_in);
  Bytes nt_response(proof.begin(), proof.end());
  nt_response.insert(nt_response.end(), temp.begin(), temp.end());
  const auto base_key = HmacMD5(owf, proof);

  AuthResult res;
  Bytes encrypted_key;
  const std::uint32_t flags = kClientFlags & (ch.flags | kNegotiateUnicode);
  if ((flags & kKeyExchange) != 0) {
    res.session_key = exported_key;
    encrypted_key.assign(exported_key.begin(), exported_key.end());
    RC4(base_key, encrypted_key);
  } else {
    res.session_key = base_key;
  }

  PX_ASSIGN_OR_RETURN(auto dom16, ToUTF16(domain));
  PX_ASSIGN_OR_RETURN(auto user16, ToUTF16(creds.user));
  const Bytes lm(24, 0);
  const Bytes workstation;
  const Bytes* parts[] = {&lm, &nt_response, &dom16, &user16, &workstation, &encrypted_key};
  for (const Bytes* p : parts) {
    if (p->size() > 0xFFFF) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "ntlm: login field too long"));
  }

  Bytes& m = res.message;
  m.assign(kSignature, kSignature + 8);
  Put32(m, 3);
  std::uint32_t off = 64;
  for (const Bytes* p : parts) {
    Put16(m, static_cast<std::uint16_t>(p->size()));
    Put16(m, static_cast<std::uint16_t>(p->size()));
    Put32(m, off);
    off += static_cast<std::uint32_t>(p->size());
  }
  Put32(m, flags);
  for (const Bytes* p : parts) m.insert(m.end(), p->begin(), p->end());
  return res;
}

}  // namespace tavix::acl::nativesmb::ntlm
