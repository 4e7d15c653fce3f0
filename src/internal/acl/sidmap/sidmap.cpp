/*
 * Translates between Windows SIDs and Unix uids, and names SIDs that belong to a joined Active
 * Directory domain. A SID under the machine's own prefix is resolved through the resolver; any
 * other goes through wbinfo to a logon name, then to a database user and finally to a uid from the
 * account files. Successful answers sit in two expiring caches, and an index from user key to
 * cache keys lets a change to one user drop just that user's entries. mu_ guards the machine SID,
 * the index and the list of known domains, and is not held during lookups. Init has to store the
 * machine SID before local SIDs can be recognised.
 */
#include "internal/acl/sidmap/sidmap.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "internal/tvpath/servicepath.h"
#include "pellix/strconv/strconv.h"
#include "pkg/osext/accounts.h"

namespace tavix::acl::sidmap {

namespace {

constexpr int kDefaultSize = 4096;
constexpr auto kTTL = std::chrono::seconds(300);
constexpr auto kDomainTTL = std::chrono::seconds(300);
// A failed fetch of the domain list is remembered for a much shorter time than a good one, so a
// winbind that comes back is noticed after 30 seconds instead of 300.
constexpr auto kDomainFailTTL = std::chrono::seconds(30);
// Each trust costs one wbinfo run. Together with the joined domain's own lookup and the listing, a
// fetch starts at most 18 processes.
constexpr std::size_t kMaxTrusts = 16;
constexpr std::size_t kMaxQuoted = 256;


template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  // Accepts a number only if the whole text is consumed and the value fits T: "12x", "" and, for a
  // 32-bit type, "4294967296" all fail. The value in out is meaningful only when this returns
  // true.
  if (s.empty()) return false;
  if (s.front() == '+' || s.front() == '-') {
    if constexpr (std::is_unsigned_v<T>) return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The two helpers keep apart "this principal does not exist" and "nobody could tell". Callers must
// not mix them, because an outage reported as an unknown principal would read as a definite
// answer.
pellix::Error NotFound(std::string text) { return pellix::Error(kUnknownPrincipal, std::move(text)); }
pellix::Error Unavailable(std::string text) { return pellix::Error(kBackendUnavailable, std::move(text)); }

// Both lookup directions file local accounts under this key, for example "local:uid:1001", so one
// invalidation reaches the entries of both.
std::string LocalKey(std::uint32_t uid) { return fmt::format("local:uid:{}", uid); }

// Counting the leading 21, a domain SID has four sub-authorities and an account in that domain has
// five, the last being its relative id.
bool DomainFormWith(const SID& s, std::size_t subs) { return s.DomainForm() && s.sub.size() == subs; }

}  // namespace

// ---- SIDs -----------------------------------------------------------------------------

std::string SID::String() const {
  // The authority is stored as six big-endian bytes. Values from 2^32 up are written as twelve hex
  // digits and smaller ones in decimal, and ParseSID reads both forms. The text is also the cache
  // key, so one SID must always give one spelling.
  std::uint64_t auth = 0;
  for (auto b : authority) auth = (auth << 8) | b;
  std::string out = auth >= (1ull << 32) ? fmt::format("S-{}-0x{:012X}", revision, auth) : fmt::format("S-{}-{}", revision, auth);
  for (auto s : sub) out += fmt::format("-{}", s);
  return out;
}

// True for SIDs starting with S-1-5-21, whatever follows. The length is left to the caller.
bool SID::DomainForm() const {
  const std::array<std::uint8_t, 6> nt{0, 0, 0, 0, 0, 5};
  return revision == 1 && authority == nt && !sub.empty() && sub[0] == 21;
}

pellix::Result<SID> ParseSID(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return pellix::Fail(pellix::Error(pellix::Kind::kInvalid, fmt::format("invalid SID {:?}: {}", std::string(text), why)));
  };
  if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return bad("no S- prefix");
  std::vector<std::string_view> parts;
  std::string_view rest = text.substr(2);
  // Splits at every dash and keeps empty parts, so "S-1-5-" yields a blank last part that the
  // number check further down rejects.
  while (true) {
    auto dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (parts.size() < 2) return bad("no identifier authority");
  // The parts are the revision, the authority and then the sub-authorities, so 15 of those make 17
  // parts. S-1-5-21-1-2-3-1001 has seven parts and five sub-authorities.
  if (parts.size() > 2 + 15) return bad("more than 15 sub-authorities");
  SID sid;
  unsigned rev = 0;
  if (!ParseNumber(parts[0], rev) || rev > 255) return bad("bad revision");
  sid.revision = static_cast<std::uint8_t>(rev);
  std::uint64_t auth = 0;
  // The authority may be hexadecimal or decimal. A bare "0x" fails the length test, falls to the
  // decimal branch and is refused there.
  if (parts[1].size() > 2 && (parts[1].starts_with("0x") || parts[1].starts_with("0X"))) {
    auto hex = parts[1].substr(2);
    auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), auth, 16);
    if (ec != std::errc() || p != hex.data() + hex.size()) return bad("bad identifier authority");
  } else if (!ParseNumber(parts[1], auth)) {
    return bad("bad identifier authority");
  }
  // Only 48 bits fit into the six bytes; without this check the loop below would silently drop the
  // higher ones.
  if (auth >= (1ull << 48)) return bad("identifier authority out of range");
  // Fills from the last byte backwards, so authority 5 becomes 0, 0, 0, 0, 0, 5.
  for (int i = 5; i >= 0; --i) {
    sid.authority[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(auth & 0xff);
    auth >>= 8;
  }
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::uint32_t v = 0;
    if (!ParseNumber(parts[i], v)) return bad("bad sub-authority");
    sid.sub.push_back(v);
  }
  return sid;
}

