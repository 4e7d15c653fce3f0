// The SMB2 messages the client sends and the response readers it needs: the 64-byte
// header, negotiate, session setup, tree connect and disconnect, create, close,
// query and set of security information, log-off, compounded chains, and message
// signing (HMAC-SHA256 for dialect 2.1, AES-CMAC with the derived key for 3.0.2).
//
// The readers take bytes of the peer: every length and offset is checked against the
// frame before it is used, so a lying server gets an error, never a read past the end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pellix/error.h"

namespace tavix::acl::nativesmb::wire {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr pellix::Sentinel kMalformed{"nativesmb: malformed response", pellix::Kind::kUnavailable};

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::uint16_t kDialect210 = 0x0210;
inline constexpr std::uint16_t kDialect302 = 0x0302;

enum Command : std::uint16_t {
  kNegotiate = 0x00,
  kSessionSetup = 0x01,
  kLogoff = 0x02,
  kTreeConnect = 0x03,
  kTreeDisconnect = 0x04,
  kCreate = 0x05,
  kClose = 0x06,
  kQueryInfo = 0x10,
  kSetInfo = 0x11,
  kOplockBreak = 0x12,
};

inline constexpr std::uint32_t kFlagResponse = 0x1;
inline constexpr std::uint32_t kFlagAsync = 0x2;
inline constexpr std::uint32_t kFlagRelated = 0x4;
inline constexpr std::uint32_t kFlagSigned = 0x8;

inline constexpr std::uint16_t kSigningEnabled = 0x1;
inline constexpr std::uint16_t kSigningRequired = 0x2;

inline constexpr std::uint32_t kStatusSuccess = 0x00000000;
inline constexpr std::uint32_t kStatusPending = 0x00000103;
inline constexpr std::uint32_t kStatusMoreProcessing = 0xC0000016;
inline constexpr std::uint32_t kStatusBufferTooSmall = 0xC0000023;
inline constexpr std::uint32_t kStatusLogonFailure = 0xC000006D;
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
inline constexpr std::uint32_t kStatusCannotDelete = 0xC0000121;
inline constexpr std::uint32_t kStatusObjectNameNotFound = 0xC0000034;
inline constexpr std::uint32_t kStatusObjectPathNotFound = 0xC000003A;
inline constexpr std::uint32_t kStatusDeletePending = 0xC0000056;
inline constexpr std::uint32_t kStatusBadNetworkName = 0xC00000CC;
inline constexpr std::uint32_t kStatusBadNetworkPath = 0xC00000BE;
inline constexpr std::uint32_t kStatusDiskFull = 0xC000007F;
inline constexpr std::uint32_t kStatusQuotaExceeded = 0xC0000044;
inline constexpr std::uint32_t kStatusStoppedOnSymlink = 0x8000002D;

// Desired access and security information bits.
inline constexpr std::uint32_t kReadAttributes = 0x00000080;
inline constexpr std::uint32_t kReadControl = 0x00020000;
inline constexpr std::uint32_t kWriteDAC = 0x00040000;
inline constexpr std::uint32_t kOwnerSecurity = 0x1;
inline constexpr std::uint32_t kGroupSecurity = 0x2;
inline constexpr std::uint32_t kDACLSecurity = 0x4;
// Open the link itself rather than what it points to.
inline constexpr std::uint32_t kOpenReparsePoint = 0x00200000;

using FileID = std::array<std::uint8_t, 16>;
// The placeholder of a related compounded request: the handle of the chain's create.
inline constexpr FileID kRelatedFileID = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct Header {
  std::uint16_t credit_charge = 1;
  std::uint32_t status = 0;
  std::uint16_t command = 0;
  std::uint16_t credits = 0;  // requested, or granted in a response
  std::uint32_t flags = 0;
  std::uint32_t next_command = 0;
  std::uint64_t message_id = 0;
  std::uint64_t async_id = 0;  // async responses only
  std::uint32_t tree_id = 0;
  std::uint64_t session_id = 0;
  std::array<std::uint8_t, 16> signature{};
};

// One request: header fields and body; Encode lays the header in front of the body.
struct Request {
  Header header;
  Bytes body;
};

// The wire bytes of one message (header + body), no transport framing.
Bytes Encode(const Request& req);
// A chain of requests in one frame: each but the last padded to 8 bytes, NextCommand set.
// `sign` is called on each message's bytes before it is placed.
Bytes EncodeChain(std::vector<Request> reqs, const std::function<void(std::span<std::uint8_t>)>& sign);

// One message of a response frame: its header and a view of the message bytes
// (header included, up to the next message).
struct Message {
  Header header;
  ByteView bytes;
  ByteView body() const { return bytes.subspan(kHeaderSize); }
};
// Splits a frame into its chained messages; checks the protocol id and the offsets.
[[nodiscard]] pellix::Result<std::vector<Message>> SplitFrame(ByteView frame);

// Request bodies.
Bytes NegotiateBody(std::span<const std::uint16_t> dialects, const std::array<std::uint8_t, 16>& client_guid);
Bytes SessionSetupBody(ByteView token);
[[nodiscard]] pellix::Result<Bytes> TreeConnectBody(const std::string& unc);
Bytes TreeDisconnectBody();
Bytes LogoffBody();
[[nodiscard]] pellix::Result<Bytes> CreateBody(const std::string& path, std::uint32_t access, std::uint32_t options);
Bytes CloseBody(const FileID& id);
Bytes QuerySecurityBody(const FileID& id, std::uint32_t info, std::uint32_t out_len);
Bytes SetSecurityBody(const FileID& id, std::uint32_t info, ByteView sd);

// Response readers (the message as split from the frame).
struct NegotiateResponse {
  std::uint16_t security_mode = 0;
  std::uint16_t dialect = 0;
  std::uint32_t max_transact = 0;
  Bytes token;
};
[[nodiscard]] pellix::Result<NegotiateResponse> ParseNegotiate(const Message& m);
struct SessionSetupResponse {
  std::uint16_t session_flags = 0;
  Bytes token;
};
[[nodiscard]] pellix::Result<SessionSetupResponse> ParseSessionSetup(const Message& m);
[[nodiscard]] pellix::Status ParseTreeConnect(const Message& m);
struct CreateResponse {
  FileID id{};
  std::uint64_t creation_time = 0;  // FILETIME
  std::uint64_t last_write_time = 0;
  std::uint64_t end_of_file = 0;
  std::uint32_t attributes = 0;
  bool IsDirectory() const { return (attributes & 0x10) != 0; }
};
[[nodiscard]] pellix::Result<CreateResponse> ParseCreate(const Message& m);
// The descriptor bytes; for kStatusBufferTooSmall the size the server asks for is in
// `needed` instead.
struct QueryInfoResponse {
  Bytes data;
  std::optional<std::uint32_t> needed;
};
[[nodiscard]] pellix::Result<QueryInfoResponse> ParseQueryInfo(const Message& m);
// An error response's body is only checked for its fixed part.
[[nodiscard]] pellix::Status ParseFixed(const Message& m, std::uint16_t structure_size);

// Signing.
enum class SignAlgo { kHmacSha256, kAesCmac };
// The signing key of a dialect from the session key.
std::array<std::uint8_t, 16> SigningKey(std::uint16_t dialect, const std::array<std::uint8_t, 16>& session_key);
// Writes the signature (and the signed flag) into a message's header in place.
void Sign(SignAlgo algo, const std::array<std::uint8_t, 16>& key, std::span<std::uint8_t> msg);
// Checks a message's signature without changing it.
bool Verify(SignAlgo algo, const std::array<std::uint8_t, 16>& key, ByteView msg);

}  // namespace tavix::acl::nativesmb::wire
