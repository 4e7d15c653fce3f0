/*
 * Answers the requests of a small identity platform and Graph from one section of the simulator's
 * state. Serve() parses a request into a Call, and Route() picks the sign-in endpoints or Graph().
 * A successful sign-in ends in Issue(), and Graph() goes on only when Verify() accepts the token
 * it made. Handlers read a copy of the section and write through ChangeTenant(), which finds the
 * tenant again in the live state. The tenant's version, raised by Seed(), drives the delta
 * listings. mu_ guards the request record and the device codes.
 */
#include "sim/msgraph/service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "brevane/pkg/util/rfc3339.h"
#include "pellix/strconv/base64.h"

namespace tavsim::msgraph {
namespace {

namespace json = boost::json;

// 8 MiB. Serve() answers 413 when the body cannot be read within this limit.
constexpr std::size_t kMaxBody = 8 << 20;
// Serves both as the offset of the "exp" claim and as the "expires_in" told to clients, so the two
// cannot drift apart. Verify() refuses a token from the second "exp" names: one issued at 1000
// works through 4598 and fails from 4599.
constexpr std::int64_t kTokenLifetime = 3599;
// In seconds, 15 minutes. An older code is refused by DevicePoll and Approve and is dropped when
// the next sign-in starts.
constexpr std::int64_t kDeviceCodeLifetime = 900;
constexpr std::string_view kAssertionType = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string NewID() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// A missing key and a value of another type both give "", which callers treat as not given. Where
// a default must apply only to a missing key, they test contains() first.
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The writing counterpart of ArrayOf: it creates the array, and replaces a value of another type
// with an empty one. The reference points into o and ends when o gets new keys.
json::array& ArrayAt(json::object& o, std::string_view key) {
  json::value& v = o[key];
  if (!v.is_array()) v = json::array();
  return v.as_array();
}

// The result points into o, so o has to outlive it. The static empty array stands in for a missing
// one, which lets callers loop without a test of their own.
const json::array& ArrayOf(const json::object& o, std::string_view key) {
  static const json::array kEmpty;
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_array() ? v->as_array() : kEmpty;
}

// Returns the first match and skips entries that are no objects. A record without the key reads as
// "", so a search for "" finds it. The pointer lasts only until the array grows or shrinks.
json::object* FindBy(json::array& records, std::string_view key, std::string_view value) {
  for (auto& r : records) {
    if (r.is_object() && Str(r.as_object(), key) == value) return &r.as_object();
  }
  return nullptr;
}
const json::object* FindBy(const json::array& records, std::string_view key, std::string_view value) {
  for (const auto& r : records) {
    if (r.is_object() && Str(r.as_object(), key) == value) return &r.as_object();
  }
  return nullptr;
}

// Removes the records for which pred holds; how many went.
std::size_t EraseIf(json::array& records, const std::function<bool(const json::value&)>& pred) {
  std::size_t gone = 0;
  for (auto it = records.begin(); it != records.end();) {
    if (pred(*it)) {
      it = records.erase(it);
      ++gone;
    } else {
      ++it;
    }
  }
  return gone;
}

// Gives a copy, so a handler works on one consistent picture of the section while other requests
// change the state. Changes made to the copy reach nobody.
json::object SectionOf(const tavsim::core::State& state) {
  json::value v = state.Section(kSection);
  return v.is_object() ? std::move(v.as_object()) : json::object();
}

// The parts of a JWT carry no "=" padding. Four bytes encode to eight characters ending in "==",
// and six of them remain.
std::string Base64RawURL(std::string_view data) {
  std::string s = pellix::strconv::EncodeBase64URL(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}
// Puts back the padding that Base64RawURL removed: six characters get "==" to make the multiple of
// four the encoding works in.
std::optional<std::string> DecodeRawURL(std::string_view text) {
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  return pellix::strconv::DecodeBase64URL(padded);
}

// The raw 32 bytes, not hex text. Callers encode them where they have to be stored as JSON.
std::string Sha256(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string Hex(std::string_view data) {
  std::string out;
  // The loop variable is unsigned, so a byte above 0x7f does not turn into a negative number: 0x0a
  // 0xff gives "0aff".
  for (unsigned char c : data) out += fmt::format("{:02x}", c);
  return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not tell how much of
// a signature or digest was right. It reads one length from both sides, hence the size test before
// it.
bool SameBytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string TimeText(std::int64_t unix_seconds) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)));
}

// An error text that may quote what a client sent: bytes outside printable ASCII become
// "?", so the answer stays valid JSON whatever was quoted.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7f) ch = '?';
  }
  return out;
}

std::string GraphError(std::string_view code, std::string_view message) {
  // Only the message is filtered, because it may quote the request. The codes are the callers' own
  // literals.
  return json::serialize(json::object{{"error", json::object{{"code", code}, {"message", Printable(message)}}}});
}

// The identity platform's error form.
std::string LoginError(std::string_view error, std::int64_t code, std::string_view text) {
  // The number appears twice, since clients look in either place: 90002 gives a description
  // starting "AADSTS90002: " and the list [90002].
  return json::serialize(json::object{{"error", error},
                                      {"error_description", Printable(fmt::format("AADSTS{}: {}", code, text))},
                                      {"error_codes", json::array{code}}});
}

