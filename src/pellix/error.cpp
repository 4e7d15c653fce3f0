/*
 * Builds error values, renders their text and searches them by identity or kind. Wrap puts each
 * cause one level below its prefix, while Join holds its errors side by side, so an error is a
 * tree. Is and KindOf walk that tree alike: they look at a level itself, then its joined errors by
 * recursion, then step to its cause.
 */
#include "pellix/error.h"

namespace pellix {

Error::Error(std::string message) : text_(std::move(message)) {}

Error::Error(Kind kind, std::string message) : text_(std::move(message)), kind_(kind) {}

// Only the sentinel's address is kept, so the sentinel must outlive the error and its copies.
Error::Error(const Sentinel& sentinel) : text_(sentinel.text()), sentinel_(&sentinel), kind_(sentinel.kind()) {}

Error::Error(const Sentinel& sentinel, std::string message)
    : text_(std::move(message)), sentinel_(&sentinel), kind_(sentinel.kind()) {}

std::string Error::message() const {
  if (!joined_.empty()) {
    std::string out;
    for (const auto& e : joined_) {
      // The separator depends on the text so far, so leading joined errors with empty messages
      // leave no stray "; ".
      if (!out.empty()) out += "; ";
      out += e.message();
    }
    return out;
  }
  if (!cause_) return text_;
  if (text_.empty()) return cause_->message();
  return text_ + ": " + cause_->message();
}

Error Wrap(Error cause, std::string prefix) {
  Error e;
  e.text_ = std::move(prefix);
  // The cause is shared and const, so copying a wrapped error doesn't copy the chain below it.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Wrap(Error cause, const Sentinel& sentinel, std::string prefix) {
  Error e = Wrap(std::move(cause), std::move(prefix));
  e.sentinel_ = &sentinel;
  e.kind_ = sentinel.kind();
  return e;
}

Error Join(std::vector<Error> errors) {
  if (errors.size() == 1) return std::move(errors.front());
  Error e;
  e.joined_ = std::move(errors);
  return e;
}

bool Is(const Error& err, const Sentinel& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &sentinel) return true;
    for (const auto& j : e->joined()) {
      if (Is(j, sentinel)) return true;
    }
  }
  return false;
}

Kind KindOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != Kind::kNone) return e->kind();
    for (const auto& j : e->joined()) {
      if (Kind k = KindOf(j); k != Kind::kNone) return k;
    }
  }
  return Kind::kNone;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNone: return "";
    case Kind::kInvalid: return "invalid";
    case Kind::kNotFound: return "not found";
    case Kind::kConflict: return "conflict";
    case Kind::kPermission: return "permission";
    case Kind::kUnauthenticated: return "unauthenticated";
    case Kind::kUnavailable: return "unavailable";
    case Kind::kCanceled: return "canceled";
    case Kind::kDeadline: return "deadline";
    case Kind::kTooMany: return "too many";
    case Kind::kInternal: return "internal";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

}  // namespace pellix
