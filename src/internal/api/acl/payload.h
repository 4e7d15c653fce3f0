// Access-control entries as the API takes them, and the one way an API write becomes the
// entries to write: rows naming a drive user or group by kind and id expand to one entry
// per SID of the principal (a user's account and shadow account); rows naming other
// principals by SID only assert entries that must already be there, or remove them.
//
//   PX_ASSIGN_OR_RETURN(auto rows, ParseACEWrites(body.at("aces")));
//   PX_ASSIGN_OR_RETURN(auto w, BuildSDForWrite(ctx, svc, rows, log));
//   PX_TRY(CheckDACLSize(w.sd.dacl.aces, preserved));
//   PX_TRY(VerifyReadOnlyRows(ctx, svc, w, ref));
//
// Every refusal is an error of the ACL service's codes ("ACL_BAD_REQUEST",
// "ACL_INVALID_MASK", "ACL_INTERNAL"), answered through ACLErrToHTTPErr.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/acl/service.h"
#include "internal/api/acl/answers.h"
#include "pellix/logger/logger.h"

namespace tavix::api::acl {

namespace ntacl = tavix::acl::ntacl;

// How a write of an item's entries reaches the items beneath it ("propagation.mode").
inline constexpr std::string_view kUpdateChildren = "updateChildren";
inline constexpr std::string_view kReplaceChildren = "replaceChildren";

// At most this many rows in one write (rows, not the entries they expand to).
inline constexpr std::size_t kMaxACERows = 1024;

// The OR of the rights named true in an `ACLMaskBits` object; unknown keys are refused.
[[nodiscard]] pellix::Result<std::uint32_t> MaskFromBits(const boost::json::object& bits);
// ACE flags of an `ACLInheritFlags` object ("objectInherit", "containerInherit",
// "noPropagateInherit", "inheritOnly"); unknown keys are refused.
[[nodiscard]] pellix::Result<std::uint8_t> FlagsFromJSON(const boost::json::object& flags);

// The rights a mask gives, by the names "mask" takes them in (rights without a name,
// such as synchronise, are not shown).
[[nodiscard]] ACLMaskAnswer MaskAnswerOf(std::uint32_t mask);
// The inheritance flags of ACE flags (the inherited flag is shown apart).
[[nodiscard]] ACLFlagsAnswer FlagsAnswerOf(std::uint8_t flags);
// The principal of an identity: "sid" always, the other keys when not empty.
[[nodiscard]] ACLPrincipalAnswer PrincipalAnswerOf(const tavix::acl::Identity& id);

// The `ACLInheritFlags` object of ACE flags (keys of the flags set; the inherited flag is
// shown apart).
[[nodiscard]] boost::json::object FlagsToJSON(std::uint8_t flags);
// The `ACLPrincipal` object of an identity: "sid" always, the other keys when not empty.
[[nodiscard]] boost::json::object PrincipalToJSON(const tavix::acl::Identity& id);

struct PrincipalRef {
  std::string kind;  // "user" or "group"
  std::string id;
  std::string sid;  // "S-..." for a principal named by SID only
};

struct ACEWrite {
  PrincipalRef principal;
  std::string type;  // "allow" or "deny"
  std::uint32_t mask = 0;
  std::uint8_t flags = 0;  // inheritance flags (0x01, 0x02, 0x04, 0x08)
  bool remove = false;
};

// The JSON Schema of an "aces" row as ParseACEWrites reads it, its rights and flags from
// the tables the reading uses; `with_principal` false for rows whose principal is the
// route's own (a user's or group's drive ACLs).
[[nodiscard]] boost::json::object ACEWriteSchema(bool with_principal);

// The rows of an "aces" list: each {"principal": {"kind", "id", "sid"}, "type", "mask":
// {ACLMaskBits}, "flags": {ACLInheritFlags}, "remove"}.
[[nodiscard]] pellix::Result<std::vector<ACEWrite>> ParseACEWrites(const boost::json::value& aces);

// An entry the write names that the API may not change: it must exist unchanged.
struct ReadOnlyRow {
  ntacl::SID sid;
  ntacl::ACEType type = ntacl::kAccessAllowed;
  std::uint32_t mask = 0;
  std::uint8_t flags = 0;
};

struct SDWrite {
  ntacl::SecurityDescriptor sd;         // self-relative, DACL present: the drive principals' entries in row order
  std::vector<ReadOnlyRow> read_only;   // rows of other principals, to be found unchanged
  std::vector<ntacl::ACE> removals;     // entries of other principals to delete
  std::vector<ntacl::SID> sids;         // drive principals named by SID, to be found on the item
};

// The descriptor to write from the rows, or the refusal of the first bad row (nothing
// is written either way).
[[nodiscard]] pellix::Result<SDWrite> BuildSDForWrite(const pellix::Context& ctx, tavix::acl::CoreService& svc,
                                                      const std::vector<ACEWrite>& rows,
                                                      const pellix::logger::LoggerPtr& log);

// Entries where only drive principals by kind and id may be given (a new drive's ACL,
// user and group drive ACLs): a row by SID is refused.
[[nodiscard]] pellix::Result<std::vector<ntacl::ACE>> ConvertACLACEs(const pellix::Context& ctx,
                                                                     tavix::acl::CoreService& svc,
                                                                     const std::vector<ACEWrite>& rows,
                                                                     const pellix::logger::LoggerPtr& log);

// The written entries and the entries the write keeps fit one ACL (its size is a 16-bit
// count of bytes): a larger one is refused with "ACL_BAD_REQUEST" before anything is
// written.
[[nodiscard]] pellix::Status CheckDACLSize(const std::vector<ntacl::ACE>& written,
                                           const std::vector<ntacl::ACE>& preserved);

// The read-only rows each match one explicit entry of the item unchanged, and every
// drive principal named by SID has an explicit entry there.
[[nodiscard]] pellix::Status VerifyReadOnlyRows(const pellix::Context& ctx, tavix::acl::CoreService& svc,
                                                const SDWrite& w, const tavix::acl::Ref& ref);

}  // namespace tavix::api::acl