std::optional<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  // The overload with an error code reports bad JSON without throwing. Valid JSON that is no
  // object, such as an array, is refused in the same way.
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// An x-www-form-urlencoded body; nullopt when it does not read as one.
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body) {
  auto q = boost::urls::parse_query(body);
  if (!q) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::map<std::string, std::string> out;
  // Keys and values are both decoded, with "+" as a space: "a+b%2Fc" becomes "a b/c". A key
  // without "=" maps to "", and of a repeated key the last value stays.
  for (auto p : *q) out[p.key.decode(opts)] = p.has_value ? p.value.decode(opts) : std::string();
  return out;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> ReadCertificate(std::string_view der) {
  // d2i_X509 moves the pointer it is given past what it has read, so it gets a local one. Bytes
  // that are no certificate give a null result.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Checks sig as a SHA-256 signature over input with the public key of the DER certificate. It
// looks at neither the dates of the certificate nor the header of the token: ClientCredentials
// checks "alg" before this call and the registered end date after it.
bool VerifyRS256(std::string_view der, std::string_view input, std::string_view sig) {
  auto cert = ReadCertificate(der);
  if (!cert) return false;
  std::unique_ptr<EVP_PKEY, PKeyFree> key(X509_get_pubkey(cert.get()));
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return false;
  // OpenSSL returns 1 for success alone, 0 for a signature that does not match and negative values
  // for errors, so the results are compared with 1 and not used as truth values. The outcome is
  // kept in ok so that the context is freed on both paths.
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// A compact JWT: its header and claims (decoded), the signing input and the signature.
struct Jwt {
  json::object header;
  json::object claims;
  // The text "header.claims" exactly as received. A signature covers these bytes, and serialising
  // the parsed objects again could order or space them differently.
  std::string input;
  std::string signature;
};
// Takes the token apart and checks no signature, so the claims are only what the sender says until
// the caller has verified them. For "h.c.s" the dots are at 1 and 3, which gives the parts "h",
// "c" and "s".
std::optional<Jwt> SplitJwt(std::string_view token) {
  const auto a = token.find('.');
  const auto b = a == std::string_view::npos ? a : token.find('.', a + 1);
  // Exactly two dots are accepted: fewer leave a part out, and a third would end up inside the
  // signature.
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) return std::nullopt;
  auto h = DecodeRawURL(token.substr(0, a));
  auto c = DecodeRawURL(token.substr(a + 1, b - a - 1));
  auto s = DecodeRawURL(token.substr(b + 1));
  if (!h || !c || !s) return std::nullopt;
  auto ho = ParseObject(*h);
  auto co = ParseObject(*c);
  if (!ho || !co) return std::nullopt;
  return Jwt{std::move(*ho), std::move(*co), std::string(token.substr(0, b)), std::move(*s)};
}

std::int64_t IntOr(const json::object& o, std::string_view key, std::int64_t fallback) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return fallback;
  // A parsed number that fits is held as a signed integer, while a size stored by this code is
  // unsigned, so both forms are read. Floating-point numbers and strings give the fallback: an
  // "exp" written as 1e9 counts as missing.
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  return fallback;
}

bool IsTrue(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // Nothing but the boolean true counts. An item with "folder": "true" or "folder": 1 is therefore
  // laid out as a file.
  return v != nullptr && v->is_bool() && v->as_bool();
}

// An administrator's token has no "roles" claim, so this is false for it. Users() lets that kind
// of token into the directory by its kind instead.
bool HasRole(const json::object& claims, std::string_view role) {
  for (const auto& r : ArrayOf(claims, "roles")) {
    if (r.is_string() && r.as_string() == role) return true;
  }
  return false;
}

// A seeded path below the drive root: non-empty segments, none "." or "..".
std::optional<std::vector<std::string>> SplitItemPath(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string seg(path.substr(0, slash));
    // Catches a leading slash and a double one, both of which give an empty segment, as well as
    // "." and "..".
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    out.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    // After "a/" nothing is left, and the loop would end as if the path had been "a". The trailing
    // slash is refused here instead.
    if (path.empty()) return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Turns a seeded drive into the flat list that Drive() serves. The root is the first item and
// every folder stands before what it holds, with folders that are only implied by a path added on
// the way. For user "u1" the path "A/B/c.txt" gives "root-u1", then "u1-1" for A, "u1-2" for B and
// "u1-3" for the file. The first bad item fails the whole drive.
pellix::Result<json::object> NormaliseDrive(std::string_view uid, const json::object& seed) {
  json::object drive;
  drive["id"] = seed.contains("id") ? Str(seed, "id") : "b!" + std::string(uid);
  const std::string root_id = "root-" + std::string(uid);
  json::array items;
  // The root's parent id is empty and it has no "parentPath", so it is never listed as a child and
  // shows no parent reference. Drive() relies on it being the first item.
  items.push_back(json::object{{"id", root_id}, {"name", "root"}, {"root", true}, {"folder", true}, {"parentId", ""}});
  // Maps a folder's path to its id. The root is entered under "", so top-level items find their
  // parent in the same way as deeper ones.
  std::map<std::string, std::string> folder_ids{{"", root_id}};
  std::set<std::string> files;
  std::set<std::string> ids{root_id};
  int n = 0;
  auto next_id = [&](const json::object* given) -> pellix::Result<std::string> {
    // The counter moves only for items without an id of their own. A generated id can also meet a
    // given one: if an item was given "u1-2", the second generated id fails as a duplicate.
    std::string id = given != nullptr && given->contains("id") ? Str(*given, "id") : fmt::format("{}-{}", uid, ++n);
    if (id.empty() || !ids.insert(id).second) return pellix::Failf("drive of {}: item id \"{}\" is given twice", uid, id);
    return id;
  };
  // Makes a folder unless its path is known, and returns the path so that the caller can go on
  // with it as the next parent. given is null for a folder that is only implied, which then gets a
  // generated id.
  auto add_folder = [&](const std::string& parent_path, const std::string& name,
                        const json::object* given) -> pellix::Result<std::string> {
    const std::string path = parent_path.empty() ? name : parent_path + "/" + name;
    if (folder_ids.contains(path)) return path;
    PX_ASSIGN_OR_RETURN(std::string id, next_id(given));
    items.push_back(json::object{{"id", id}, {"name", name}, {"folder", true}, {"parentId", folder_ids[parent_path]},
                                 {"parentPath", parent_path}});
    folder_ids[path] = id;
    return path;
  };
  for (const auto& v : ArrayOf(seed, "items")) {
    if (!v.is_object()) return pellix::Failf("drive of {}: an item is no object", uid);
    const auto& it = v.as_object();
    const std::string path = Str(it, "path");
    auto segs = SplitItemPath(path);
    if (!segs) return pellix::Failf("drive of {}: bad item path \"{}\"", uid, path);
    std::string parent;
    // Goes over every segment but the last. For "A/B/c.txt" it ensures "A" and then "A/B", and
    // parent ends as "A/B".
    for (std::size_t i = 0; i + 1 < segs->size(); ++i) {
      const std::string below = parent.empty() ? (*segs)[i] : parent + "/" + (*segs)[i];
      // Has to come before add_folder, which knows only folders and would create one under the
      // path of an existing file.
      if (files.contains(below)) return pellix::Failf("drive of {}: \"{}\" lies below a file", uid, path);
      PX_ASSIGN_OR_RETURN(parent, add_folder(parent, (*segs)[i], nullptr));
    }
    // A folder implied by an earlier item counts as given. After "A/B/c.txt" an entry for the
    // folder "A" is refused, so a folder that needs an id of its own has to be listed before its
    // contents.
    if (folder_ids.contains(path) || files.contains(path)) {
      return pellix::Failf("drive of {}: \"{}\" is given twice", uid, path);
    }
    if (IsTrue(it, "folder")) {
      // Of a folder's entry only the path and the id are used.
      PX_TRY(add_folder(parent, segs->back(), &it));
      continue;
    }
    files.insert(path);
    PX_ASSIGN_OR_RETURN(std::string id, next_id(&it));
    const std::string content = Str(it, "content");
    // The size is the content's length in bytes, so it always agrees with what a download returns.
    // "modified" and "mimeType" are stored only when given, and Drive() fills in defaults for
    // them.
    json::object item{{"id", id}, {"name", segs->back()}, {"parentId", folder_ids[parent]},
                      {"parentPath", parent}, {"content", content}, {"size", content.size()}};
    if (it.contains("modified")) item["modified"] = Str(it, "modified");
    if (it.contains("mimeType")) item["mimeType"] = Str(it, "mimeType");
    items.push_back(std::move(item));
  }
  drive["items"] = std::move(items);
  return drive;
}

namespace {

// A message's MIME text from its seeded fields, unless it gives "mime" itself.
std::string MimeOf(const json::object& m) {
  // A given "mime" is served as it stands, and the other fields do not change it. Otherwise the
  // Message-ID has the same form as the "internetMessageId" in the message listing, so the two
  // match.
  if (m.contains("mime")) return Str(m, "mime");
  return fmt::format(
      "From: {}\r\nTo: {}\r\nSubject: {}\r\nMessage-ID: <{}@tavsim.invalid>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n{}\r\n",
      Str(m, "from"), Str(m, "to"), Str(m, "subject"), Str(m, "id"), Str(m, "body"));
}

json::object Recipient(std::string_view address) {
  // A seed names only an address, so it serves as the display name too.
  return json::object{{"emailAddress", json::object{{"name", address}, {"address", address}}}};
}

}  // namespace

// The working data of one request, filled in stages: Serve() sets the path, query, body and base,
// and Graph() adds the claims, the section and the tenant. tenant points into section, so section
// must not be replaced or copied elsewhere while tenant is in use.
struct Service::Call {
  pellix::http::Request& r;
  std::vector<std::string> segs;  // decoded
  std::map<std::string, std::string> query;
  std::string body;
  std::string base;  // "http://<host>", where links point
  // Goes into the request record. It stays "none" without a bearer token and on the sign-in
  // endpoints, becomes "invalid" for a token that fails, and is otherwise the token's "idtyp",
  // "user" or "app".
  std::string kind = "none";
  json::object claims;             // of a valid token
  json::object section;            // a copy of the state section
  json::object* tenant = nullptr;  // in section, the token's tenant

  // Matches the segments from index from on, with "*" for any one segment. The count has to fit
  // exactly: "/v1.0/applications/42/addPassword" matches {"*", "addPassword"} from 2, since 2 + 2
  // is 4. A match therefore also proves that the segments named by the pattern can be indexed.
  bool Is(std::string_view method, std::initializer_list<std::string_view> pattern, std::size_t from) const {
    if (r.method != method || segs.size() != pattern.size() + from) return false;
    std::size_t i = from;
    for (std::string_view p : pattern) {
      if (p != "*" && segs[i] != p) return false;
      ++i;
    }
    return true;
  }
};

// The signing key is kept in the state, so a service built later on the same state still accepts
// tokens issued before. If the random source fails, key_ stays empty and Verify() refuses every
// token. Failure is only logged, since a constructor has no status to return.
Service::Service(tavsim::core::State& state, pellix::logger::LoggerPtr log) : state_(state), log_(std::move(log)) {
  auto st = state_.Update([&](json::object& doc) -> pellix::Status {
    json::value& sec = doc[kSection];
    if (!sec.is_object()) sec = json::object();
    std::string key = Str(sec.as_object(), "signingKey");
    if (key.empty()) {
      unsigned char raw[32];
      if (RAND_bytes(raw, sizeof raw) != 1) return pellix::Failf("random source failed");
      // 32 random bytes become 64 hex digits, because the state holds JSON text. Sign() uses those
      // digits themselves as the key and does not decode them.
      key = Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
      sec.as_object()["signingKey"] = key;
    }
    key_ = key;
    return pellix::Ok();
  });
  if (!st) log_->Error("msgraph: keep the token key: {}", st.error());
}

// HMAC-SHA256 over the input, as 32 raw bytes. Issue() encodes them for the token, and Verify()
// compares them with the decoded signature.
std::string Service::Sign(std::string_view input) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// Adds the times and a fresh "uti" to the caller's claims, replacing any of the same name. The
// "uti" makes two tokens differ even when they are issued in the same second. The text that is
// signed is the very text that is sent.
std::string Service::Issue(json::object claims, std::int64_t lifetime) const {
  const std::int64_t now = Now();
  claims["iat"] = now;
  claims["nbf"] = now;
  claims["exp"] = now + lifetime;
  claims["uti"] = NewID();
  const std::string input = Base64RawURL(json::serialize(json::object{{"typ", "JWT"}, {"alg", "HS256"}})) + "." +
                            Base64RawURL(json::serialize(claims));
  return input + "." + Base64RawURL(Sign(input));
}

// Nothing from the claims is used before the signature matches. The algorithm is fixed to the one
// Issue() writes, so a token cannot choose another. A token without "exp" reads as 0 and has
// expired.
std::optional<json::object> Service::Verify(std::string_view token) const {
  auto jwt = SplitJwt(token);
  if (!jwt || key_.empty() || Str(jwt->header, "alg") != "HS256") return std::nullopt;
  if (!SameBytes(jwt->signature, Sign(jwt->input))) return std::nullopt;
  if (IntOr(jwt->claims, "exp", 0) <= Now()) return std::nullopt;
  return std::move(jwt->claims);
}

// Runs a request from parsing to the written answer. Requests that fail to parse are logged and
// recorded too, so "msgraph.requests" shows everything that got this far.
void Service::Serve(pellix::http::ResponseWriter& w, pellix::http::Request& r) {
  Call c{.r = r};
  Answer answer;
  auto body = r.ReadAll(kMaxBody);
  auto url = boost::urls::parse_origin_form(r.target);
  if (!body) {
    answer = {413, GraphError("RequestEntityTooLarge", "request body too large")};
  } else if (!url) {
    answer = {400, GraphError("BadRequest", "malformed request target")};
  } else {
    c.body = std::move(*body);
    // Splitting comes before decoding, so an encoded slash stays inside its segment: "a%2Fb" is
    // one segment "a/b".
    for (auto seg : url->segments()) c.segs.push_back(seg);
    for (auto p : url->params()) c.query[p.key] = p.value;
    // Links, the verification address and the expected token audience are all built on the Host
    // header, so they match the address the client itself used.
    c.base = "http://" + r.headers.Get("Host");
    answer = Route(c);
  }
  log_->Info("msgraph {} {} -> {}", r.method, r.raw_path, answer.status);
  {
    // The lock covers only the record. Route() has to run without it, since DeviceCodeStart and
    // DevicePoll take the same mutex, which is not recursive.
    std::lock_guard lock(mu_);
    requests_.push_back(json::object{{"method", r.method},
                                     {"path", r.raw_path},
                                     {"query", r.raw_query},
                                     {"token", c.kind},
                                     {"status", answer.status}});
  }
  w.Header().Set("Content-Type", answer.content_type);
  w.WriteHeader(answer.status);
  if (!answer.body.empty()) (void)w.Write(answer.body);  // a peer that went away is no concern here
}

// Sign-in paths have the form "/{tenant}/oauth2/v2.0/{endpoint}" and are tried first. An unknown
// endpoint there falls through to the 404 at the end.
Service::Answer Service::Route(Call& c) {
  if (c.segs.size() == 4 && c.segs[1] == "oauth2" && c.segs[2] == "v2.0") {
    if (c.r.method != "POST") {
      return {405, LoginError("invalid_request", 900561, "The endpoint only accepts POST requests.")};
    }
    if (c.segs[3] == "token") return Token(c, c.segs[0]);
    // The tenant in the path is not passed on: a device-code sign-in gets its tenant from the
    // approval.
    if (c.segs[3] == "devicecode") return DeviceCodeStart(c);
  }
  if (!c.segs.empty() && (c.segs[0] == "v1.0" || c.segs[0] == "beta")) return Graph(c);
  return {404, GraphError("Request_ResourceNotFound", "no such resource")};
}

// ---- Identity platform ----

Service::Answer Service::DeviceCodeStart(Call& c) {
  auto form = ParseForm(c.body);
  // Indexing the map creates a missing key as "", so a field that is absent and one that is empty
  // are refused alike.
  if (!form || (*form)["client_id"].empty()) {
    return {400, LoginError("invalid_request", 900144, "The request body must contain the following parameter: 'client_id'.")};
  }
  if ((*form)["scope"].empty()) {
    return {400, LoginError("invalid_request", 900144, "The request body must contain the following parameter: 'scope'.")};
  }
  unsigned char raw[4];
  if (RAND_bytes(raw, sizeof raw) != 1) return {500, LoginError("server_error", 50000, "random source failed")};
  // An empty tenant_id marks a sign-in that waits for approval. Approve() fills it in, or
  // DevicePoll does for a tenant that approves at once.
  DeviceCode code{.device_code = NewID(),
                  .user_code = Hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw)),
                  .client_id = (*form)["client_id"],
                  .tenant_id = {},
                  .expires = Now() + kDeviceCodeLifetime};
  // Four random bytes give eight hex digits, made upper case here. Approve() compares the code
  // exactly, so it must be given in this form.
  for (auto& ch : code.user_code) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Built before the code is moved into the list below, which would leave these strings empty.
  json::object out{{"device_code", code.device_code},
                   {"user_code", code.user_code},
                   {"verification_uri", c.base + "/devicelogin"},
                   {"expires_in", kDeviceCodeLifetime},
                   {"interval", 1},
                   {"message", fmt::format("To sign in, open {}/devicelogin and enter the code {}.", c.base, code.user_code)}};
  std::lock_guard lock(mu_);
  // Polling removes only the code it asks about, so sign-ins that were abandoned are cleared here
  // whenever a new one starts.
  std::erase_if(device_codes_, [](const DeviceCode& d) { return d.expires <= Now(); });
  device_codes_.push_back(std::move(code));
  return {200, json::serialize(out)};
}

