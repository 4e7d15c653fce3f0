/*
 * Ties the service's code texts to their sentinels and finds the code that an error carries.
 * Constructors put a sentinel on an error; FirstServiceError later searches the error, its joined
 * errors and its causes for one, and FindCode, CodeOf and IsErrCode are built on that search.
 */
#include "internal/acl/errors.h"

#include <array>

#include <fmt/format.h>

namespace tavix::acl {
namespace {

// A new code must be added here and the size raised with it. Without an entry, CodeSentinel
// returns null for its text and FindCode passes over errors that carry it. A size larger than the
// list would leave null pointers, which CodeSentinel dereferences.
const std::array<const pellix::Sentinel*, 17>& AllCodes() {
  static const std::array<const pellix::Sentinel*, 17> codes{
      &kInternal,    &kNotFound,           &kBadRequest,         &kNotEnabled,       &kBusy,
      &kNoSpace,     &kNameCollision,      &kBackendUnavailable, &kWormRetention,    &kNothingToMigrate,
      &kInterrupted, &kDriveStateConflict, &kDriveDeactivated,   &kDriveUnavailable, &kNotSupported, &kDriveMigrating, &kInvalidMask,
  };
  return codes;
}

// Compares addresses, which works because the inline constants are one object across the program.
// A foreign sentinel with the same text does not count.
bool IsCodeSentinel(const pellix::Sentinel* s) {
  if (s == nullptr) return false;
  for (const auto* c : AllCodes()) {
    if (c == s) return true;
  }
  return false;
}

// Goes from the outside in: the error itself, then its joined errors in order, each searched in
// depth, then its cause. The pointer refers into `err` and must not outlive it.
const pellix::Error* FirstServiceError(const pellix::Error& err) {
  for (const pellix::Error* e = &err; e != nullptr; e = e->cause()) {
    if (IsCodeSentinel(e->sentinel())) return e;
    for (const auto& j : e->joined()) {
      if (const auto* found = FirstServiceError(j)) return found;
    }
  }
  return nullptr;
}

}  // namespace

const pellix::Sentinel* CodeSentinel(std::string_view code) {
  for (const auto* c : AllCodes()) {
    if (c->text() == code) return c;
  }
  return nullptr;
}

pellix::Error NewError(const pellix::Sentinel& code, std::string msg) { return pellix::Error(code, std::move(msg)); }

// The code goes on the outside, so it wins over a code in the cause: kBusy around kNotFound reads
// as "ACL_BUSY".
pellix::Error NewError(const pellix::Sentinel& code, std::string msg, pellix::Error cause) {
  return pellix::Wrap(std::move(cause), code, std::move(msg));
}

pellix::Error NewErrorCode(std::string_view code, std::string msg) {
  const auto* s = CodeSentinel(code);
  return NewError(s != nullptr ? *s : kInternal, std::move(msg));
}

// The view is of the sentinel's text, not of the error, so it stays valid after `err` is gone.
std::optional<std::string_view> FindCode(const pellix::Error& err) {
  if (const auto* e = FirstServiceError(err)) return e->sentinel()->text();
  return std::nullopt;
}

std::string_view CodeOf(const pellix::Error& err) { return FindCode(err).value_or(kInternal.text()); }

// An error without a code matches nothing, not even "ACL_INTERNAL", although CodeOf reports that
// for it.
bool IsErrCode(const pellix::Error& err, std::string_view code) {
  const auto found = FindCode(err);
  return found && *found == code;
}

bool IsErrCode(const pellix::Error& err, const pellix::Sentinel& code) { return IsErrCode(err, code.text()); }

std::string_view UserMessage(std::string_view code) {
  if (code == kNameCollision.text()) {
    return "Name conflicts with another file in this folder. Remove the characters (\"*:<>?|\\) from the name to "
           "continue.";
  }
  if (code == kNoSpace.text()) return "Not enough storage space. Free up space, then try again.";
  if (code == kBackendUnavailable.text()) {
    return "Drive could not access this file or folder. Try again, or contact support if it persists.";
  }
  if (code == kWormRetention.text()) return "This file is under WORM retention. Permissions couldn't be modified.";
  return "Unexpected error occurred. Try again, or contact support if it persists.";
}

// Sets no code; the caller wraps the result in an error that has one.
pellix::Error NewPartialWriteError(std::int64_t failed, std::int64_t processed) {
  return pellix::WithDetail(pellix::Errorf("{} of {} nodes not updated", failed, processed),
                            PartialWriteError{failed, processed});
}

}  // namespace tavix::acl