// ---- wbinfo -----------------------------------------------------------------------------

pellix::Error ClassifyWbinfo(const WbinfoRun& run) {
  const std::string_view text = pellix::strconv::TrimSpace(run.err);
  // Only the quoted copy is cut to 256 bytes. The search below runs on the full text, so a marker
  // beyond that point is still found.
  std::string quoted(text.substr(0, std::min(text.size(), kMaxQuoted)));
  if (text.size() > kMaxQuoted) quoted += "…";
  const std::string low = pellix::strconv::ToLower(text);
  // wbinfo adds "Could not lookup sid ..." to every failed lookup, also when winbind
  // does not answer at all: that is no unknown principal.
  if (low.find("wbc_err_winbind_not_available") != std::string::npos) {
    return Unavailable(fmt::format("sidmap: backend unavailable, {}", quoted));
  }
  for (std::string_view needle :
       {"none_mapped", "could not lookup name", "could not lookup sid", "could not convert sid", "could not convert uid"}) {
    if (low.find(needle) != std::string::npos) return NotFound(fmt::format("unknown principal: {}", quoted));
  }
  if (!text.empty()) return Unavailable(fmt::format("sidmap: backend unavailable, {}", quoted));
  if (run.failure) return Unavailable(fmt::format("sidmap: backend unavailable, {}", run.failure->message()));
  return Unavailable("sidmap: wbinfo failed");
}

// Splits at the last blank, since names may contain blanks themselves: "CORP\Domain Users 2" gives
// "CORP\Domain Users" and 2. Output without a numeric last token is an error, not a name of
// unknown type.
pellix::Result<std::pair<std::string, int>> ParseLookupSid(std::string_view out) {
  const std::string_view text = pellix::strconv::TrimSpace(out);
  const auto blank = text.find_last_of(" \t");
  if (blank == std::string_view::npos || blank == 0) {
    return pellix::Failf("sidmap: wbinfo -s: unexpected output {:?}", std::string(text));
  }
  int type = 0;
  if (!ParseNumber(text.substr(blank + 1), type)) {
    return pellix::Failf("sidmap: wbinfo -s: unexpected type token in {:?}", std::string(text));
  }
  return std::pair{std::string(text.substr(0, blank)), type};
}