Service::Answer Service::Token(Call& c, const std::string& tenant) {
  auto form = ParseForm(c.body);
  // Searched for within the header and not compared as a whole, because a charset may follow the
  // type.
  if (!form || c.r.headers.Get("Content-Type").find("application/x-www-form-urlencoded") == std::string::npos) {
    return {400, LoginError("invalid_request", 900144, "The request body must be form encoded.")};
  }
  const std::string grant = (*form)["grant_type"];
  // The tenant of the path does not matter for this grant, which lets clients poll under a general
  // name such as "organizations".
  if (grant == kDeviceGrant) return DevicePoll(*form);
  if (grant != "client_credentials") {
    return {400, LoginError("unsupported_grant_type", 70003, "The app requested an unsupported grant type.")};
  }
  return ClientCredentials(c, tenant, *form);
}

// Turns an approved device code into an administrator's token. The code is looked up and erased
// under one lock, so two polls at the same time cannot both redeem it. The token is made after the
// lock is released, and the code is spent even if that fails.
Service::Answer Service::DevicePoll(std::map<std::string, std::string>& form) {
  std::string tenant_id;
  {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find_if(device_codes_, [&](const DeviceCode& d) { return d.device_code == form["device_code"]; });
    // A code that belongs to another client gets the same answer as an unknown one, so the answer
    // does not tell that it exists.
    if (it == device_codes_.end() || it->client_id != form["client_id"]) {
      return {400, LoginError("invalid_grant", 70000, "The provided value for the input parameter 'device_code' is not valid.")};
    }
    if (it->expires <= Now()) {
      device_codes_.erase(it);
      return {400, LoginError("expired_token", 70020, "The provided authorization code or refresh token has expired.")};
    }
    if (it->tenant_id.empty()) {
      // A tenant that approves every device-code sign-in at once (the local run's).
      const json::object sec = SectionOf(state_);
      // The first such tenant in the list takes the sign-in. Later ones with the same setting are
      // not considered.
      for (const auto& t : ArrayOf(sec, "tenants")) {
        if (t.is_object() && IsTrue(t.as_object(), "approveDeviceCodes")) {
          it->tenant_id = Str(t.as_object(), "id");
          break;
        }
      }
    }
    // Still without a tenant, so the code stays in the list and the client may ask again.
    if (it->tenant_id.empty()) {
      return {400, LoginError("authorization_pending", 70016, "OAuth 2.0 device flow error. Authorization is pending.")};
    }
    tenant_id = it->tenant_id;
    device_codes_.erase(it);
  }
  auto token = AdminToken(tenant_id);
  if (!token) return {400, LoginError("invalid_grant", 90002, token.error().message())};
  return {200, json::serialize(json::object{{"token_type", "Bearer"},
                                            {"expires_in", kTokenLifetime},
                                            {"ext_expires_in", kTokenLifetime},
                                            {"access_token", *token}})};
}

