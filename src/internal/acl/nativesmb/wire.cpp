/*
 * Turns SMB2 requests into wire bytes and response frames back into structs. A body builder's
 * result goes into a Request, Encode puts the header in front of it, and EncodeChain joins several
 * such messages, handing each to a signing callback. On the way back SplitFrame cuts a frame into
 * Message views, Verify can check the signature of a view, and the Parse functions read its body.
 * The views borrow the frame's memory, so the frame must outlive them, while the parsed structs
 * hold copies. Buffer offsets inside bodies count from the start of the header, not of the body.
 */
#include "internal/acl/nativesmb/wire.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "internal/acl/nativesmb/le.h"

#include "internal/acl/nativesmb/ntlm.h"

namespace tavix::acl::nativesmb::wire {

namespace {

using le::Get16;
using le::Get32;
using le::Get64;
using le::Put16;
using le::Put32;
using le::Put64;
using le::Put8;
using le::Set32;

pellix::Error Malformed(std::string what) { return pellix::Error(kMalformed, "nativesmb: malformed response: " + what); }

// The body must hold its fixed part (structure size without the variable byte).
pellix::Status NeedBody(const Message& m, std::size_t fixed) {
  // body() drops the first 64 bytes without a check of its own. That holds for messages from
  // SplitFrame, which emits none shorter than the header.
  if (m.body().size() < fixed) return pellix::Fail(Malformed("body shorter than its fixed part"));
  return pellix::Ok();
}

// A buffer named by an offset from the header start and a length.
pellix::Result<ByteView> Buffer(const Message& m, std::size_t off, std::size_t len) {
  // An absent buffer may carry any offset, so the length is tested first and the offset is then
  // ignored.
  if (len == 0) return ByteView{};
  // The order matters: once off is known to be at most the size, the subtraction cannot wrap. With
  // 92 message bytes and off 72, a len of 20 fits and 21 is refused.
  if (off < kHeaderSize || off > m.bytes.size() || len > m.bytes.size() - off) {
    return pellix::Fail(Malformed("buffer outside the message"));
  }
  return m.bytes.subspan(off, len);
}

}  // namespace

// The fields are appended in wire order, so their positions follow from the widths before them:
// flags land at 16, next_command at 20, the signature at 48. Sign, Mac and EncodeChain patch those
// positions later. async_id is not written; bytes 32 to 39 take the form with a tree id.
Bytes Encode(const Request& req) {
  const Header& h = req.header;
  Bytes b = {0xFE, 'S', 'M', 'B'};
  Put16(b, 64);
  Put16(b, h.credit_charge);
  Put32(b, h.status);
  Put16(b, h.command);
  Put16(b, h.credits);
  Put32(b, h.flags);
  Put32(b, h.next_command);
  Put64(b, h.message_id);
  Put32(b, 0);
  Put32(b, h.tree_id);
  Put64(b, h.session_id);
  b.insert(b.end(), h.signature.begin(), h.signature.end());
  b.insert(b.end(), req.body.begin(), req.body.end());
  return b;
}

Bytes EncodeChain(std::vector<Request> reqs, const std::function<void(std::span<std::uint8_t>)>& sign) {
  Bytes frame;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    Bytes msg = Encode(reqs[i]);
    // Padding and the chain offset must be in place before signing, since the signature covers
    // both. A 73-byte message grows to 80 and gets 80 as its offset; the last message keeps its
    // length and the next_command it came with.
    if (i + 1 < reqs.size()) {
      while (msg.size() % 8 != 0) msg.push_back(0);
      Set32(msg, 20, static_cast<std::uint32_t>(msg.size()));
    }
    if (sign) sign(msg);
    frame.insert(frame.end(), msg.begin(), msg.end());
  }
  return frame;
}

