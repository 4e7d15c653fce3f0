/*
 * Reads a domain's workgroup and its users' logon names over LDAP. Both public methods hand a
 * callback to Dial, which takes one of five connection slots, sets up the handle, secures it,
 * binds and then runs the callback on the open connection. The callback searches through
 * Conn::Search and owns each result it gets back. Connection and slot are given up when Dial
 * returns, so nothing taken from the handle may outlive the callback. Names go through
 * AcceptableName before they leave, and time-outs shrink to what is left of the caller's context.
 */
#include "internal/userservice/ad/ldap.h"

#include "internal/userservice/ad/ad.h"

#include <ldap.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <fmt/format.h>

namespace tavix::userservice::ad {

namespace {

// Whether a logon or NetBIOS name from the directory may go into the users table, the
// user-name map and the join: at most 256 bytes, no control characters and none of the
// characters the directory itself forbids in account names (so a server that lies cannot
// add lines or fields to the SMB service's map).
bool AcceptableName(std::string_view v) {
  if (v.empty() || v.size() > 256) return false;
  for (unsigned char c : v) {
    // The bytes are looked at as unsigned, so those of UTF-8 letters, 0x80 and up, are not
    // mistaken for control characters and pass.
    if (c < 0x20 || c == 0x7f) return false;
    // "jane.doe" passes, while "a:b" or "a=b" is refused.
    if (std::string_view("\"/\\[]:;|=,+*?<>").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Raises anything below 1 ms to 1 ms, because Bound gives zero or less once the context has run
// out, and that is no usable time limit for the library. 2500 ms becomes 2 s and 500000 µs.
timeval Timeval(std::chrono::milliseconds d) {
  if (d < std::chrono::milliseconds(1)) d = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// The shorter of the limit and what is left of ctx.
std::chrono::milliseconds Bound(const pellix::Context& ctx, std::chrono::seconds limit) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  // Without a deadline the limit stands. With 3 s left and a limit of 10 s the result is 3 s; past
  // the deadline it may be negative.
  if (auto left = ctx.Remaining()) d = std::min(d, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  return d;
}

// LogonNames tells failures apart by comparing with this text, so Search must go on returning it
// unchanged.
std::string Err(int rc) { return ldap_err2string(rc); }

// StartTLS answers of a server that does not offer it; anything else (a certificate
// that fails verification above all) is a failure.
bool NotOffered(int rc) {
  // Each code listed here lets Dial go on to a bind without TLS, so the list decides when the
  // password may travel unencrypted.
  return rc == LDAP_PROTOCOL_ERROR || rc == LDAP_UNAVAILABLE || rc == LDAP_UNWILLING_TO_PERFORM ||
         rc == LDAP_NOT_SUPPORTED || rc == LDAP_OPERATIONS_ERROR;
}

// Turns filter syntax, the zero byte and non-ASCII bytes into a backslash and two hex digits: "*"
// becomes \2a and "(" becomes \28. Without it a domain of "*" would match any entry that has a
// dnsRoot.
std::string EscapeFilterValue(const std::string& v) {
  std::string out;
  for (unsigned char c : v) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0 || c >= 0x80) {
      out += fmt::format("\\{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// Owns the library handle; the destructor closes it on whichever path Dial returns. The handle
// stays null if it could not be created.
struct LDAPDirectory::Conn {
  LDAP* ld = nullptr;
  std::chrono::seconds op_timeout;
  ~Conn() {
    if (ld != nullptr) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
  // Entries of a search; references are skipped.
  pellix::Result<LDAPMessage*> Search(const pellix::Context& ctx, const std::string& base, int scope,
                                      const std::string& filter, const char* attr) {
    // A context that has ended sends no request.
    PX_TRY(ctx.Check());
    char* attrs[] = {const_cast<char*>(attr), nullptr};
    timeval tv = Timeval(Bound(ctx, op_timeout));
    LDAPMessage* res = nullptr;
    const int rc = ldap_search_ext_s(ld, base.c_str(), scope, filter.c_str(), attrs, 0, nullptr, nullptr, &tv, 0, &res);
    if (rc != LDAP_SUCCESS) {
      // The library can hand back a message along with an error; the caller sees just the error,
      // so it is freed here.
      if (res != nullptr) ldap_msgfree(res);
      return pellix::Failf("{}", Err(rc));
    }
    // From here the caller owns the message and must free it with ldap_msgfree.
    return res;
  }
};

// A null logger is replaced by one that discards, so log_ is used without a check elsewhere.
LDAPDirectory::LDAPDirectory(LDAPSettings settings, pellix::logger::LoggerPtr log)
    : settings_(std::move(settings)), log_(log ? std::move(log) : pellix::logger::Discard()) {}

pellix::Status LDAPDirectory::Dial(const pellix::Context& ctx, const zulmgo::ADConfig& cfg,
                                   const std::function<pellix::Status(Conn&)>& fn) {
  if (!limit_.try_acquire_for(Bound(ctx, settings_.limit_wait))) {
    return pellix::Failf("ldap conn limit: {}", ctx.Done() ? "context ended" : "no free connection within 10s");
  }
  // Declared before conn and so destroyed after it: the connection is closed before its slot is
  // given back, which keeps the open connections at five or fewer. Every early return below gives
  // the slot back too.
  struct Release {
    std::counting_semaphore<5>& s;
    ~Release() { s.release(); }
  } release{limit_};

  const std::string host = cfg.host.find(':') != std::string::npos ? "[" + cfg.host + "]" : cfg.host;
  const std::string uri = fmt::format("{}://{}:{}", cfg.ssl ? "ldaps" : "ldap", host, cfg.port);
  Conn conn{.ld = nullptr, .op_timeout = settings_.op_timeout};
  // Creates the handle from the URI without connecting, so an unreachable server shows up further
  // down.
  if (int rc = ldap_initialize(&conn.ld, uri.c_str()); rc != LDAP_SUCCESS) {
    return pellix::Failf("ldap conn dial: {}", Err(rc));
  }
  // StartTLS is an extended operation, which protocol version 3 brought in.
  const int version = LDAP_VERSION3;
  ldap_set_option(conn.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(conn.ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  const int never = LDAP_DEREF_NEVER;
  ldap_set_option(conn.ld, LDAP_OPT_DEREF, &never);
  timeval dial = Timeval(Bound(ctx, settings_.dial_timeout));
  ldap_set_option(conn.ld, LDAP_OPT_NETWORK_TIMEOUT, &dial);
  timeval op = Timeval(Bound(ctx, settings_.op_timeout));
  ldap_set_option(conn.ld, LDAP_OPT_TIMEOUT, &op);
  const int demand = LDAP_OPT_X_TLS_DEMAND;
  ldap_set_option(conn.ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  if (!settings_.ca_file.empty()) ldap_set_option(conn.ld, LDAP_OPT_X_TLS_CACERTFILE, settings_.ca_file.c_str());
  const int is_server = 0;
  // Builds the TLS context from the options set so far, so it must come after the certificate
  // demand and the authority file. The zero makes it a client's context.
  ldap_set_option(conn.ld, LDAP_OPT_X_TLS_NEWCTX, &is_server);

  if (cfg.ssl) {
    // The TLS handshake happens on the first operation; connect now to see dial failures.
    if (int rc = ldap_connect(conn.ld); rc != LDAP_SUCCESS) return pellix::Failf("ldap conn dial: {}", Err(rc));
  } else {
    const int rc = ldap_start_tls_s(conn.ld, nullptr, nullptr);
    // A server that cannot be reached is reported as a dial failure and not taken for one that
    // refuses StartTLS.
    if (rc == LDAP_SERVER_DOWN || rc == LDAP_TIMEOUT) return pellix::Failf("ldap conn dial: {}", Err(rc));
    if (rc != LDAP_SUCCESS) {
      if (!NotOffered(rc)) return pellix::Failf("ldap start tls: {}", Err(rc));
      // The key joins server and bind account, so the same server used with another account is
      // warned about again. The lock is needed because several exchanges can be in Dial at once.
      const std::string key = fmt::format("{}|{}", uri, cfg.bind_dn);
      std::lock_guard lock(warned_mu_);
      if (warned_.insert(key).second) {
        log_->Warn("LDAP server {} does not offer StartTLS ({}); binding without TLS", uri, Err(rc));
      }
    }
  }
  // A simple bind with a DN and an empty password counts as unauthenticated in LDAP, and a server
  // may answer it with success. Refusing it here keeps that from passing for a login.
  if (cfg.bind_password.empty()) return pellix::Failf("ldap bind: empty password");
  berval cred{};
  cred.bv_val = const_cast<char*>(cfg.bind_password.data());
  cred.bv_len = cfg.bind_password.size();
  if (int rc = ldap_sasl_bind_s(conn.ld, cfg.bind_dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
      rc != LDAP_SUCCESS) {
    return pellix::Failf("ldap bind: {}", Err(rc));
  }
  return fn(conn);
}

pellix::Result<std::string> LDAPDirectory::Workgroup(const pellix::Context& ctx, const std::string& domain,
                                                     const zulmgo::ADConfig& cfg) {
  // Checked before Dial, so a malformed DN costs neither a slot nor a connection. An empty root DN
  // is let through, and the base is then plain "cn=Configuration".
  auto parsed = DomainFromDN(cfg.root_dn);  // the DN must parse
  if (!parsed) return pellix::Fail(pellix::Wrapf(parsed.error(), "parse dn"));
  const std::string base = cfg.root_dn.empty() ? "cn=Configuration" : "cn=Configuration," + cfg.root_dn;
  // For "corp.test" this is (&(dnsRoot=corp.test)(netbiosname=*)): entries of that domain which
  // have a NetBIOS name at all.
  const std::string filter = fmt::format("(&(dnsRoot={})(netbiosname=*))", EscapeFilterValue(domain));
  std::string workgroup;
  PX_TRY(Dial(ctx, cfg, [&](Conn& conn) -> pellix::Status {
    auto res = conn.Search(ctx, base, LDAP_SCOPE_SUBTREE, filter, "netbiosname");
    if (!res) {
      log_->Error("failed to get AD workgroup value: ldap search: {}", res.error());
      return pellix::Fail(pellix::Wrapf(res.error(), "ldap search"));
    }
    struct Free {
      LDAPMessage* m;
      ~Free() { ldap_msgfree(m); }
    } free{*res};
    // Further entries are ignored; the first one decides.
    LDAPMessage* entry = ldap_first_entry(conn.ld, *res);
    if (entry == nullptr) return pellix::Failf("ldap search: empty result");
    BerElement* ber = nullptr;
    for (char* attr = ldap_first_attribute(conn.ld, entry, &ber); attr != nullptr;
         attr = ldap_next_attribute(conn.ld, entry, ber)) {
      std::string name(attr);
      ldap_memfree(attr);
      // Attribute names are case-insensitive in LDAP and the server chooses the spelling, so they
      // are compared in lower case. Once a value is found later attributes are just freed.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      if (name != "netbiosname" || !workgroup.empty()) continue;
      berval** vals = ldap_get_values_len(conn.ld, entry, "netbiosname");
      if (vals != nullptr && vals[0] != nullptr) workgroup.assign(vals[0]->bv_val, vals[0]->bv_len);
      ldap_value_free_len(vals);
    }
    // The zero leaves the underlying buffer alone, since it belongs to the message freed by
    // `free`.
    if (ber != nullptr) ber_free(ber, 0);
    if (workgroup.empty()) return pellix::Failf("ldap search: empty attribute");
    if (!AcceptableName(workgroup)) return pellix::Failf("ldap search: the directory's workgroup name is not valid");
    return pellix::Ok();
  }));
  return workgroup;
}

pellix::Result<LogonNameResult> LDAPDirectory::LogonNames(const pellix::Context& ctx, const zulmgo::ADConfig& cfg,
                                                          const std::vector<DirectoryEntry>& entries) {
  LogonNameResult out;
  auto& names = out.names;
  PX_TRY(Dial(ctx, cfg, [&](Conn& conn) -> pellix::Status {
    // One connection serves all entries, and an entry that fails does not stop the others. Just an
    // ended context or a lost connection fails the whole call, and the names gathered so far are
    // then not returned.
    for (const auto& e : entries) {
      PX_TRY(ctx.Check());
      auto res = conn.Search(ctx, e.dn, LDAP_SCOPE_BASE, "(objectClass=*)", "sAMAccountName");
      if (!res) {
        log_->Error("failed to get AD logon name for user id {}: ldap search: {}", e.id, res.error());
        if (res.error().message() == Err(LDAP_SERVER_DOWN)) return pellix::Failf("ldap search: connection closed");
        // No such entry is a genuine "not found"; any other failure keeps the stored name.
        if (res.error().message() != Err(LDAP_NO_SUCH_OBJECT)) out.failed.insert(e.id);
        continue;
      }
      struct Free {
        LDAPMessage* m;
        ~Free() { ldap_msgfree(m); }
      } free{*res};
      LDAPMessage* entry = ldap_first_entry(conn.ld, *res);
      if (entry == nullptr) {
        log_->Error("failed to get AD logon name for user id {}: ldap search: account not found", e.id);
        continue;
      }
      BerElement* ber = nullptr;
      for (char* attr = ldap_first_attribute(conn.ld, entry, &ber); attr != nullptr;
           attr = ldap_next_attribute(conn.ld, entry, ber)) {
        // Matched letter by letter, unlike the workgroup's attribute: another spelling in the
        // reply is passed over, and the entry is left without a name.
        const bool exact = std::strcmp(attr, "sAMAccountName") == 0;
        if (exact && !names.contains(e.id)) {
          berval** vals = ldap_get_values_len(conn.ld, entry, attr);
          // An empty value puts the id in neither `names` nor `failed`, the same as an entry
          // without the attribute.
          if (vals != nullptr && vals[0] != nullptr && vals[0]->bv_len > 0) {
            std::string name(vals[0]->bv_val, vals[0]->bv_len);
            if (AcceptableName(name)) {
              names[e.id] = std::move(name);
            } else {
              // Kept as a failed search: the stored name stays.
              log_->Error("failed to get AD logon name for user id {}: the directory's logon name is not valid", e.id);
              out.failed.insert(e.id);
            }
          }
          ldap_value_free_len(vals);
        }
        // Freed last, because the value lookup above still uses it.
        ldap_memfree(attr);
      }
      if (ber != nullptr) ber_free(ber, 0);
    }
    return pellix::Ok();
  }));
  return out;
}

}  // namespace tavix::userservice::ad