// Checks in a fixed order: the tenant, the application, the scope, the credential and last the
// service principal. The first failure decides the error code. tenant, app, cert and sp all point
// into sec, the copy taken at the start, so it has to live to the end of the method.
Service::Answer Service::ClientCredentials(Call& c, const std::string& tenant_id,
                                           std::map<std::string, std::string>& form) {
  const json::object sec = SectionOf(state_);
  const json::object* tenant = FindBy(ArrayOf(sec, "tenants"), "id", tenant_id);
  if (tenant == nullptr) {
    return {400, LoginError("invalid_request", 90002, fmt::format("Tenant '{}' not found.", tenant_id))};
  }
  const std::string client_id = form["client_id"];
  const json::object* app = FindBy(ArrayOf(*tenant, "applications"), "appId", client_id);
  if (app == nullptr) {
    return {400, LoginError("unauthorized_client", 700016,
                            fmt::format("Application with identifier '{}' was not found in the directory.", client_id))};
  }
  if (!form["scope"].starts_with(c.base + "/.default")) {
    return {400, LoginError("invalid_scope", 1002012,
                            "The provided value for scope is not valid. Client credential flows must have a scope value "
                            "with /.default suffixed to the resource identifier.")};
  }
  const std::int64_t now = Now();
  // The mere presence of a secret selects this branch, so an assertion in the same form is then
  // ignored.
  if (form.contains("client_secret")) {
    const std::string digest = Sha256(form["client_secret"]);
    bool ok = false;
    for (const auto& p : ArrayOf(*app, "passwordCredentials")) {
      if (!p.is_object()) continue;
      auto want = pellix::strconv::DecodeBase64(Str(p.as_object(), "secretDigest"));
      // Only digests are stored, so the digest of the given secret is compared. An application may
      // hold several secrets, and one that matches and has not expired is enough. A credential
      // without "end" reads as 0 and counts as expired.
      if (want && SameBytes(*want, digest) && IntOr(p.as_object(), "end", 0) > now) ok = true;
    }
    if (!ok) return {401, LoginError("invalid_client", 7000215, "Invalid client secret provided.")};
  } else if (form["client_assertion_type"] == kAssertionType) {
    auto jwt = SplitJwt(form["client_assertion"]);
    if (!jwt || Str(jwt->header, "alg") != "RS256") {
      return {401, LoginError("invalid_client", 50027, "JWT token is invalid or malformed.")};
    }
    // "x5t" is the unpadded base64url SHA-1 of the certificate, the form CreateApplication stores
    // as "thumbprint". It only selects the certificate, and the proof is the signature checked
    // below.
    const std::string x5t = Str(jwt->header, "x5t");
    const json::object* cert = nullptr;
    for (const auto& k : ArrayOf(*app, "keyCredentials")) {
      if (k.is_object() && Str(k.as_object(), "thumbprint") == x5t) cert = &k.as_object();
    }
    if (cert == nullptr) {
      return {401, LoginError("invalid_client", 700027,
                              "The certificate with identifier used to sign the client assertion is not registered on application.")};
    }
    auto der = pellix::strconv::DecodeBase64(Str(*cert, "key"));
    // Comes before the claims are looked at, which until now are only what the sender wrote.
    if (!der || !VerifyRS256(*der, jwt->input, jwt->signature)) {
      return {401, LoginError("invalid_client", 700027, "Client assertion failed signature validation.")};
    }
    // The audience has to be the address of this tenant's token endpoint, so an assertion made for
    // another tenant does not work here.
    if (Str(jwt->claims, "aud") != c.base + "/" + tenant_id + "/oauth2/v2.0/token") {
      return {401, LoginError("invalid_client", 700212, "No matching federated identity record found for presented assertion audience.")};
    }
    if (Str(jwt->claims, "iss") != client_id || Str(jwt->claims, "sub") != client_id) {
      return {401, LoginError("invalid_client", 700021, "Client assertion application identifier doesn't match 'client_id' parameter.")};
    }
    // A start up to 300 seconds ahead is allowed for clocks that differ, while the end gets no
    // allowance. At 1000 an "nbf" of 1300 passes and 1301 fails, and an "exp" of 1000 fails. A
    // missing "nbf" passes, a missing "exp" does not.
    if (IntOr(jwt->claims, "exp", 0) <= now || IntOr(jwt->claims, "nbf", now) > now + 300) {
      return {401, LoginError("invalid_client", 700024, "Client assertion is not within its valid time range.")};
    }
    // Uses the end date given at registration, not the dates inside the certificate.
    if (IntOr(*cert, "end", 0) <= now) {
      return {401, LoginError("invalid_client", 700027, "The certificate used to sign the client assertion has expired.")};
    }
  } else {
    return {401, LoginError("invalid_client", 7000218,
                            "The request body must contain the following parameter: 'client_assertion' or 'client_secret'.")};
  }
  const json::object* sp = FindBy(ArrayOf(*tenant, "servicePrincipals"), "appId", client_id);
  if (sp == nullptr) {
    return {400, LoginError("invalid_client", 7000229, "The client application is missing service principal in the tenant.")};
  }
  // Roles are collected from the grants on the service principal, by turning role ids into the
  // names Graph checks. An id outside kGraphRoles is dropped. The list is fixed in the token, so a
  // later grant shows only after a new sign-in, and without grants the token is still issued with
  // an empty list.
  json::array roles;
  for (const auto& a : ArrayOf(*sp, "appRoleAssignments")) {
    if (!a.is_object()) continue;
    for (const auto& [name, id] : kGraphRoles) {
      if (Str(a.as_object(), "appRoleId") == id) roles.push_back(json::string(name));
    }
  }
  const std::string token = Issue(json::object{{"aud", c.base},
                                               {"tid", tenant_id},
                                               {"idtyp", "app"},
                                               {"appid", client_id},
                                               {"oid", Str(*sp, "id")},
                                               {"roles", std::move(roles)}},
                                  kTokenLifetime);
  return {200, json::serialize(json::object{{"token_type", "Bearer"},
                                            {"expires_in", kTokenLifetime},
                                            {"ext_expires_in", kTokenLifetime},
                                            {"access_token", token}})};
}

// Makes a token of the "user" kind without any sign-in, for the "msgraph.token" command and for an
// approved device code. A tenant seeded without "admin" works too: for "t1" the name is
// "Administrator" and the id "admin-t1".
pellix::Result<std::string> Service::AdminToken(std::string_view tenant_id) const {
  const json::object sec = SectionOf(state_);
  const json::object* tenant = FindBy(ArrayOf(sec, "tenants"), "id", tenant_id);
  if (tenant == nullptr) return pellix::Failf("Tenant '{}' not found.", tenant_id);
  const json::value* admin = tenant->if_contains("admin");
  const json::object a = admin != nullptr && admin->is_object() ? admin->as_object() : json::object();
  return Issue(json::object{{"tid", tenant_id},
                            {"idtyp", "user"},
                            {"name", a.contains("name") ? Str(a, "name") : "Administrator"},
                            {"oid", a.contains("id") ? Str(a, "id") : "admin-" + std::string(tenant_id)},
                            {"upn", Str(a, "userPrincipalName")}},
               kTokenLifetime);
}

// Sets the tenant that DevicePoll waits for and issues no token itself. Until the client polls, a
// second approval is accepted and replaces the tenant of the first.
pellix::Status Service::Approve(std::string_view user_code, std::string_view tenant_id) {
  // The copy returned by SectionOf lives until the end of this condition, so the pointer found in
  // it may be compared here but not kept.
  if (FindBy(ArrayOf(SectionOf(state_), "tenants"), "id", tenant_id) == nullptr) {
    return pellix::Failf("no tenant {}", tenant_id);
  }
  std::lock_guard lock(mu_);
  for (auto& d : device_codes_) {
    if (d.user_code == user_code && d.expires > Now()) {
      d.tenant_id = std::string(tenant_id);
      return pellix::Ok();
    }
  }
  return pellix::Failf("no pending sign-in with the code {}", user_code);
}

// Checks and reshapes the whole tenant before it touches the state, so a bad seed leaves the
// earlier tenant as it was. Users are replaced as a whole: one missing from the new seed is gone.
pellix::Status Service::Seed(const json::object& given) {
  const std::string id = Str(given, "id");
  if (id.empty()) return pellix::Failf("a tenant needs an \"id\"");
  json::object tenant = given;
  // Registrations and the version belong to the service. They are dropped from the seed here and
  // taken from the stored tenant further down.
  tenant.erase("applications");
  tenant.erase("servicePrincipals");
  tenant.erase("version");
  json::array users;
  std::set<std::string> ids;
  for (const auto& v : ArrayOf(given, "users")) {
    if (!v.is_object()) return pellix::Failf("a user is no object");
    json::object u = v.as_object();
    const std::string uid = Str(u, "id");
    // Users are looked up by id, and with a repeated id the second one could never be reached.
    if (uid.empty() || !ids.insert(uid).second) return pellix::Failf("every user needs an \"id\" of its own");
    if (const json::value* d = u.if_contains("drive"); d != nullptr) {
      if (!d->is_object()) return pellix::Failf("the drive of {} is no object", uid);
      // Drives are laid out once, at seeding, so the listings can rely on the item order and on
      // ids that occur once.
      PX_ASSIGN_OR_RETURN(json::object drive, NormaliseDrive(uid, d->as_object()));
      u["drive"] = std::move(drive);
    }
    if (const json::value* m = u.if_contains("mailbox"); m != nullptr) {
      if (!m->is_object()) return pellix::Failf("the mailbox of {} is no object", uid);
      std::set<std::string> folder_ids;
      for (const auto& f : ArrayOf(m->as_object(), "folders")) {
        // Folder ids have to be unique within one mailbox only. Two users may both have an
        // "inbox".
        if (!f.is_object() || Str(f.as_object(), "id").empty() || !folder_ids.insert(Str(f.as_object(), "id")).second) {
          return pellix::Failf("every mail folder of {} needs an \"id\" of its own", uid);
        }
      }
    }
    users.push_back(std::move(u));
  }
  tenant["users"] = std::move(users);
  return state_.Update([&](json::object& doc) -> pellix::Status {
    json::value& sec = doc[kSection];
    if (!sec.is_object()) sec = json::object();
    json::array& tenants = ArrayAt(sec.as_object(), "tenants");
    // old points into the array, so the branch that appends must be the one where old is null:
    // growing the array can move its records.
    json::object* old = FindBy(tenants, "id", id);
    // Each seeding is a change the delta listings report.
    tenant["version"] = old != nullptr ? IntOr(*old, "version", 0) + 1 : 1;
    // Applications and their credentials outlive a new seeding, so a client that has registered
    // can still sign in afterwards.
    if (old != nullptr) {
      if (old->contains("applications")) tenant["applications"] = old->at("applications");
      if (old->contains("servicePrincipals")) tenant["servicePrincipals"] = old->at("servicePrincipals");
      *old = std::move(tenant);
    } else {
      tenants.push_back(std::move(tenant));
    }
    return pellix::Ok();
  });
}

json::array Service::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so the caller can use it while new requests are recorded.
  return requests_;
}

// Clears what is held in memory only. Tenants, registrations and the signing key stay in the
// state, so issued tokens remain valid.
void Service::Reset() {
  std::lock_guard lock(mu_);
  requests_.clear();
  device_codes_.clear();
}

// ---- Graph ----

pellix::Status Service::ChangeTenant(const std::string& tenant_id, const std::function<pellix::Status(json::object&)>& fn) {
  // Finds the tenant again inside the update. The tenant a handler holds is part of its own copy,
  // and a change made there would be lost. A failure returned by fn becomes the result of the
  // update, and handlers turn it into their error answer.
  return state_.Update([&](json::object& doc) -> pellix::Status {
    json::value& sec = doc[kSection];
    json::object* t = sec.is_object() ? FindBy(ArrayAt(sec.as_object(), "tenants"), "id", tenant_id) : nullptr;
    if (t == nullptr) return pellix::Failf("no tenant {}", tenant_id);
    return fn(*t);
  });
}