pellix::Result<std::vector<Message>> SplitFrame(ByteView frame) {
  std::vector<Message> out;
  std::size_t at = 0;
  for (;;) {
    ByteView rest = frame.subspan(at);
    // Also catches a chain offset equal to the remaining size: it passes the range check below,
    // and the next round then finds nothing left.
    if (rest.size() < kHeaderSize) return pellix::Fail(Malformed("message shorter than its header"));
    if (rest[0] != 0xFE || rest[1] != 'S' || rest[2] != 'M' || rest[3] != 'B' || Get16(rest, 4) != 64) {
      return pellix::Fail(Malformed("not an SMB2 message"));
    }
    Message m;
    Header& h = m.header;
    h.credit_charge = Get16(rest, 6);
    h.status = Get32(rest, 8);
    h.command = Get16(rest, 12);
    h.credits = Get16(rest, 14);
    h.flags = Get32(rest, 16);
    h.next_command = Get32(rest, 20);
    h.message_id = Get64(rest, 24);
    // Bytes 32 to 39 have two readings: one 64-bit async id, or a tree id in the upper four. The
    // field that does not apply stays 0.
    if ((h.flags & kFlagAsync) != 0) {
      h.async_id = Get64(rest, 32);
    } else {
      h.tree_id = Get32(rest, 36);
    }
    h.session_id = Get64(rest, 40);
    std::memcpy(h.signature.data(), rest.data() + 48, 16);
    if (h.next_command == 0) {
      m.bytes = rest;
      out.push_back(m);
      return out;
    }
    // The lower bound of 64 makes each round advance, so the loop cannot stand still on a small
    // offset, and the upper bound keeps the subspan calls inside the frame.
    if (h.next_command < kHeaderSize || h.next_command > rest.size() || h.next_command % 8 != 0) {
      return pellix::Fail(Malformed("chain offset outside the frame"));
    }
    m.bytes = rest.subspan(0, h.next_command);
    out.push_back(m);
    at += h.next_command;
    // Bounds the vector: the 65th message fails the frame if it names yet another one.
    if (out.size() > 64) return pellix::Fail(Malformed("chain too long"));
  }
}

// The fixed part is 36 bytes (four 16-bit fields, 4 of capabilities, 16 of GUID, 8 zero), and the
// dialect list follows directly.
Bytes NegotiateBody(std::span<const std::uint16_t> dialects, const std::array<std::uint8_t, 16>& client_guid) {
  Bytes b;
  Put16(b, 36);
  Put16(b, static_cast<std::uint16_t>(dialects.size()));
  Put16(b, kSigningEnabled);
  Put16(b, 0);
  Put32(b, 0);  // capabilities
  b.insert(b.end(), client_guid.begin(), client_guid.end());
  Put64(b, 0);
  for (auto d : dialects) Put16(b, d);
  return b;
}

Bytes SessionSetupBody(ByteView token) {
  Bytes b;
  Put16(b, 25);
  Put8(b, 0);
  Put8(b, kSigningEnabled);
  Put32(b, 0);
  Put32(b, 0);
  // The structure size of 25 counts one byte of the variable part, so the token really starts
  // after 24 body bytes, at 88 in the message. The 9, 33 and 57 of the other builders work the
  // same way.
  Put16(b, static_cast<std::uint16_t>(kHeaderSize + 24));
  Put16(b, static_cast<std::uint16_t>(token.size()));
  Put64(b, 0);
  b.insert(b.end(), token.begin(), token.end());
  return b;
}

pellix::Result<Bytes> TreeConnectBody(const std::string& unc) {
  PX_ASSIGN_OR_RETURN(auto path, ntlm::ToUTF16(unc));
  // The limit is in UTF-16 bytes, not characters, and keeps the 16-bit length below from
  // truncating.
  if (path.size() > 0xFFFF) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "nativesmb: share path too long"));
  Bytes b;
  Put16(b, 9);
  Put16(b, 0);
  Put16(b, static_cast<std::uint16_t>(kHeaderSize + 8));
  Put16(b, static_cast<std::uint16_t>(path.size()));
  b.insert(b.end(), path.begin(), path.end());
  return b;
}

Bytes TreeDisconnectBody() {
  Bytes b;
  Put16(b, 4);
  Put16(b, 0);
  return b;
}

// Log-off has the same four-byte body as tree disconnect: its size and a reserved zero.
Bytes LogoffBody() { return TreeDisconnectBody(); }