pellix::Result<SID> ParseDomainInfo(std::string_view domain, std::string_view out) {
  std::istringstream in{std::string(out)};
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The key must be exactly "SID" once trimmed, so lines whose key merely contains the word are
    // passed over. The first match decides, even if its value does not parse.
    if (pellix::strconv::TrimSpace(std::string_view(line).substr(0, colon)) != "SID") continue;
    return ParseSID(pellix::strconv::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  return pellix::Failf("sidmap: wbinfo -D {}: no SID line in output", std::string(domain));
}

// ---- accounts ---------------------------------------------------------------------------

namespace {
class PasswdAccounts final : public Accounts {
 public:
  pellix::Result<std::optional<std::string>> UIDText(const std::string& login) override {
    auto uid = osext::AccountFiles(tvpath::HostRoot()).UserID(login);
    if (uid) return std::optional<std::string>(std::move(*uid));
    // A missing account is a successful answer without a value. Only a failure to read the account
    // files becomes an error, which lets UIDByADLogon tell unknown from unavailable.
    if (pellix::Is(uid.error(), pellix::kNotFound)) return std::optional<std::string>();
    return pellix::Fail(std::move(uid).error());
  }
};
}  // namespace

std::shared_ptr<Accounts> SystemAccounts() { return std::make_shared<PasswdAccounts>(); }

// ---- the manager ------------------------------------------------------------------------

SidManager::SidManager(Options options)
    : o_(std::move(options)),
      clock_(o_.clock != nullptr ? *o_.clock : pellix::clock::System()),
      sid_to_uid_(static_cast<std::size_t>(o_.size > 0 ? o_.size : kDefaultSize), kTTL, clock_),
      uid_to_sid_(static_cast<std::size_t>(o_.size > 0 ? o_.size : kDefaultSize), kTTL, clock_) {
  // Without a domain callback the name is always empty, which the rest of the class takes as not
  // joined to a domain.
  if (!o_.domain) o_.domain = [] { return std::string(); };
  if (!o_.accounts) o_.accounts = SystemAccounts();
}

// The way to get a usable manager: the options are checked before anything is built, and a machine
// SID that cannot be fetched fails the whole call.
pellix::Result<std::shared_ptr<SidManager>> NewSidManager(const pellix::Context& ctx, Options options) {
  PX_TRY(options.Check());
  auto m = std::make_shared<SidManager>(std::move(options));
  PX_TRY(m->Init(ctx));
  return m;
}

pellix::Status SidManager::Init(const pellix::Context& ctx) {
  // Fetched before taking the lock, because the resolver call may be slow and MachineSID and
  // MatchesLocal wait on the same mutex.
  PX_ASSIGN_OR_RETURN(SID sid, FetchMachineSID(ctx));
  std::lock_guard lock(mu_);
  machine_sid_ = std::move(sid);
  return pellix::Ok();
}

pellix::Result<SID> SidManager::FetchMachineSID(const pellix::Context& ctx) const {
  auto text = o_.resolver->GetLocalSID(ctx);
  if (!text) return pellix::Fail(pellix::Wrapf(text.error(), "sidmap: get machine SID"));
  auto sid = ParseSID(*text);
  if (!sid) return pellix::Fail(pellix::Wrapf(sid.error(), "sidmap: parse machine SID {:?}", *text));
  // MatchesLocal compares against exactly four sub-authorities, so a SID of any other length is
  // refused here instead of never matching later.
  if (sid->sub.size() != 4 || sid->sub[0] != 21) {
    return pellix::Failf("sidmap: machine SID must be S-1-5-21-A-B-C, got {}", sid->String());
  }
  if (sid->revision != 1) return pellix::Failf("sidmap: machine SID revision {} != 1", sid->revision);
  return sid;
}

SID SidManager::MachineSID() const {
  std::lock_guard lock(mu_);
  return machine_sid_;
}

// Returns true when the machine SID changed. If the fetch fails, the old SID and all cached
// mappings stay in use.
pellix::Result<bool> SidManager::RefreshMachineSID(const pellix::Context& ctx) {
  PX_ASSIGN_OR_RETURN(SID sid, FetchMachineSID(ctx));
  {
    std::lock_guard lock(mu_);
    if (sid.String() == machine_sid_.String()) return false;
    machine_sid_ = std::move(sid);
    // The cached mappings were worked out under the old prefix, so the index goes together with it
    // and both caches are emptied right after.
    idx_.clear();
  }
  sid_to_uid_.Clear();
  uid_to_sid_.Clear();
  return true;
}

// A local account SID is the machine SID plus one relative id. With machine SID S-1-5-21-1-2-3,
// S-1-5-21-1-2-3-1001 matches, while the machine SID itself has one part too few.
bool SidManager::MatchesLocal(const SID& sid) const {
  std::lock_guard lock(mu_);
  if (sid.sub.size() != 5 || machine_sid_.sub.size() != 4) return false;
  if (sid.revision != machine_sid_.revision || sid.authority != machine_sid_.authority) return false;
  return std::equal(machine_sid_.sub.begin(), machine_sid_.sub.end(), sid.sub.begin());
}

// Records which cache entries belong to a user. A caller fills in one direction and passes an
// empty key or uid 0 for the other, which is then skipped.
void SidManager::LinkUser(const std::string& user, const std::string& sid_key, std::uint32_t uid) {
  if (user.empty()) return;
  std::lock_guard lock(mu_);
  auto& entry = idx_[user];
  if (!sid_key.empty()) entry.sid_keys.push_back(sid_key);
  if (uid != 0) entry.uids.push_back(uid);
}

void SidManager::InvalidateUser(const std::string& user_key) {
  UserIndex taken;
  {
    std::lock_guard lock(mu_);
    auto it = idx_.find(user_key);
    if (it == idx_.end()) return;
    // The entry is moved out under the lock and the caches are cleaned after releasing it, so mu_
    // is never held while calling into them.
    taken = std::move(it->second);
    idx_.erase(it);
  }
  for (const auto& k : taken.sid_keys) sid_to_uid_.Remove(k);
  for (auto uid : taken.uids) uid_to_sid_.Remove(std::to_string(uid));
}

void SidManager::OnUserChanged(std::string_view user_id) {
  // The prefix and id must match the key UIDByADLogon builds from the database's text form of the
  // id, or nothing is found to drop. Local accounts are not filed under this key and go through
  // PreLocalUserDelete.
  if (!user_id.empty()) InvalidateUser("user:" + std::string(user_id));
}

void SidManager::PreLocalUserDelete(std::uint32_t uid) {
  if (uid != 0) InvalidateUser(LocalKey(uid));
}

// Answers from the cache if it can, and otherwise resolves inside sid_flight_ under the SID's text
// as key. Errors return before the Put, so a failed lookup is tried afresh next time.
pellix::Result<std::uint32_t> SidManager::SIDToUID(const pellix::Context& ctx, const SID& sid) {
  const std::string key = sid.String();
  if (auto hit = sid_to_uid_.Get(key)) return hit->value.uid;
  return sid_flight_.Do(key, [&]() -> pellix::Result<std::uint32_t> {
    // Looks again because an earlier flight for the same SID may have filled the cache after the
    // first check.
    if (auto hit = sid_to_uid_.Get(key)) return hit->value.uid;
    PX_ASSIGN_OR_RETURN(Resolved r, ResolveSIDToUID(ctx, sid));
    sid_to_uid_.Put(key, SIDEntry{r.uid, r.user});
    // Links the entry to its owner, since InvalidateUser can only remove what the index knows.
    LinkUser(r.user, key, 0);
    return r.uid;
  });
}

pellix::Result<SidManager::Resolved> SidManager::ResolveSIDToUID(const pellix::Context& ctx, const SID& sid) {
  // The local test comes first, and its result is final: a SID under the machine prefix that the
  // resolver does not know is unknown and is never tried against the domain.
  if (MatchesLocal(sid)) {
    auto got = o_.resolver->UidResolve(ctx, sid.String());
    if (!got) {
      return pellix::Fail(Unavailable(
          fmt::format("sidmap: backend unavailable, tvdc uid resolve sid {}: {}", sid.String(), got.error().message())));
    }
    if (!got->found) return pellix::Fail(NotFound(fmt::format("unknown principal: sid {} not in passdb", sid.String())));
    return Resolved{got->uid, LocalKey(got->uid)};
  }
  if (!o_.domain().empty()) {
    PX_ASSIGN_OR_RETURN(auto logon, SIDToLogon(ctx, sid));
    return UIDByADLogon(ctx, logon.first);
  }
  // Not local and no domain joined means there is nobody left to ask, so this is a definite no and
  // not an outage.
  return pellix::Fail(NotFound(fmt::format("unknown principal: {} (no AD backend on non-joined NAS)", sid.String())));
}

// The reverse direction asks only the resolver and never the domain, which is why its entries
// always carry a local key.
pellix::Result<SID> SidManager::UIDToSID(const pellix::Context& ctx, std::uint32_t uid) {
  const std::string key = std::to_string(uid);
  if (auto hit = uid_to_sid_.Get(key)) return hit->value.sid;
  return uid_flight_.Do(key, [&]() -> pellix::Result<SID> {
    if (auto hit = uid_to_sid_.Get(key)) return hit->value.sid;
    auto got = o_.resolver->SidResolve(ctx, uid);
    if (!got) {
      return pellix::Fail(
          Unavailable(fmt::format("sidmap: backend unavailable, tvdc sid resolve uid {}: {}", uid, got.error().message())));
    }
    if (!got->found) return pellix::Fail(NotFound(fmt::format("unknown principal: uid {} not in passdb", uid)));
    auto sid = ParseSID(got->sid);
    if (!sid) {
      // A malformed SID says nothing about whether the uid exists, so it counts as a backend
      // problem and not as an unknown principal.
      return pellix::Fail(Unavailable(fmt::format("sidmap: backend unavailable, tvdc returned malformed SID {:?} for uid {}: {}",
                                                  got->sid, uid, sid.error().message())));
    }
    uid_to_sid_.Put(key, UIDEntry{*sid, LocalKey(uid)});
    LinkUser(LocalKey(uid), "", uid);
    return *sid;
  });
}

// Runs wbinfo with a time limit and reports every problem through failure. Callers must check that
// field before trusting out.
WbinfoRun SidManager::RunWbinfo(const pellix::Context& ctx, const std::vector<std::string>& args) const {
  auto [bounded, cancel] = pellix::WithTimeout(ctx, o_.wbinfo_timeout);
  pellix::process::Command cmd{.name = o_.wbinfo, .args = args, .search_dirs = o_.wbinfo_dirs};
  cmd.grace = std::chrono::milliseconds(500);
  cmd.output_limit = 1u << 20;
  WbinfoRun run;
  auto got = pellix::process::Run(bounded, cmd, pellix::process::Streams::kSeparate);
  cancel();
  if (!got) {
    run.failure = got.error();
    return run;
  }
  // The output is kept even when the exit status is bad, because ClassifyWbinfo needs the error
  // text to tell the cases apart.
  run.out = std::move(got->out);
  run.err = std::move(got->err);
  if (got->stopped) {
    // Asks the caller's context and not the bounded one. If the caller's is still live, the stop
    // came from the wbinfo time limit and is reported as a deadline.
    run.failure = ctx.Done() ? pellix::Error(pellix::Kind::kCanceled, "wbinfo: " + got->status.String())
                             : pellix::Error(pellix::Kind::kDeadline,
                                             fmt::format("wbinfo: no answer within {} ms", o_.wbinfo_timeout.count()));
  } else if (!got->status.Success()) {
    run.failure = pellix::Error(pellix::process::kExitFailure, "wbinfo: " + got->status.String());
  }
  return run;
}

pellix::Result<std::pair<std::string, int>> SidManager::SIDToLogon(const pellix::Context& ctx, const SID& sid) {
  // The gate comes before the process is started, so a SID from a domain known to be foreign costs
  // no wbinfo run of its own.
  PX_TRY(GateForeignDomainSID(ctx, sid));
  auto run = RunWbinfo(ctx, {"-s", sid.String()});
  if (run.failure) return pellix::Fail(ClassifyWbinfo(run));
  return ParseLookupSid(run.out);
}

// Takes the logon name to a Drive user and from there to a uid. Each step separates "not there"
// from "could not ask", and the returned key holds the database id, so the mapping can be dropped
// when that user changes.
pellix::Result<SidManager::Resolved> SidManager::UIDByADLogon(const pellix::Context& ctx, const std::string& logon) {
  std::string_view name = pellix::strconv::TrimSpace(logon);
  // Turns "CORP\alice" into "alice". Next, a trailing number after a blank is taken for a type
  // token and cut, so "alice 1" also becomes "alice".
  if (auto bs = name.find('\\'); bs != std::string_view::npos) name = name.substr(bs + 1);
  if (auto blank = name.find_last_of(' '); blank != std::string_view::npos && blank > 0) {
    int type = 0;
    if (ParseNumber(name.substr(blank + 1), type)) name = name.substr(0, blank);
  }
  if (name.empty()) return pellix::Fail(pellix::Wrapf(pellix::Error(kUnknownPrincipal), "empty logon"));
  // The name is bound as a parameter, never pasted into the SQL. Ordering by id makes the choice
  // stable if several users share a logon name.
  auto row = o_.db->QueryRow(ctx, "SELECT id::text, username FROM users WHERE ad_logon_name = $1 ORDER BY id LIMIT 1",
                             std::string(name));
  if (!row) {
    return pellix::Fail(Unavailable(fmt::format("sidmap: backend unavailable, db: {}", row.error().message())));
  }
  if (!*row) {
    return pellix::Fail(NotFound(fmt::format("unknown principal: AD logon {:?} has no Drive user", std::string(name))));
  }
  const std::string id((**row)[0].Text());
  const std::string username((**row)[1].Text());
  if (username.empty()) {
    // The user exists but cannot be mapped without a username, so the answer is unavailable and
    // not unknown.
    return pellix::Fail(Unavailable(fmt::format("sidmap: backend unavailable, user {} has no posix username", id)));
  }
  auto uid_text = o_.accounts->UIDText(username);
  if (!uid_text) {
    return pellix::Fail(
        Unavailable(fmt::format("sidmap: backend unavailable, getent {}: {}", username, uid_text.error().message())));
  }
  if (!*uid_text) return pellix::Fail(NotFound(fmt::format("unknown principal: {}", username)));
  std::uint32_t uid = 0;
  if (!ParseNumber(**uid_text, uid)) return pellix::Failf("sidmap: parse uid {:?}: not a number", **uid_text);
  return Resolved{uid, "user:" + id};
}

pellix::Status SidManager::GateForeignDomainSID(const pellix::Context& ctx, const SID& sid) {
  // Only account-shaped SIDs carry a domain prefix to compare. Others, such as S-1-5-32-544, pass
  // straight to wbinfo.
  if (!DomainFormWith(sid, 5)) return pellix::Ok();
  auto known = KnownDomainSIDs(ctx);
  // If the domain list could not be had, the SID is let through and wbinfo decides. Refusing here
  // would turn an outage into "unknown principal".
  if (!known) return pellix::Ok();
  for (const auto& d : *known) {
    // A known domain has one part fewer than the account SID, so S-1-5-21-7-8-9 covers
    // S-1-5-21-7-8-9-1104.
    if (d.revision == sid.revision && d.authority == sid.authority && d.sub.size() + 1 == sid.sub.size() &&
        std::equal(d.sub.begin(), d.sub.end(), sid.sub.begin())) {
      return pellix::Ok();
    }
  }
  return pellix::Fail(NotFound(fmt::format("unknown principal: {} (domain prefix not joined or trusted)", sid.String())));
}

// Returns the joined domain's SID followed by those of its trusts, or nothing if they cannot be
// determined. The result is cached under the domain name, so a changed name forces a new fetch
// even before expiry.
std::optional<std::vector<SID>> SidManager::KnownDomainSIDs(const pellix::Context& ctx) {
  const std::string name = o_.domain();
  if (name.empty()) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    if (domain_sids_.domain == name && clock_.Now() < domain_sids_.expiry) {
      // An empty list is the mark of a remembered failure, as a successful fetch holds at least
      // the joined domain.
      if (domain_sids_.sids.empty()) return std::nullopt;
      return domain_sids_.sids;
    }
  }
  // The fetch runs several processes, so it happens without the lock. Two callers may fetch at the
  // same time, and the later one to finish overwrites the entry.
  auto got = FetchDomainSIDs(ctx, name);
  std::lock_guard lock(mu_);
  if (got) {
    domain_sids_ = std::move(*got);
    domain_sids_.domain = name;
    // The lifetime counts from the end of the fetch, so a slow one does not use up its own
    // validity.
    domain_sids_.expiry = clock_.Now() + kDomainTTL;
    return domain_sids_.sids;
  }
  domain_sids_ = DomainSIDs{.sids = {}, .trusts = 0, .domain = name, .expiry = clock_.Now() + kDomainFailTTL};
  return std::nullopt;
}