// The one entrance to every Graph resource. It verifies the token, takes the copy of the section
// and finds the token's tenant, so the handlers below can count on c.tenant being set. What a
// token may do is decided further on, by its kind and roles.
Service::Answer Service::Graph(Call& c) {
  const std::string auth = c.r.headers.Get("Authorization");
  // Without a bearer token c.kind stays "none", which keeps it apart from the "invalid" of a token
  // that was sent but failed.
  if (!auth.starts_with("Bearer ")) return {401, GraphError("InvalidAuthenticationToken", "Access token is empty.")};
  auto claims = Verify(std::string_view(auth).substr(7));
  if (!claims) {
    c.kind = "invalid";
    return {401, GraphError("InvalidAuthenticationToken",
                            "Access token validation failure. Invalid audience or signature, or the token has expired.")};
  }
  c.claims = std::move(*claims);
  c.kind = Str(c.claims, "idtyp");
  c.section = SectionOf(state_);
  // The tenant comes from the verified claims, never from the path, so a token reaches the data of
  // its own tenant only.
  c.tenant = FindBy(ArrayAt(c.section, "tenants"), "id", Str(c.claims, "tid"));
  if (c.tenant == nullptr) return {401, GraphError("InvalidAuthenticationToken", "The tenant of the token is unknown.")};
  // Stands after the token check, so a bare "/v1.0" without a token gives 401 and not 404.
  if (c.segs.size() < 2) return {404, GraphError("Request_ResourceNotFound", "no such resource")};
  const std::string& top = c.segs[1];
  if (top == "organization") {
    if (!c.Is("GET", {"*"}, 2)) return {405, GraphError("Request_BadRequest", "unsupported")};
    // Another tenant's id gives 404 even if that tenant exists, as if it were unknown. Is() has
    // already made sure that segment 2 is there.
    if (c.segs[2] != Str(*c.tenant, "id")) {
      return {404, GraphError("Request_ResourceNotFound", fmt::format("Resource '{}' does not exist.", c.segs[2]))};
    }
    return {200, json::serialize(json::object{
                     {"id", Str(*c.tenant, "id")},
                     {"displayName", Str(*c.tenant, "displayName")},
                     {"verifiedDomains", json::array{json::object{{"name", Str(*c.tenant, "domain")}, {"isDefault", true}}}}})};
  }
  if (top == "applications" || top == "servicePrincipals") {
    // Registration is a signed-in administrator's.
    if (c.kind != "user") {
      return {403, GraphError("Authorization_RequestDenied", "Insufficient privileges to complete the operation.")};
    }
    return top == "applications" ? Applications(c) : ServicePrincipals(c);
  }
  if (top == "users") return Users(c);
  return {404, GraphError("Request_ResourceNotFound", "no such resource")};
}

