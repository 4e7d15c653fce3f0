/*
 * Turns a creation time into the small JSON text of a snapshot's metadata file and back, and
 * decides which folder names count as snapshot ids. Decoding checks size, JSON shape and time
 * format, in that order, before the timestamp parser sees the text.
 */
#include "internal/snapshot/core/metadata.h"

#include <boost/json.hpp>

#include "pkg/tvorm/codec.h"

namespace tavix::snapshot::core {
namespace {

bool Digits(std::string_view s, std::size_t from, std::size_t n) {
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// RFC 3339 as written here: YYYY-MM-DDTHH:MM:SS, an optional fraction, then "Z" or an
// offset. The general timestamp reader also takes database forms (" BC", wider years)
// that a metadata file never holds.
bool IsRFC3339(std::string_view s) {
  // The size test comes after the first digit test but ahead of every direct index, so s[4] to
  // s[16] are never read past the end. Twenty characters is the shortest form, as in
  // 2024-01-02T03:04:05Z.
  if (!Digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2) ||
      s[10] != 'T' || !Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) {
    return false;
  }
  std::size_t p = 19;
  if (p < s.size() && s[p] == '.') {
    const std::size_t start = ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    if (p == start || p - start > 9) return false;
  }
  if (p + 1 == s.size() && s[p] == 'Z') return true;
  // 2024-01-02T03:04:05+02:00 has 25 characters: p is 19 and p + 6 is 25, so nothing may follow
  // the offset. Only the shape is tested; a month of 13 passes here.
  return p + 6 == s.size() && (s[p] == '+' || s[p] == '-') && Digits(s, p + 1, 2) && s[p + 3] == ':' && Digits(s, p + 4, 2);
}

}  // namespace

std::string EncodeMetadata(model::Time created_at) {
  boost::json::object o{{"createdAt", model::FormatRFC3339(created_at)}};
  return boost::json::serialize(o);
}

pellix::Result<model::Time> DecodeMetadata(std::string_view text) {
  if (text.size() > kMetadataReadLimit) return pellix::Failf("metadata larger than {} bytes", kMetadataReadLimit);
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return pellix::Failf("invalid metadata: {}", ec.message());
  const auto* o = v.if_object();
  if (o == nullptr) return pellix::Failf("invalid metadata: not an object");
  const auto* at = o->if_contains("createdAt");
  if (at == nullptr || !at->is_string()) return pellix::Failf("invalid metadata: no createdAt");
  const std::string_view text_at = at->as_string();
  if (!IsRFC3339(text_at)) return pellix::Failf("invalid metadata: createdAt {:?} is no RFC 3339 time", std::string(text_at));
  return tvorm::ParseTimestamp(text_at);
}

std::optional<model::Uuid> SnapshotEntryID(std::string_view name) {
  if (name.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Upper-case hex is refused, so each id has just one accepted spelling.
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  auto id = tvorm::ParseUuid(name);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace tavix::snapshot::core
