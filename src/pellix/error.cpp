#include "pellix/error.h"

namespace pellix {

Error::Error(std::string message) : text_(std::move(message)) {}

Error::Error(const Sentinel& sentinel) : text_(sentinel.text()), sentinel_(&sentinel) {}

Error::Error(const Sentinel& sentinel, std::string message)
    : text_(std::move(message)), sentinel_(&sentinel) {}

std::string Error::message() const {
  if (!joined_.empty()) {
    std::string out;
    for (const auto& e : joined_) {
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
  e.cause_ = std::make_shared<const Error>(std::move(cause));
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

}  // namespace pellix
