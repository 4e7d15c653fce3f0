#include <utility>

#include "internal/rsyncclient/rsyncclient.h"

namespace tavix::rsyncclient {
namespace {

pellix::Error Typed(const pellix::Sentinel& kind, std::string message, RsyncFailure detail) {
  return pellix::WithDetail(pellix::Error(kind, std::move(message)), std::move(detail));
}

bool HasExplicitAuth(const pellix::Error& err) {
  for (const pellix::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &kAuthError) {
      if (const std::any* d = e->detail()) {
        if (const auto* f = std::any_cast<RsyncFailure>(d); f && f->stderr_text.find("Permission denied") != std::string::npos) {
          return true;
        }
      }
    }
    for (const pellix::Error& j : e->joined()) {
      if (HasExplicitAuth(j)) return true;
    }
  }
  return false;
}

}  // namespace

pellix::Error AuthError(std::string text) {
  std::string msg = fmt::format("{}: {}", kAuthError.text(), text);
  return Typed(kAuthError, std::move(msg), {.stderr_text = std::move(text)});
}

pellix::Error ConnError(std::string text, Transport detected_transport, int detected_port) {
  std::string msg = detected_transport.empty() ? fmt::format("{}: {}", kConnError.text(), text)
                                               : fmt::format("{}: {} (detected {} on port {})", kConnError.text(), text,
                                                             detected_transport, detected_port);
  return Typed(
      kConnError, std::move(msg),
      {.stderr_text = std::move(text), .detected_transport = std::move(detected_transport), .detected_port = detected_port});
}

pellix::Error SrcNotFoundError(std::string text) {
  std::string msg = fmt::format("{}: {}", kSrcNotFoundError.text(), text);
  return Typed(kSrcNotFoundError, std::move(msg), {.stderr_text = std::move(text)});
}

pellix::Error SrcLockedError(std::string text) {
  std::string msg = fmt::format("{}: {}", kSrcLockedError.text(), text);
  return Typed(kSrcLockedError, std::move(msg), {.stderr_text = std::move(text)});
}

pellix::Error DiskFullError(std::string text) {
  std::string msg = fmt::format("{}: {}", kDiskFullError.text(), text);
  return Typed(kDiskFullError, std::move(msg), {.stderr_text = std::move(text)});
}

pellix::Error PartialTransferError(int exit_code, std::string text) {
  std::string msg = fmt::format("{} (exit code {}): {}", kPartialTransferError.text(), exit_code, text);
  return Typed(kPartialTransferError, std::move(msg), {.stderr_text = std::move(text), .exit_code = exit_code});
}

bool IsExplicitAuthError(const pellix::Error& err) { return HasExplicitAuth(err); }

}  // namespace tavix::rsyncclient