namespace {

// An application as Graph shows it: never a key or a secret. Each credential loses what
// the service keeps for itself (`own`) and shows `shown` as null.
json::object ApplicationView(const json::object& app) {
  json::object out = app;
  // Works on a copy and leaves the stored credentials alone. The null shows that a value exists
  // but is not told. For a secret the "hint" stays visible, which helps to tell several apart.
  auto credentials = [&](std::string_view key, std::initializer_list<std::string_view> own, std::string_view shown) {
    json::array list;
    for (const auto& c : ArrayOf(app, key)) {
      json::object o = c.as_object();
      for (auto k : own) o.erase(k);
      o[shown] = nullptr;
      list.push_back(std::move(o));
    }
    out[key] = std::move(list);
  };
  credentials("keyCredentials", {"thumbprint", "end"}, "key");
  credentials("passwordCredentials", {"secretDigest", "end"}, "secretText");
  return out;
}

// Whole seconds since the epoch, the unit of Now() and of the stored "end". A fraction of a second
// is dropped, and text that is no RFC 3339 time gives nullopt.
std::optional<std::int64_t> UnixOf(std::string_view text) {
  auto t = brevane::util::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

}  // namespace

Service::Answer Service::Applications(Call& c) {
  const std::string tid = Str(*c.tenant, "id");
  if (c.Is("POST", {}, 2)) return CreateApplication(c);
  if (c.segs.size() < 3) return {405, GraphError("Request_BadRequest", "unsupported")};
  const std::string id = c.segs[2];
  // Everything below needs an existing application, so an unknown id gives 404 before the method
  // or the rest of the path is looked at.
  const json::object* app = FindBy(ArrayOf(*c.tenant, "applications"), "id", id);
  if (app == nullptr) return {404, GraphError("Request_ResourceNotFound", fmt::format("Resource '{}' does not exist.", id))};
  if (c.Is("GET", {"*"}, 2)) return {200, json::serialize(ApplicationView(*app))};
  if (c.Is("DELETE", {"*"}, 2)) {
    // The service principal refers to the application by "appId", while the path names it by "id",
    // so the former is read here for the second removal.
    const std::string app_id = Str(*app, "appId");
    auto st = ChangeTenant(tid, [&](json::object& t) {
      // Both removals are one update, so no service principal is left behind for an application
      // that is gone.
      EraseIf(ArrayAt(t, "applications"), [&](const json::value& v) { return Str(v.as_object(), "id") == id; });
      EraseIf(ArrayAt(t, "servicePrincipals"), [&](const json::value& v) { return Str(v.as_object(), "appId") == app_id; });
      return pellix::Ok();
    });
    if (!st) return {500, GraphError("InternalServerError", st.error().message())};
    return {204, ""};
  }
  if (c.Is("POST", {"*", "addPassword"}, 2)) {
    auto body = ParseObject(c.body);
    const json::value* pc = body ? body->if_contains("passwordCredential") : nullptr;
    // The body is optional: without one, or without "passwordCredential", the secret gets an empty
    // name and the default lifetime.
    const json::object p = pc != nullptr && pc->is_object() ? pc->as_object() : json::object();
    // Two years of 365 days, 63,072,000 seconds. A given "endDateTime" replaces it and is refused
    // when it cannot be read.
    std::int64_t end = Now() + 2 * 365 * 86400;
    if (p.contains("endDateTime")) {
      auto given = UnixOf(Str(p, "endDateTime"));
      if (!given) return {400, GraphError("Request_BadRequest", "Invalid value specified for property 'endDateTime'.")};
      end = *given;
    }
    // 30 bytes divide evenly by three, so they encode to 40 characters with no padding to remove.
    unsigned char raw[30];
    if (RAND_bytes(raw, sizeof raw) != 1) return {500, GraphError("InternalServerError", "random source failed")};
    const std::string secret = Base64RawURL(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    // What is stored: a digest in place of the secret, a three-character hint, and the end both as
    // text for clients and as a number for the sign-in check.
    json::object stored{{"keyId", NewID()},
                        {"displayName", Str(p, "displayName")},
                        {"endDateTime", TimeText(end)},
                        {"startDateTime", TimeText(Now())},
                        {"hint", secret.substr(0, 3)},
                        {"secretDigest", pellix::strconv::EncodeBase64(Sha256(secret))},
                        {"end", end}};
    auto st = ChangeTenant(tid, [&](json::object& t) -> pellix::Status {
      // Looks the application up again, as it may have been deleted since the copy was taken. That
      // case is answered with 404.
      json::object* a = FindBy(ArrayAt(t, "applications"), "id", id);
      if (a == nullptr) return pellix::Failf("Resource '{}' does not exist.", id);
      ArrayAt(*a, "passwordCredentials").push_back(stored);
      return pellix::Ok();
    });
    if (!st) return {404, GraphError("Request_ResourceNotFound", st.error().message())};
    // The answer to this request is the only place the secret appears. The fields the service
    // keeps for itself are removed from it.
    stored.erase("secretDigest");
    stored.erase("end");
    stored["secretText"] = secret;
    return {200, json::serialize(stored)};
  }
  if (c.Is("POST", {"*", "removePassword"}, 2)) {
    auto body = ParseObject(c.body);
    const std::string key_id = body ? Str(*body, "keyId") : "";
    bool found = false;
    auto st = ChangeTenant(tid, [&](json::object& t) {
      if (json::object* a = FindBy(ArrayAt(t, "applications"), "id", id)) {
        // found leaves the update through the captured variable, since removing nothing is no
        // failure of the update. A missing "keyId" reads as "" and matches no stored credential,
        // because each is given an id.
        found = EraseIf(ArrayAt(*a, "passwordCredentials"),
                              [&](const json::value& v) { return Str(v.as_object(), "keyId") == key_id; }) > 0;
      }
      return pellix::Ok();
    });
    if (!st) return {500, GraphError("InternalServerError", st.error().message())};
    if (!found) return {404, GraphError("Request_ResourceNotFound", "No password credential with that keyId.")};
    return {204, ""};
  }
  return {405, GraphError("Request_BadRequest", "unsupported")};
}

// Validates the body completely before the one update at the end, so a refused request leaves
// nothing behind. The service principal is not created here and needs a request of its own.
Service::Answer Service::CreateApplication(Call& c) {
  auto body = ParseObject(c.body);
  if (!body || Str(*body, "displayName").empty()) {
    return {400, GraphError("Request_BadRequest", "A value is required for property 'displayName' of resource 'Application'.")};
  }
  // Two separate ids: "id" addresses the application in Graph paths, and "appId" is the client id
  // used to sign in.
  json::object app{{"id", NewID()},
                   {"appId", NewID()},
                   {"displayName", Str(*body, "displayName")},
                   {"signInAudience", body->contains("signInAudience") ? Str(*body, "signInAudience") : "AzureADMyOrg"},
                   {"requiredResourceAccess", json::array()},
                   {"keyCredentials", json::array()},
                   {"passwordCredentials", json::array()}};
  for (const auto& r : ArrayOf(*body, "requiredResourceAccess")) {
    if (!r.is_object() || Str(r.as_object(), "resourceAppId") != kGraphAppID) {
      return {400, GraphError("Request_BadRequest", "Resource application is not known in the tenant.")};
    }
    for (const auto& a : ArrayOf(r.as_object(), "resourceAccess")) {
      // Only application permissions, of the type "Role", that kGraphRoles lists are accepted.
      // Naming one here grants nothing: grants are made through "appRoleAssignedTo".
      const bool known = a.is_object() && Str(a.as_object(), "type") == "Role" &&
                         std::ranges::any_of(kGraphRoles, [&](const auto& role) { return role.second == Str(a.as_object(), "id"); });
      if (!known) return {400, GraphError("Request_BadRequest", "A permission of requiredResourceAccess is not known.")};
    }
    ArrayAt(app, "requiredResourceAccess").push_back(r);
  }
  // A tenant without the setting gives 0, which means no limit.
  const std::int64_t max_days = IntOr(*c.tenant, "maxCertificateLifetimeDays", 0);
  for (const auto& k : ArrayOf(*body, "keyCredentials")) {
    if (!k.is_object()) return {400, GraphError("Request_BadRequest", "keyCredentials holds no object.")};
    const auto& ko = k.as_object();
    auto der = pellix::strconv::DecodeBase64(Str(ko, "key"));
    // Reading the certificate here keeps unusable data out of the tenant. The result is dropped,
    // and the sign-in reads the stored text again.
    if (!der || !ReadCertificate(*der) || Str(ko, "type") != "AsymmetricX509Cert" || Str(ko, "usage") != "Verify") {
      return {400, GraphError("KeyCredentialsInvalid", "Key credential is not a valid certificate.")};
    }
    auto end = UnixOf(Str(ko, "endDateTime"));
    if (!end) return {400, GraphError("Request_BadRequest", "Invalid value specified for property 'endDateTime'.")};
    // With 400 days the limit is 34,560,000 seconds from now. An end exactly there passes and one
    // second later is refused, with a code of its own by which a client can tell that a shorter
    // lifetime may work.
    if (max_days > 0 && *end - Now() > max_days * 86400) {
      return {400, GraphError("CredentialInvalidLifetimeAsPerAppPolicy",
                              "Credential lifetime exceeds the max value allowed as per assigned policy.")};
    }
    unsigned char sha1[SHA_DIGEST_LENGTH];
    // The thumbprint is the SHA-1 of the DER bytes. It is stored in two forms: padded base64 as
    // "customKeyIdentifier" for clients, and unpadded base64url as "thumbprint", to be compared
    // with "x5t".
    SHA1(reinterpret_cast<const unsigned char*>(der->data()), der->size(), sha1);
    const std::string thumb(reinterpret_cast<const char*>(sha1), sizeof sha1);
    ArrayAt(app, "keyCredentials")
        .push_back(json::object{{"keyId", NewID()},
                                {"customKeyIdentifier", pellix::strconv::EncodeBase64(thumb)},
                                {"displayName", "CN=" + Str(*body, "displayName")},
                                {"endDateTime", TimeText(*end)},
                                {"startDateTime", TimeText(Now())},
                                {"type", "AsymmetricX509Cert"},
                                {"usage", "Verify"},
                                {"key", Str(ko, "key")},
                                {"thumbprint", Base64RawURL(thumb)},
                                {"end", *end}});
  }
  auto st = ChangeTenant(Str(*c.tenant, "id"), [&](json::object& t) {
    ArrayAt(t, "applications").push_back(app);
    return pellix::Ok();
  });
  if (!st) return {500, GraphError("InternalServerError", st.error().message())};
  return {201, json::serialize(ApplicationView(app))};
}

// Serves the stored service principals together with one that is made up on each request, the
// tenant's Graph. Roles are granted on that one, and the grants are kept on the principal that
// receives them.
Service::Answer Service::ServicePrincipals(Call& c) {
  const std::string tid = Str(*c.tenant, "id");
  // The tenant's Graph service principal, with the app roles it offers.
  const std::string graph_sp = "graph-sp-" + tid;
  json::array app_roles;
  for (const auto& [name, id] : kGraphRoles) {
    app_roles.push_back(json::object{{"id", id}, {"value", name}, {"displayName", name},
                                     {"allowedMemberTypes", json::array{"Application"}}, {"isEnabled", true}});
  }
  const json::object graph{{"id", graph_sp}, {"appId", kGraphAppID}, {"displayName", "Microsoft Graph"}, {"appRoles", app_roles}};
  // The view clients get. The grants are taken out, and the empty role list means that only the
  // Graph principal has roles to offer.
  auto find = [&](std::string_view id) -> std::optional<json::object> {
    if (id == graph_sp) return graph;
    if (const json::object* sp = FindBy(ArrayOf(*c.tenant, "servicePrincipals"), "id", id)) {
      json::object out = *sp;
      out.erase("appRoleAssignments");
      out["appRoles"] = json::array();
      return out;
    }
    return std::nullopt;
  };
  if (c.Is("GET", {}, 2)) {
    // The one filter understood: "appId eq '<id>'".
    const std::string filter = c.query["$filter"];
    constexpr std::string_view kPrefix = "appId eq '";
    if (!filter.empty() && (!filter.starts_with(kPrefix) || !filter.ends_with("'"))) {
      return {400, GraphError("Request_UnsupportedQuery", "Unsupported query.")};
    }
    // Cuts the id out between the quotes. For "appId eq 'abc'" of 14 characters, 14 less the
    // prefix of 10 less the closing quote leaves 3, "abc". An empty filter lists everything.
    const std::string want = filter.empty() ? "" : filter.substr(kPrefix.size(), filter.size() - kPrefix.size() - 1);
    json::array value;
    if (want.empty() || want == kGraphAppID) value.push_back(graph);
    for (const auto& v : ArrayOf(*c.tenant, "servicePrincipals")) {
      // The id comes from the same copy that find() searches, so the result is not empty here.
      if (want.empty() || Str(v.as_object(), "appId") == want) value.push_back(*find(Str(v.as_object(), "id")));
    }
    return {200, json::serialize(json::object{{"value", std::move(value)}})};
  }
  if (c.Is("POST", {}, 2)) {
    auto body = ParseObject(c.body);
    const std::string app_id = body ? Str(*body, "appId") : "";
    const json::object* app = FindBy(ArrayOf(*c.tenant, "applications"), "appId", app_id);
    if (app == nullptr) {
      return {400, GraphError("Request_BadRequest", "The appId of the service principal does not reference a valid application object.")};
    }
    // ClientCredentials takes the first service principal with the application's "appId", so a
    // second one could hold grants that never count.
    if (FindBy(ArrayOf(*c.tenant, "servicePrincipals"), "appId", app_id) != nullptr) {
      return {409, GraphError("Request_MultipleObjectsWithSameKeyValue", "The service principal exists already.")};
    }
    json::object sp{{"id", NewID()}, {"appId", app_id}, {"displayName", Str(*app, "displayName")}};
    auto st = ChangeTenant(tid, [&](json::object& t) {
      ArrayAt(t, "servicePrincipals").push_back(sp);
      return pellix::Ok();
    });
    if (!st) return {500, GraphError("InternalServerError", st.error().message())};
    // Added after the update, so the stored record does not carry the empty list.
    sp["appRoles"] = json::array();
    return {201, json::serialize(sp)};
  }
  // From here on the path has to name a service principal, and an unknown one gives 404 whatever
  // else the request asks.
  if (c.segs.size() < 3) return {405, GraphError("Request_BadRequest", "unsupported")};
  const std::string id = c.segs[2];
  auto sp = find(id);
  if (!sp) return {404, GraphError("Request_ResourceNotFound", fmt::format("Resource '{}' does not exist.", id))};
  if (c.Is("GET", {"*"}, 2)) return {200, json::serialize(*sp)};
  // The path names the service principal that offers the role, and "principalId" the one that
  // receives it. The body repeats the former as "resourceId", and the two have to agree.
  if (c.Is("POST", {"*", "appRoleAssignedTo"}, 2)) {
    auto body = ParseObject(c.body);
    if (!body) return {400, GraphError("Request_BadRequest", "The body is no JSON object.")};
    const std::string principal = Str(*body, "principalId");
    const std::string role = Str(*body, "appRoleId");
    if (Str(*body, "resourceId") != id) {
      return {400, GraphError("Request_BadRequest", "The resourceId does not match the service principal of the request.")};
    }
    // A stored service principal offers no roles, so only grants on the Graph principal pass.
    const bool offered = std::ranges::any_of(ArrayOf(*sp, "appRoles"), [&](const json::value& r) {
      return Str(r.as_object(), "id") == role;
    });
    if (!offered) return {400, GraphError("Request_BadRequest", "Permission being assigned was not found on application.")};
    json::object grant{{"id", NewID()}, {"principalId", principal}, {"resourceId", id}, {"appRoleId", role},
                       {"principalType", "ServicePrincipal"}, {"createdDateTime", TimeText(Now())}};
    auto st = ChangeTenant(tid, [&](json::object& t) -> pellix::Status {
      // The grant is kept on the receiving principal, where ClientCredentials collects the roles.
      // The Graph principal is not stored and so cannot receive one.
      json::object* p = FindBy(ArrayAt(t, "servicePrincipals"), "id", principal);
      if (p == nullptr) return pellix::Failf("Resource '{}' does not exist or one of its queried reference-property objects are not present.", principal);
      ArrayAt(*p, "appRoleAssignments").push_back(grant);
      return pellix::Ok();
    });
    if (!st) return {400, GraphError("Request_BadRequest", st.error().message())};
    return {201, json::serialize(grant)};
  }
  if (c.Is("GET", {"*", "appRoleAssignments"}, 2)) {
    // Read from the stored record, because find() has removed the grants. For the Graph principal
    // there is no record, which gives an empty list.
    const json::object* p = FindBy(ArrayOf(*c.tenant, "servicePrincipals"), "id", id);
    return {200, json::serialize(json::object{{"value", p != nullptr ? ArrayOf(*p, "appRoleAssignments") : json::array()}})};
  }
  return {405, GraphError("Request_BadRequest", "unsupported")};
}

Service::Answer Service::Users(Call& c) {
  // An application needs User.Read.All for the directory; an administrator may read it.
  auto denied = [](std::string_view what) {
    return Answer{403, GraphError("Authorization_RequestDenied",
                                  fmt::format("Insufficient privileges to complete the operation ({} is missing).", what))};
  };
  // The version doubles as the delta token. It changes with each seeding, so comparing the two
  // strings is enough to know whether a client is up to date.
  const std::string version = std::to_string(IntOr(*c.tenant, "version", 0));
  // "delta" is tested before the segment is taken as a user id, so a user with that id could not
  // be read by it.
  if (c.Is("GET", {}, 2) || c.Is("GET", {"delta"}, 2)) {
    if (c.kind != "user" && !HasRole(c.claims, "User.Read.All")) return denied("User.Read.All");
    const bool delta = c.segs.size() == 3;
    json::array value;
    // A delta link of the tenant as it is now: nothing has changed since.
    if (!delta || c.query["$deltatoken"] != version) {
      // An outdated or missing token gets the full list and not just the differences, since no
      // earlier version is kept.
      for (const auto& u : ArrayOf(*c.tenant, "users")) {
        const auto& uo = u.as_object();
        value.push_back(json::object{{"id", Str(uo, "id")},
                                     {"displayName", Str(uo, "displayName")},
                                     {"userPrincipalName", Str(uo, "userPrincipalName")},
                                     {"mail", Str(uo, "userPrincipalName")},
                                     {"userType", uo.contains("userType") ? Str(uo, "userType") : "Member"}});
      }
    }
    json::object out{{"value", std::move(value)}};
    if (delta) out["@odata.deltaLink"] = fmt::format("{}/v1.0/users/delta?$deltatoken={}", c.base, version);
    return {200, json::serialize(out)};
  }
  if (c.segs.size() < 3) return {405, GraphError("Request_BadRequest", "unsupported")};
  const json::array& users = ArrayOf(*c.tenant, "users");
  const json::object* user = FindBy(users, "id", c.segs[2]);
  // The id wins over the user principal name if both would match different users.
  if (user == nullptr) user = FindBy(users, "userPrincipalName", c.segs[2]);
  if (user == nullptr) return {404, GraphError("Request_ResourceNotFound", fmt::format("Resource '{}' does not exist.", c.segs[2]))};
  if (c.segs.size() >= 4 && c.segs[3] == "drive") {
    // An administrator may read the directory but not files or mail, so the kind has to be "app"
    // as well as the role being present.
    if (c.kind != "app" || !HasRole(c.claims, "Files.ReadWrite.All")) return denied("Files.ReadWrite.All");
    // 4 is the index after "/v1.0/users/{id}/drive". Mail gets 3 below, because it has to see for
    // itself whether "mailFolders" or "messages" was asked for.
    return Drive(c, *user, 4);
  }
  if (c.segs.size() >= 4 && (c.segs[3] == "mailFolders" || c.segs[3] == "messages")) {
    if (c.kind != "app" || !HasRole(c.claims, "Mail.ReadWrite")) return denied("Mail.ReadWrite");
    return Mail(c, *user, 3);
  }
  if (c.Is("GET", {"*"}, 2)) {
    if (c.kind != "user" && !HasRole(c.claims, "User.Read.All")) return denied("User.Read.All");
    return {200, json::serialize(json::object{{"id", Str(*user, "id")},
                                              {"displayName", Str(*user, "displayName")},
                                              {"userPrincipalName", Str(*user, "userPrincipalName")}})};
  }
  return {404, GraphError("Request_ResourceNotFound", "no such resource")};
}

// Serves a user's drive from the list NormaliseDrive made. at is the index of the first segment
// after "drive", and rest holds the segments from there on. Requests other than GET are refused
// before the path is looked at.
Service::Answer Service::Drive(Call& c, const json::object& user, std::size_t at) {
  const json::value* dv = user.if_contains("drive");
  if (dv == nullptr || !dv->is_object()) return {404, GraphError("ResourceNotFound", "User's mysite not found.")};
  const json::object& drive = dv->as_object();
  const std::string uid = Str(user, "id");
  const std::string drive_id = Str(drive, "id");
  const json::array& items = ArrayOf(drive, "items");
  const std::string version = std::to_string(IntOr(*c.tenant, "version", 0));
  auto view = [&](const json::object& it) {
    const std::string id = Str(it, "id");
    const std::string created = "2026-12-01T09:00:00Z";
    const std::string modified = it.contains("modified") ? Str(it, "modified") : "2026-12-01T10:00:00Z";
    json::object o{{"id", id},
                   {"name", Str(it, "name")},
                   {"eTag", fmt::format("\"{{{}}},{}\"", id, version)},
                   {"cTag", fmt::format("\"c:{{{}}},{}\"", id, version)},
                   {"createdDateTime", created},
                   {"lastModifiedDateTime", modified},
                   {"fileSystemInfo", json::object{{"createdDateTime", created}, {"lastModifiedDateTime", modified}}}};
    // The root has no parent to refer to. For the others the path is "/drive/root:" directly below
    // the root and "/drive/root:/A/B" further down.
    if (it.contains("root")) {
      o["root"] = json::object();
    } else {
      const std::string parent = Str(it, "parentPath");
      o["parentReference"] = json::object{{"driveId", drive_id}, {"driveType", "business"}, {"id", Str(it, "parentId")},
                                          {"path", parent.empty() ? std::string("/drive/root:") : "/drive/root:/" + parent}};
    }
    if (it.contains("folder")) {
      std::int64_t children = 0;
      // Counts direct children by going through the whole list once for each folder shown. The
      // root is not its own child, since its parent id is empty.
      for (const auto& other : items) children += Str(other.as_object(), "parentId") == id ? 1 : 0;
      o["folder"] = json::object{{"childCount", children}};
      o["size"] = 0;
    } else {
      o["file"] = json::object{{"mimeType", it.contains("mimeType") ? Str(it, "mimeType") : "application/octet-stream"}};
      o["size"] = IntOr(it, "size", 0);
    }
    return o;
  };
  std::vector<std::string_view> rest;
  for (std::size_t i = at; i < c.segs.size(); ++i) rest.push_back(c.segs[i]);
  if (c.r.method != "GET") return {405, GraphError("notAllowed", "The stand-in drive is read-only.")};
  if (rest.empty()) {
    return {200, json::serialize(json::object{
                     {"id", drive_id}, {"driveType", "business"}, {"name", "OneDrive"},
                     {"owner", json::object{{"user", json::object{{"id", uid}, {"displayName", Str(user, "displayName")}}}}}})};
  }
  if (rest.size() == 2 && rest[0] == "root" && rest[1] == "delta") {
    // A full listing comes in pages of the tenant's "pageSize" (all at once without),
    // each but the last with a next link; the last carries the delta link.
    const std::string link = fmt::format("{}/v1.0/users/{}/drive/root/delta", c.base, uid);
    json::array value;
    json::object out;
    // A token equal to the version gives an empty page with the same delta link. A missing one
    // reads as "" and gets the full listing.
    if (c.query["token"] != version) {
      std::size_t from = 0;
      if (!c.query["skip"].empty()) {
        char* end = nullptr;
        from = std::strtoull(c.query["skip"].c_str(), &end, 10);
        // strtoull stops at the first character that is no digit, so anything left over, as in
        // "12x", is refused.
        if (*end != '\0') return {400, GraphError("invalidRequest", "Invalid skip value.")};
      }
      // A negative "pageSize" counts as 0, which means no paging. It must not reach the conversion
      // to an unsigned type, where it would become huge.
      const auto page = static_cast<std::size_t>(std::max<std::int64_t>(IntOr(*c.tenant, "pageSize", 0), 0));
      // With five items and a page size of two the pages are 0 to 2, 2 to 4 and 4 to 5, and the
      // next links carry skip=2 and skip=4. A skip past the end gives an empty last page.
      const std::size_t to = page == 0 ? items.size() : std::min(items.size(), from + page);
      for (std::size_t i = from; i < to; ++i) value.push_back(view(items[i].as_object()));
      if (to < items.size()) out["@odata.nextLink"] = fmt::format("{}?skip={}", link, to);
    }
    // A page carries one of the two links, never both, and a client follows next links until the
    // delta link appears.
    if (!out.contains("@odata.nextLink")) out["@odata.deltaLink"] = fmt::format("{}?token={}", link, version);
    out["value"] = std::move(value);
    return {200, json::serialize(out)};
  }
  const json::object* item = nullptr;
  // The index in rest behind the item: 1 after "root", 2 after "items/{id}". The checks below use
  // it so that both ways of naming an item share them.
  std::size_t next = 0;
  if (rest[0] == "root") {
    // The root is the first item by the order NormaliseDrive keeps.
    item = items.empty() ? nullptr : &items.front().as_object();
    next = 1;
  } else if (rest[0] == "items" && rest.size() >= 2) {
    item = FindBy(items, "id", rest[1]);
    next = 2;
  }
  if (item == nullptr) return {404, GraphError("itemNotFound", "The resource could not be found.")};
  if (rest.size() == next) return {200, json::serialize(view(*item))};
  if (rest.size() == next + 1 && rest[next] == "children") {
    json::array value;
    for (const auto& it : items) {
      if (Str(it.as_object(), "parentId") == Str(*item, "id")) value.push_back(view(it.as_object()));
    }
    return {200, json::serialize(json::object{{"value", std::move(value)}})};
  }
  // Items are never shared, so the list is empty for each one.
  if (rest.size() == next + 1 && rest[next] == "permissions") {
    return {200, json::serialize(json::object{{"value", json::array()}})};
  }
  if (rest.size() == next + 1 && rest[next] == "content") {
    if (item->contains("folder")) return {400, GraphError("invalidRequest", "A folder has no content.")};
    std::string content = Str(*item, "content");
    const std::string range = c.r.headers.Get("Range");
    if (!range.empty()) {
      std::size_t from = 0;
      std::size_t to = 0;
      // Only the form with both ends is read, and open ranges such as "bytes=5-" give 416. So does
      // a start at or past the end, which for an empty file is any start.
      if (std::sscanf(range.c_str(), "bytes=%zu-%zu", &from, &to) != 2 || from > to || from >= content.size()) {
        return {416, GraphError("invalidRange", "The range is not satisfiable.")};
      }
      // Both ends are included and the last is cut to the content. For "alpha" and "bytes=1-9" the
      // end becomes 4, and 4 - 1 + 1 gives the four bytes "lpha".
      return {206, content.substr(from, std::min(to, content.size() - 1) - from + 1), "application/octet-stream"};
    }
    return {200, std::move(content), "application/octet-stream"};
  }
  return {404, GraphError("itemNotFound", "The resource could not be found.")};
}

// Serves a user's mailbox as it was seeded. Users() calls this only when segment at is
// "mailFolders" or "messages", so rest always has a first entry. Messages can be reached through
// their folder or directly by id.
Service::Answer Service::Mail(Call& c, const json::object& user, std::size_t at) {
  const json::value* mv = user.if_contains("mailbox");
  if (mv == nullptr || !mv->is_object()) {
    return {404, GraphError("MailboxNotEnabledForRESTAPI", "The mailbox is either inactive, soft-deleted, or is hosted on-premise.")};
  }
  const json::array& folders = ArrayOf(mv->as_object(), "folders");
  const std::string uid = Str(user, "id");
  const std::string version = std::to_string(IntOr(*c.tenant, "version", 0));
  // Repeats the API version the client used, so a link given under "beta" leads back to "beta".
  const std::string base = fmt::format("{}/{}/users/{}", c.base, c.segs[0], uid);
  auto folder_view = [&](const json::object& f) {
    std::int64_t children = 0;
    for (const auto& o : folders) children += Str(o.as_object(), "parentFolderId") == Str(f, "id") ? 1 : 0;
    json::object o{{"id", Str(f, "id")},
                   {"displayName", Str(f, "displayName")},
                   {"parentFolderId", f.contains("parentFolderId") ? Str(f, "parentFolderId") : "msgfolderroot-" + uid},
                   {"childFolderCount", children},
                   {"totalItemCount", ArrayOf(f, "messages").size()},
                   {"unreadItemCount", 0},
                   {"isHidden", false}};
    if (f.contains("wellKnownName")) o["wellKnownName"] = Str(f, "wellKnownName");
    return o;
  };
  auto message_view = [&](const json::object& m, const std::string& folder_id) {
    const std::string received = m.contains("receivedDateTime") ? Str(m, "receivedDateTime") : "2026-12-01T10:00:00Z";
    json::array to;
    // A seed holds at most one recipient as plain text. Without one the list is empty, not a
    // recipient with an empty address.
    if (!Str(m, "to").empty()) to.push_back(Recipient(Str(m, "to")));
    const std::string body = Str(m, "body");
    return json::object{{"@odata.etag", fmt::format("W/\"{}-{}\"", Str(m, "id"), version)},
                        {"id", Str(m, "id")},
                        {"createdDateTime", received},
                        {"lastModifiedDateTime", received},
                        {"changeKey", version},
                        {"categories", json::array()},
                        {"receivedDateTime", received},
                        {"sentDateTime", received},
                        {"hasAttachments", false},
                        {"internetMessageId", fmt::format("<{}@tavsim.invalid>", Str(m, "id"))},
                        {"subject", Str(m, "subject")},
                        {"bodyPreview", body.substr(0, std::min<std::size_t>(body.size(), 255))},
                        {"importance", "normal"},
                        {"parentFolderId", folder_id},
                        {"conversationId", "conv-" + Str(m, "id")},
                        {"isRead", true},
                        {"isDraft", false},
                        {"sender", Recipient(Str(m, "from"))},
                        {"from", Recipient(Str(m, "from"))},
                        {"toRecipients", std::move(to)},
                        {"ccRecipients", json::array()},
                        {"bccRecipients", json::array()},
                        {"replyTo", json::array()},
                        {"flag", json::object{{"flagStatus", "notFlagged"}}}};
  };
  std::vector<std::string_view> rest;
  for (std::size_t i = at; i < c.segs.size(); ++i) rest.push_back(c.segs[i]);
  if (c.r.method != "GET") return {405, GraphError("ErrorAccessDenied", "The stand-in mailbox is read-only.")};
  if (rest.size() == 1 && rest[0] == "mailFolders") {
    json::array value;
    for (const auto& f : folders) {
      // Only the top level is listed here, and deeper folders come through "childFolders". The
      // delta listing below returns the folders of every level at once.
      if (!f.as_object().contains("parentFolderId")) value.push_back(folder_view(f.as_object()));
    }
    return {200, json::serialize(json::object{{"value", std::move(value)}})};
  }
  if (rest.size() == 2 && rest[0] == "mailFolders" && rest[1] == "delta") {
    json::array value;
    if (c.query["$deltatoken"] != version) {
      for (const auto& f : folders) value.push_back(folder_view(f.as_object()));
    }
    return {200, json::serialize(json::object{
                     {"value", std::move(value)},
                     {"@odata.deltaLink", fmt::format("{}/mailFolders/delta?$deltatoken={}", base, version)}})};
  }
  if (rest[0] == "messages" && rest.size() >= 2) {
    for (const auto& f : folders) {
      // Goes through the folders in order and takes the first hit, so if two folders hold the same
      // message id, the later one is not reached this way.
      const json::object* m = FindBy(ArrayOf(f.as_object(), "messages"), "id", rest[1]);
      if (m == nullptr) continue;
      if (rest.size() == 2) return {200, json::serialize(message_view(*m, Str(f.as_object(), "id")))};
      if (rest.size() == 3 && rest[2] == "$value") return {200, MimeOf(*m), "text/plain"};
      // The message exists but the rest of the path means nothing. Returning here keeps the search
      // from going on to other folders.
      return {404, GraphError("ErrorInvalidRequest", "no such resource")};
    }
    return {404, GraphError("ErrorItemNotFound", "The specified object was not found in the store.")};
  }
  // Ensures that rest[1] exists before it is read below.
  if (rest[0] != "mailFolders" || rest.size() < 2) return {404, GraphError("ErrorInvalidRequest", "no such resource")};
  const json::object* folder = FindBy(folders, "id", rest[1]);
  // The id is tried first, then a seeded "wellKnownName", so a client can ask for a folder such as
  // "inbox" without knowing its id.
  if (folder == nullptr) folder = FindBy(folders, "wellKnownName", rest[1]);
  if (folder == nullptr) return {404, GraphError("ErrorItemNotFound", "The specified folder could not be found in the store.")};
  // Taken from the record, since the path may have held the well-known name. Child folders,
  // messages and delta links all refer to the id.
  const std::string folder_id = Str(*folder, "id");
  if (rest.size() == 2) return {200, json::serialize(folder_view(*folder))};
  if (rest.size() == 3 && rest[2] == "childFolders") {
    json::array value;
    for (const auto& f : folders) {
      if (Str(f.as_object(), "parentFolderId") == folder_id) value.push_back(folder_view(f.as_object()));
    }
    return {200, json::serialize(json::object{{"value", std::move(value)}})};
  }
  // The plain listing and the delta share this code. The token matters only for the delta: a plain
  // listing returns all messages even when one is given.
  if ((rest.size() == 3 && rest[2] == "messages") || (rest.size() == 4 && rest[2] == "messages" && rest[3] == "delta")) {
    const bool delta = rest.size() == 4;
    json::array value;
    if (!delta || c.query["$deltatoken"] != version) {
      for (const auto& m : ArrayOf(*folder, "messages")) value.push_back(message_view(m.as_object(), folder_id));
    }
    json::object out{{"value", std::move(value)}};
    if (delta) out["@odata.deltaLink"] = fmt::format("{}/mailFolders/{}/messages/delta?$deltatoken={}", base, folder_id, version);
    return {200, json::serialize(out)};
  }
  return {404, GraphError("ErrorInvalidRequest", "no such resource")};
}

}  // namespace tavsim::msgraph