pellix::Result<Bytes> CreateBody(const std::string& path, std::uint32_t access, std::uint32_t options) {
  std::string win(path);
  for (char& c : win) {
    if (c == '/') c = '\\';
  }
  PX_ASSIGN_OR_RETURN(auto name, ntlm::ToUTF16(win));
  if (name.size() > 0xFFFF) return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, "nativesmb: path too long"));
  Bytes b;
  Put16(b, 57);
  Put8(b, 0);
  Put8(b, 0);   // no oplock
  Put32(b, 2);  // impersonation
  Put64(b, 0);
  Put64(b, 0);
  Put32(b, access);
  Put32(b, 0);
  Put32(b, 0x7);  // share read, write, delete
  Put32(b, 1);    // open an existing object
  Put32(b, options);
  Put16(b, static_cast<std::uint16_t>(kHeaderSize + 56));
  Put16(b, static_cast<std::uint16_t>(name.size()));
  Put32(b, 0);
  Put32(b, 0);
  b.insert(b.end(), name.begin(), name.end());
  // The structure size of 57 promises at least one variable byte, so an empty name, which means
  // the root of the share, still sends one. The name length stays 0.
  if (name.empty()) b.push_back(0);
  return b;
}

Bytes CloseBody(const FileID& id) {
  Bytes b;
  Put16(b, 24);
  Put16(b, 0);
  Put32(b, 0);
  b.insert(b.end(), id.begin(), id.end());
  return b;
}

// out_len caps the descriptor the server may return. When it is too small, the reply has
// kStatusBufferTooSmall and ParseQueryInfo reports the needed size, so the caller can ask again.
Bytes QuerySecurityBody(const FileID& id, std::uint32_t info, std::uint32_t out_len) {
  Bytes b;
  Put16(b, 41);
  Put8(b, 3);  // security
  Put8(b, 0);
  Put32(b, out_len);
  Put16(b, 0);
  Put16(b, 0);
  Put32(b, 0);
  Put32(b, info);
  Put32(b, 0);
  b.insert(b.end(), id.begin(), id.end());
  b.push_back(0);
  return b;
}

Bytes SetSecurityBody(const FileID& id, std::uint32_t info, ByteView sd) {
  Bytes b;
  Put16(b, 33);
  Put8(b, 3);
  Put8(b, 0);
  Put32(b, static_cast<std::uint32_t>(sd.size()));
  Put16(b, static_cast<std::uint16_t>(kHeaderSize + 32));
  Put16(b, 0);
  Put32(b, info);
  b.insert(b.end(), id.begin(), id.end());
  b.insert(b.end(), sd.begin(), sd.end());
  return b;
}

pellix::Result<NegotiateResponse> ParseNegotiate(const Message& m) {
  PX_TRY(NeedBody(m, 64));
  const ByteView b = m.body();
  NegotiateResponse r;
  r.security_mode = Get16(b, 2);
  r.dialect = Get16(b, 4);
  r.max_transact = Get32(b, 28);
  PX_ASSIGN_OR_RETURN(auto tok, Buffer(m, Get16(b, 56), Get16(b, 58)));
  r.token.assign(tok.begin(), tok.end());
  return r;
}

pellix::Result<SessionSetupResponse> ParseSessionSetup(const Message& m) {
  PX_TRY(NeedBody(m, 8));
  const ByteView b = m.body();
  SessionSetupResponse r;
  r.session_flags = Get16(b, 2);
  PX_ASSIGN_OR_RETURN(auto tok, Buffer(m, Get16(b, 4), Get16(b, 6)));
  r.token.assign(tok.begin(), tok.end());
  return r;
}

// Only the length is checked; the tree id of the new connection is in the header, where SplitFrame
// has read it.
pellix::Status ParseTreeConnect(const Message& m) { return NeedBody(m, 16); }

pellix::Result<CreateResponse> ParseCreate(const Message& m) {
  PX_TRY(NeedBody(m, 88));
  const ByteView b = m.body();
  CreateResponse r;
  r.creation_time = Get64(b, 8);
  r.last_write_time = Get64(b, 24);
  r.end_of_file = Get64(b, 48);
  r.attributes = Get32(b, 56);
  std::memcpy(r.id.data(), b.data() + 64, 16);
  return r;
}

