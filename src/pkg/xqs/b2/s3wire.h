// The wire forms of the store's S3-compatible API: signature version 4 request signing,
// the few XML answers the client reads, and the JSON answers of the native API.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/error.h"

namespace tavix::xqs::b2 {

// The inner texts of every <tag>...</tag> (or empty for <tag/>) in document order, not
// unescaped; nested elements of the same name are not supported (the answers have none).
std::vector<std::string_view> XMLElements(std::string_view xml, std::string_view tag);
// The unescaped text of the first <tag> element, or "".
std::string XMLText(std::string_view xml, std::string_view tag);
std::string XMLEscape(std::string_view s);

struct S3ErrorAnswer {
  std::string code;
  std::string message;
};
S3ErrorAnswer ParseS3Error(std::string_view body);

struct VersionEntry {
  std::string key;
  std::string version_id;
};
struct VersionsPage {
  std::vector<VersionEntry> versions;  // versions and delete markers, in listing order
  bool truncated = false;
  std::string next_key_marker;
  std::string next_version_id_marker;
};
pellix::Result<VersionsPage> ParseVersionsPage(std::string_view body);

struct ObjectsPage {
  std::vector<std::string> keys;
  std::vector<std::string> common_prefixes;
  // Keys and prefixes merged in name order, as the listing delivers them.
  std::vector<std::string> names;
  bool truncated = false;
  std::string next_token;
};
pellix::Result<ObjectsPage> ParseObjectsPage(std::string_view body);

struct UploadsPage {
  std::vector<std::pair<std::string, std::string>> uploads;  // key, upload id
  bool truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
};
pellix::Result<UploadsPage> ParseUploadsPage(std::string_view body);

// A page of the native file listing.
struct NativeFile {
  std::string file_name;
  std::int64_t content_length = 0;
  std::map<std::string, std::string> file_info;
  std::int64_t upload_timestamp = 0;
};
struct NativeListPage {
  std::vector<NativeFile> files;
  std::optional<std::string> next_file_name;
};
pellix::Result<NativeListPage> ParseNativeListPage(std::string_view body);

struct NativeAuthAnswer {
  std::string api_url;
  std::string token;
  std::string account_id;
  std::string bucket_id;
  std::string bucket_name;
};
pellix::Result<NativeAuthAnswer> ParseNativeAuth(std::string_view body);

// Signature version 4. `headers` must hold "host" and "x-amz-*" fields to sign (names
// lower-cased); returns the Authorization value.
struct SigV4Input {
  std::string method;
  std::string canonical_uri;  // already encoded
  std::vector<std::pair<std::string, std::string>> query;  // raw pairs
  std::map<std::string, std::string> headers;               // lower-cased names
  std::string payload_hash;
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string amz_date;  // YYYYMMDD'T'HHMMSS'Z'
};
std::string SignV4(const SigV4Input& in);
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);
// The region of an endpoint host "s3.<region>.<domain>", else "us-east-1".
std::string RegionOf(std::string_view host);

std::string Base64(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);
std::string MD5(std::string_view bytes);
std::string SHA256Hex(std::string_view bytes);

}  // namespace tavix::xqs::b2
