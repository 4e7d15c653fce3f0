/*
 * Builds and takes apart item ids, the unpadded base64url of "<drive uuid>:<path>", and brings
 * in-drive paths to one canonical form. Encoding canonicalises the path first, so different
 * spellings of a path give one id. Decoding runs the steps backwards (base64, split at the colon,
 * UUID, path) and canonicalises again, because an id may come from a client that built it by hand.
 * The functions keep no state between calls.
 */
#include "internal/xqsbackup/ids.h"

#include <cctype>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include "pellix/strconv/base64.h"
#include "pellix/strconv/strconv.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {

namespace {

pellix::Error PathError(std::string_view why) {
  return pellix::Error(kErrInvalidPath, fmt::format("{}: {}", kErrInvalidPath.text(), why));
}

pellix::Error IDError(std::string_view why) {
  return pellix::Error(kErrInvalidItemID, fmt::format("{}: {}", kErrInvalidItemID.text(), why));
}

// The canonical UUID text, 32 hex digits without hyphens, or the canonical text in
// braces; either letter case.
pellix::Result<model::Uuid> ParseDriveUuid(std::string_view text) {
  // 38 characters are the 36 of the canonical text plus two braces; the stripped text then falls
  // through to the length check below. Braces around the form without hyphens are refused by
  // length.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 32) {
    for (char c : text) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return pellix::Failf("invalid UUID format");
    }
    // The pieces are 8, 4, 4, 4 and 12 digits long, the grouping of the canonical text.
    const std::string hyphened = fmt::format("{}-{}-{}-{}-{}", text.substr(0, 8), text.substr(8, 4),
                                             text.substr(12, 4), text.substr(16, 4), text.substr(20));
    return tvorm::ParseUuid(hyphened);
  }
  if (text.size() != 36) return pellix::Failf("invalid UUID length: {}", text.size());
  return tvorm::ParseUuid(text);
}

}  // namespace

// Unpadded base64url; the reason a text is not one.
pellix::Result<std::string> DecodeRawBase64URL(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return pellix::Failf("illegal base64 data at input byte {}", i);
  }
  // Base64 turns 1, 2 or 3 bytes into 2, 3 or 4 characters, so a remainder of 1 cannot come from
  // whole bytes.
  if (text.size() % 4 == 1) return pellix::Failf("illegal base64 data at input byte {}", text.size() - 1);
  std::string padded(text);
  // Six characters get two "=", seven get one; the outer modulo keeps eight from getting four.
  padded.append((4 - text.size() % 4) % 4, '=');
  auto out = pellix::strconv::DecodeBase64URL(padded);
  if (!out) return pellix::Failf("illegal base64 data at input byte {}", text.size());
  return std::move(*out);
}

std::string EncodeRawBase64URL(std::string_view bytes) {
  std::string out = pellix::strconv::EncodeBase64URL(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string NormalizeNFC(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return std::string(text);
  const auto src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  if (nfc->isNormalized(src, status) && U_SUCCESS(status)) return std::string(text);
  // The check above may have left a failure code, and ICU calls do nothing when handed one, so it
  // is cleared before normalising.
  status = U_ZERO_ERROR;
  const icu::UnicodeString normalized = nfc->normalize(src, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

pellix::Result<std::string> CanonicalPath(std::string_view path) {
  if (path.empty()) return pellix::Fail(PathError("empty"));
  if (!pellix::strconv::ValidUTF8(path)) return pellix::Fail(PathError("not valid UTF-8"));
  if (path.find('\0') != std::string_view::npos) return pellix::Fail(PathError("contains NUL"));
  if (path.front() != '/') return pellix::Fail(PathError("must start with '/'"));
  // Normalising comes after the UTF-8 check, since ICU would replace bad bytes with U+FFFD and so
  // map different broken paths to one.
  std::string p = NormalizeNFC(path);
  if (p == "/") return p;
  while (!p.empty() && p.back() == '/') p.pop_back();
  // A path of slashes only, such as "///", has been stripped to nothing and means the root.
  if (p.empty()) return std::string("/");
  std::string_view rest = std::string_view(p).substr(1);
  while (true) {
    const auto pos = rest.find('/');
    const std::string_view seg = rest.substr(0, pos);
    // Trailing slashes are gone by now, so an empty segment means a doubled slash inside: "/a//b"
    // gives "a", then "" and fails.
    if (seg.empty() || seg == "." || seg == "..") {
      return pellix::Fail(PathError("contains empty/'.'/'..' segment"));
    }
    if (pos == std::string_view::npos) break;
    rest.remove_prefix(pos + 1);
  }
  return p;
}

pellix::Result<ItemID> EncodeItemID(const model::Uuid& drive_id, std::string_view path) {
  PX_ASSIGN_OR_RETURN(std::string canonical, CanonicalPath(path));
  return EncodeRawBase64URL(tvorm::ToString(drive_id) + ":" + canonical);
}

ItemID RootID(const model::Uuid& drive_id) { return EncodeRawBase64URL(tvorm::ToString(drive_id) + ":/"); }

pellix::Result<DecodedItemID> DecodeItemID(std::string_view id) {
  auto raw = DecodeRawBase64URL(id);
  if (!raw) return pellix::Fail(IDError(fmt::format("base64: {}", raw.error().message())));
  // The first colon is the separator because UUID text has none; later ones belong to the path, as
  // in "/a:b".
  const auto colon = raw->find(':');
  if (colon == std::string::npos) return pellix::Fail(IDError("missing \":\" separator"));
  auto drive = ParseDriveUuid(std::string_view(*raw).substr(0, colon));
  if (!drive) return pellix::Fail(IDError(fmt::format("drive_id: {}", drive.error().message())));
  auto path = CanonicalPath(std::string_view(*raw).substr(colon + 1));
  // Only the message is carried over, so the result does not match kErrInvalidPath.
  if (!path) return pellix::Fail(IDError(path.error().message()));
  return DecodedItemID{*drive, std::move(*path)};
}

}  // namespace tavix::xqsbackup