pellix::Result<QueryInfoResponse> ParseQueryInfo(const Message& m) {
  QueryInfoResponse r;
  // This is the one status examined here; a message with any other is read as a success body.
  if (m.header.status == kStatusBufferTooSmall) {
    // An error response: structure size 9, byte count, then the needed size.
    PX_TRY(NeedBody(m, 8));
    const ByteView b = m.body();
    const std::uint32_t count = Get32(b, 4);
    // The first check made the byte count readable; this one covers the four bytes at 8 to 11 that
    // hold the size.
    if (count < 4 || b.size() < 12) return pellix::Fail(Malformed("buffer-too-small without its size"));
    r.needed = Get32(b, 8);
    return r;
  }
  PX_TRY(NeedBody(m, 8));
  const ByteView b = m.body();
  PX_ASSIGN_OR_RETURN(auto data, Buffer(m, Get16(b, 2), Get32(b, 4)));
  r.data.assign(data.begin(), data.end());
  return r;
}

pellix::Status ParseFixed(const Message& m, std::uint16_t structure_size) {
  // An odd structure size includes one variable byte that may be absent, so the low bit is
  // cleared: 9 asks for 8 bytes, 24 stays 24.
  return NeedBody(m, structure_size & ~std::uint16_t{1});
}

std::array<std::uint8_t, 16> SigningKey(std::uint16_t dialect, const std::array<std::uint8_t, 16>& session_key) {
  if (dialect < 0x0300) return session_key;
  // SP800-108 counter mode with HMAC-SHA256: i || label || 0 || context || L.
  static constexpr char kLabel[] = "SMB2AESCMAC";
  static constexpr char kContext[] = "SmbSign";
  Bytes in = {0, 0, 0, 1};
  // sizeof takes in the terminating zero, which belongs to the label and the context here. The
  // separator pushed next is a second zero, so the input is 4 + 12 + 1 + 8 + 4 = 29 bytes.
  in.insert(in.end(), kLabel, kLabel + sizeof kLabel);
  in.push_back(0);
  in.insert(in.end(), kContext, kContext + sizeof kContext);
  // The output length in bits, big-endian like the counter; the first 16 of the 32 HMAC bytes
  // become the key.
  in.insert(in.end(), {0, 0, 0, 128});
  std::uint8_t out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), session_key.data(), static_cast<int>(session_key.size()), in.data(), in.size(), out, &len);
  std::array<std::uint8_t, 16> key{};
  std::memcpy(key.data(), out, 16);
  return key;
}

namespace {

// Computes over a copy whose signature field is zeroed, so signing and verifying see the same
// input whatever that field holds. The message must have its full 64-byte header.
std::array<std::uint8_t, 16> Mac(SignAlgo algo, const std::array<std::uint8_t, 16>& key, ByteView msg) {
  std::array<std::uint8_t, 16> sig{};
  Bytes copy(msg.begin(), msg.end());
  std::memset(copy.data() + 48, 0, 16);
  if (algo == SignAlgo::kHmacSha256) {
    std::uint8_t out[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), copy.data(), copy.size(), out, &len);
    std::memcpy(sig.data(), out, 16);
    return sig;
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char cipher[] = "AES-128-CBC";
  // A length of 0 makes OpenSSL measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0), OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  if (ctx != nullptr && EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
      EVP_MAC_update(ctx, copy.data(), copy.size()) == 1) {
    (void)EVP_MAC_final(ctx, sig.data(), &len, sig.size());
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return sig;
}

}  // namespace

void Sign(SignAlgo algo, const std::array<std::uint8_t, 16>& key, std::span<std::uint8_t> msg) {
  // The flag is set before the MAC is taken because the flags are covered by it; set afterwards,
  // it would invalidate the signature.
  Set32(msg, 16, Get32(msg, 16) | kFlagSigned);
  const auto sig = Mac(algo, key, msg);
  std::memcpy(msg.data() + 48, sig.data(), 16);
}

bool Verify(SignAlgo algo, const std::array<std::uint8_t, 16>& key, ByteView msg) {
  if (msg.size() < kHeaderSize) return false;
  const auto sig = Mac(algo, key, msg);
  unsigned diff = 0;
  // Differences are gathered over all 16 bytes without an early exit, so the running time does not
  // tell where the first mismatch lies.
  for (std::size_t i = 0; i < 16; ++i) diff |= static_cast<unsigned>(sig[i] ^ msg[48 + i]);
  return diff == 0;
}

}  // namespace tavix::acl::nativesmb::wire