pellix::Result<SID> SidManager::WbinfoDomainSID(const pellix::Context& ctx, const std::string& name) {
  auto run = RunWbinfo(ctx, {"-D", name});
  if (run.failure) return pellix::Fail(ClassifyWbinfo(run));
  return ParseDomainInfo(name, run.out);
}

pellix::Result<SidManager::DomainSIDs> SidManager::FetchDomainSIDs(const pellix::Context& ctx, const std::string& name) {
  // The joined domain is mandatory, and without its SID the whole fetch fails. Everything about
  // trusts below is best effort.
  PX_ASSIGN_OR_RETURN(SID joined, WbinfoDomainSID(ctx, name));
  if (!DomainFormWith(joined, 4)) {
    return pellix::Failf("sidmap: joined domain {} SID {} is not S-1-5-21 form", name, joined.String());
  }
  std::vector<std::string> trusted;
  auto run = RunWbinfo(ctx, {"--trusted-domains"});
  // If the listing fails, the result simply contains the joined domain alone.
  if (!run.failure) {
    std::istringstream in(run.out);
    std::string line;
    while (std::getline(in, line)) {
      const std::string_view t = pellix::strconv::TrimSpace(line);
      // winbind lists its built-in pseudo-domain beside the real ones; it trusts nothing.
      const std::string low = pellix::strconv::ToLower(t);
      if (t.empty() || low == pellix::strconv::ToLower(name) || low == "builtin") continue;
      trusted.emplace_back(t);
    }
  }
  DomainSIDs out;
  out.sids.push_back(joined);
  for (std::size_t i = 0; i < trusted.size() && i < kMaxTrusts; ++i) {
    auto sid = WbinfoDomainSID(ctx, trusted[i]);
    // A trust whose SID cannot be read, has the wrong shape or repeats the joined domain is left
    // out without failing the others.
    if (!sid || !DomainFormWith(*sid, 4) || *sid == joined) continue;
    out.sids.push_back(*sid);
  }
  // Counts the names listed, not the SIDs resolved. With 20 trusts only the first 16 are looked
  // up, yet this is 20.
  out.trusts = static_cast<int>(trusted.size());
  return out;
}

