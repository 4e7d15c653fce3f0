// One SMB2 connection of the ACL service: TCP to the server, negotiate (2.1 or 3.0.2),
// an NTLMv2 login, then share mounts and descriptor reads and writes on them. Every
// step is bounded by the caller's context (its deadline and its cancellation); a
// connection is used by one caller at a time.
//
//   PX_ASSIGN_OR_RETURN(auto conn, nativesmb::Conn::Dial(ctx, {"127.0.0.1", 445, creds}));
//   PX_ASSIGN_OR_RETURN(auto tree, conn->TreeConnect(ctx, "share"));
//   PX_ASSIGN_OR_RETURN(auto bytes, conn->QuerySecurity(ctx, tree, "dir/file.txt", 0x7));
//   PX_TRY(conn->SetSecurity(ctx, tree, "dir/file.txt", wire::kDACLSecurity, new_bytes));
//   (void)conn->Logoff(ctx);
//
// A server's refusal is an error carrying the NT status (StatusOf); the status sentinel
// lets the ACL layer classify it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/acl/nativesmb/ntlm.h"
#include "internal/acl/nativesmb/wire.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::acl::nativesmb {

// Any failure answered by the server with an NT status.
inline constexpr pellix::Sentinel kServerStatus{"nativesmb: server refused", pellix::Kind::kNone};
// The server's status of a refusal, travelling as the error's detail.
struct NTStatus {
  std::uint32_t code = 0;
};
// The status in the chain, if the server answered one.
std::optional<std::uint32_t> StatusOf(const pellix::Error& err);

// Required: none (the arguments of one call).
struct DialOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 445;
  ntlm::Credentials creds;
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  [[nodiscard]] static pellix::Result<std::unique_ptr<Conn>> Dial(const pellix::Context& ctx, const DialOptions& opts);

  std::uint16_t dialect() const { return dialect_; }
  bool signing() const { return signing_; }

  // The tree id of a mounted share.
  [[nodiscard]] pellix::Result<std::uint32_t> TreeConnect(const pellix::Context& ctx, const std::string& share);
  [[nodiscard]] pellix::Status TreeDisconnect(const pellix::Context& ctx, std::uint32_t tree);
  // The self-relative descriptor of a path of the share ("" is its root), in one
  // compounded create + query + close. The link itself is opened, never its target.
  [[nodiscard]] pellix::Result<wire::Bytes> QuerySecurity(const pellix::Context& ctx, std::uint32_t tree,
                                                          const std::string& path, std::uint32_t info);
  // Writes the given parts (security-information bits) of the descriptor, likewise compounded.
  [[nodiscard]] pellix::Status SetSecurity(const pellix::Context& ctx, std::uint32_t tree, const std::string& path,
                                           std::uint32_t info, wire::ByteView sd);
  // What the server tells of a path when it opens it (kind, size, times); the link itself
  // is opened, never its target.
  [[nodiscard]] pellix::Result<wire::CreateResponse> Stat(const pellix::Context& ctx, std::uint32_t tree,
                                                          const std::string& path);
  // Ends the login; the connection is closed afterwards whatever the result.
  [[nodiscard]] pellix::Status Logoff(const pellix::Context& ctx);

 private:
  Conn() = default;
  [[nodiscard]] pellix::Status Connect(const pellix::Context& ctx, const DialOptions& opts);
  [[nodiscard]] pellix::Status Login(const pellix::Context& ctx, const ntlm::Credentials& creds);
  // Sends the requests as one chain and reads the response of each.
  struct Reply {
    wire::Header header;
    wire::Bytes bytes;
    wire::Message message() const;
  };
  [[nodiscard]] pellix::Result<std::vector<Reply>> Exchange(const pellix::Context& ctx, std::vector<wire::Request> reqs);
  // create (the link itself, never its target), the optional request on the new handle,
  // close: one compounded chain.
  [[nodiscard]] pellix::Result<std::vector<Reply>> OnHandle(const pellix::Context& ctx, std::uint32_t tree,
                                                            const std::string& path, std::uint32_t access,
                                                            std::optional<wire::Request> middle);
  [[nodiscard]] pellix::Status SendFrame(const pellix::Context& ctx, const wire::Bytes& frame);
  [[nodiscard]] pellix::Result<wire::Bytes> ReadFrame(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status IO(const pellix::Context& ctx, bool write, std::uint8_t* data, std::size_t len);
  void Shut();

  int fd_ = -1;
  std::uint64_t next_id_ = 0;
  std::uint32_t credits_ = 1;
  std::uint64_t session_id_ = 0;
  std::uint16_t dialect_ = 0;
  std::uint32_t max_transact_ = 65536;
  bool signing_ = false;
  std::array<std::uint8_t, 16> signing_key_{};
  wire::SignAlgo algo_ = wire::SignAlgo::kHmacSha256;
};

}  // namespace tavix::acl::nativesmb