// Names a SID through wbinfo without mapping it to a uid. The result is not cached, so each call
// that passes the gate starts a process.
pellix::Result<ForeignIdentity> SidManager::ForeignIdentityOf(const pellix::Context& ctx, const SID& sid) {
  if (o_.domain().empty()) {
    return pellix::Fail(NotFound(fmt::format("unknown principal: {} (no AD backend on non-joined NAS)", sid.String())));
  }
  PX_ASSIGN_OR_RETURN(auto logon, SIDToLogon(ctx, sid));
  ForeignIdentity id{.logon = logon.first, .kind = ""};
  // For "CORP\Domain Users 2" the kind is "group". A type that neither line covers leaves the kind
  // empty, and the logon is still returned.
  if (logon.second == 1) id.kind = "user";
  if (logon.second == 2 || logon.second == 4 || logon.second == 5) id.kind = "group";
  return id;
}

pellix::Result<ForeignIdentity> SidManager::DirectoryIdentity(const pellix::Context& ctx, std::string_view sid) {
  PX_ASSIGN_OR_RETURN(SID parsed, ParseSID(sid));
  return ForeignIdentityOf(ctx, parsed);
}

std::pair<int, bool> SidManager::TrustedDomainCount(const pellix::Context& ctx) {
  if (o_.domain().empty()) return {0, false};
  // Called for its side effect of filling or renewing domain_sids_, from which the count is then
  // read under the lock.
  if (!KnownDomainSIDs(ctx)) return {0, false};
  std::lock_guard lock(mu_);
  // The flag tells "no trusts" from "not known": a joined domain without trusts gives 0 and true,
  // whereas no domain or a failed fetch gives 0 and false.
  return {domain_sids_.trusts, !domain_sids_.sids.empty()};
}

}  // namespace tavix::acl::sidmap
