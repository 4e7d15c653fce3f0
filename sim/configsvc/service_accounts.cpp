// System and SMB accounts, groups and their NT mappings, SID resolution, directory join
// and rsync accounts. Passwords are never recorded: an account notes only that one was
// set and how often it changed.
#include <charconv>

#include <boost/json/array.hpp>

#include "sim/configsvc/json.h"
#include "sim/configsvc/service.h"

namespace tavsim::configsvc {
namespace {

using boost::json::object;


// The floor for NextUid, which also covers a state that holds no counter yet.
constexpr std::int64_t kFirstUid = 2000;

// Accepts 1 to 64 letters, digits, dots, underscores and hyphens, with no hyphen in front:
// "olive.k" passes, "-x" and "a:b" do not. The names go into the colon-separated lines of
// etc/passwd, where a colon or a line break would shift the fields, and a leading hyphen could be
// read as an option by a command-line tool.
pellix::Status CheckName(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 64 && name.front() != '-';
  // The cast matters: isalnum is undefined for the negative values a plain char can hold.
  for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-');
  if (!ok) return pellix::Fail(Bad(fmt::format("{:?} is not an account name", name)));
  return pellix::Ok();
}


// The account's relative id: the one it was given, or the algorithmic one of its uid.
std::int64_t RidOf(const object& account) {
  // Zero counts as no relative id of its own; uid 2000 then gives 2000 * 2 + 1000 = 5000.
  // EnsureConsoleAccounts and the OP_LINUX_USERADD handler build their SIDs with the same formula,
  // so a change here has to be made there as well.
  std::int64_t rid = IntField(account, "rid");
  return rid != 0 ? rid : IntField(account, "uid") * 2 + 1000;
}

// The counter only grows, so the uid of a deleted account is not handed out again; the first call
// returns 2000 and stores 2001. Storing it may insert a key into s, after which references taken
// into s earlier can no longer be relied on.
std::int64_t NextUid(object& s) {
  std::int64_t uid = std::max(IntField(s, "nextUid"), kFirstUid);
  s["nextUid"] = uid + 1;
  return uid;
}

// The account under name, or a not-found failure.
pellix::Result<object*> Account(object& s, const std::string& name) {
  // The pointer leads into the section itself, so writes through it are part of the edit. It is
  // good only inside that edit and until the accounts object gains or loses an entry.
  auto& accounts = Child(s, "accounts");
  auto it = accounts.find(name);
  if (it == accounts.end() || !it->value().is_object()) return pellix::Fail(Missing(fmt::format("no account {}", name)));
  return &it->value().as_object();
}

// Compares what RidOf gives, so algorithmic ids count too: 5000 is refused while another account
// has uid 2000 and no relative id of its own. The account named by except may keep or repeat its
// id.
pellix::Status RidFree(object& s, std::int64_t rid, const std::string& except) {
  for (const auto& [name, v] : Child(s, "accounts")) {
    if (name != except && v.is_object() && RidOf(v.as_object()) == rid) {
      return pellix::Fail(Taken(fmt::format("relative id {} belongs to {}", rid, std::string_view(name))));
    }
  }
  return pellix::Ok();
}

// A flag of an existing account.
pellix::Status SetFlag(object& s, const std::string& name, std::string_view flag, bool value) {
  PX_ASSIGN_OR_RETURN(object * a, Account(s, name));
  (*a)[flag] = value;
  return pellix::Ok();
}

// The system accounts a console's own set-up makes, which the daemon only gives passwords:
// the account peer consoles back up through. Fixed ids below those of the accounts the
// daemon has made.
struct ConsoleAccount {
  std::string_view name;
  std::int64_t uid;
};
constexpr ConsoleAccount kConsoleAccounts[] = {{"tavix-drive-backup", 990}};

// Used for comparing only; records keep the spelling they were made with.
std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The file servers know an account by its name in any letter case: "OLIVE" is olive's
// account to them, so an account of a name that another one holds in another case (or
// the console's own accounts' names in another case) is never made, and no password ever
// reaches the account that holds it. `except` is the account being renamed.
pellix::Status NameFree(const object& s, const std::string& name, const std::string& except = "") {
  // With olive recorded, "olive" is refused as existing and "Olive" as existing under the other
  // spelling. The exact match is tested first so that each case gets its own message.
  const std::string folded = Folded(name);
  for (const auto& [held, v] : ChildOf(s, "accounts")) {
    if (held == except) continue;
    if (held == name) return pellix::Fail(Taken(fmt::format("account {} exists", name)));
    if (Folded(held) == folded) {
      return pellix::Fail(Taken(fmt::format("account {} exists as {}", name, std::string_view(held))));
    }
  }
  auto reserved = [&](std::string_view own) {
    // The exact spelling passes, so a console account can still be made under its own name, while
    // the same name with capitals is refused. Since own is compared with folded text, it has to be
    // written in lower case.
    return folded == own && name != own;
  };
  bool kept = reserved(kServiceAccount);
  for (const auto& c : kConsoleAccounts) kept = kept || reserved(c.name);
  if (kept) return pellix::Fail(Taken(fmt::format("account {} is the console's, in another case", name)));
  return pellix::Ok();
}

}  // namespace

// Can be called again at any time: accounts already recorded are passed over. An account the
// server refuses is logged and left unrecorded, so a later call tries it again, whereas a failure
// to get the SID or to save the record ends the run.
pellix::Status Service::EnsureConsoleAccounts() {
  for (const auto& c : kConsoleAccounts) {
    const std::string name(c.name);
    if (ChildOf(Read(), "accounts").contains(name)) continue;
    if (samba_) {
      // An account with SMB access and a password of its own until the daemon sets one.
      PX_ASSIGN_OR_RETURN(std::string machine, MachineSid());
      // The relative id follows RidOf's formula, since the record below stores none: uid 990 gives
      // 990 * 2 + 1000 = 2980.
      if (auto st = samba_->UserAdd(name, c.uid, RandomPassword(), fmt::format("{}-{}", machine, c.uid * 2 + 1000)); !st) {
        host_.log()->Warn("configsvc: console account {} not made: {}", name, st.error());
        continue;
      }
    }
    PX_TRY(Update([&](object& s) -> pellix::Status {
      // passwordSet stays false even when the server was given a random password, because the
      // daemon has not set one yet.
      Child(s, "accounts")[name] = object{{"uid", c.uid}, {"samba", true}, {"system", true}, {"passwordSet", false}};
      return pellix::Ok();
    }));
  }
  return pellix::Ok();
}

// Each handler checks its request and then changes the records in an Update. Where a real tool
// takes part, it is usually called inside the edit, so its failure fails the edit and the records
// are not saved. The edits capture the request by reference, which holds because Update runs them
// before it returns.
void Service::AddAccountHandlers() {
  On(v1::OP_LINUX_USERADD, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.user_add();
    PX_TRY(CheckName(m.username()));
    std::string machine;
    if (samba_) {
      PX_ASSIGN_OR_RETURN(machine, MachineSid());
    }
    return Update([&](object& s) -> pellix::Status {
      PX_TRY(NameFree(s, m.username()));
      const std::int64_t uid = NextUid(s);  // before taking references: it adds to s
      if (samba_) {
        // With SMB access, uid 2000 gets the machine SID followed by -5000, the same id RidOf
        // works out later, as no relative id is recorded. Without it the SID is passed empty.
        PX_TRY(samba_->UserAdd(m.username(), uid, m.password(),
                               m.with_samba_access() ? fmt::format("{}-{}", machine, uid * 2 + 1000) : std::string()));
      }
      Child(s, "accounts")[m.username()] = object{{"uid", uid},
                                      {"samba", m.with_samba_access()},
                                      {"personalDrive", m.with_personal_drive_access()},
                                      {"rootPath", m.root_path()},
                                      {"passwordSet", !m.password().empty()}};
      return pellix::Ok();
    });
  });

  On(v1::OP_SAMBA_USER_ADD_WITH_SID, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.user_add_with_sid();
    PX_TRY(CheckName(m.username()));
    // Windows keeps relative ids below 1000 for built-in accounts, so 1000 is the lowest one
    // accepted.
    if (m.rid() < 1000) return pellix::Fail(Bad(fmt::format("relative id {} is reserved", m.rid())));
    std::string machine;
    if (samba_) {
      PX_ASSIGN_OR_RETURN(machine, MachineSid());
    }
    return Update([&](object& s) -> pellix::Status {
      PX_TRY(NameFree(s, m.username()));
      // NameFree has just shown that the name is unused, so the exception leaves out no account
      // here and each recorded one is compared.
      PX_TRY(RidFree(s, m.rid(), m.username()));
      const std::int64_t uid = NextUid(s);
      if (samba_) {
        PX_TRY(samba_->UserAdd(m.username(), uid, m.password(), fmt::format("{}-{}", machine, m.rid()), m.login_disabled()));
      }
      // The recorded rid takes precedence over the formula in RidOf. Its mere presence also tells
      // the deletion and password handlers that the account has an SMB side, even when its login
      // is disabled and samba is false.
      Child(s, "accounts")[m.username()] = object{{"uid", uid},
                                                  {"rid", m.rid()},
                                                  {"samba", !m.login_disabled()},
                                                  {"loginDisabled", m.login_disabled()},
                                                  {"personalDrive", m.with_personal_drive_access()},
                                                  {"rootPath", m.root_path()},
                                                  {"passwordSet", !m.password().empty()}};
      return pellix::Ok();
    });
  });

  On(v1::OP_LINUX_USERDEL, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    return Update([&](object& s) -> pellix::Status {
      const std::string& name = req.user_del().username();
      if (samba_) {
        // The record is looked up before it is erased because it tells whether an SMB account has
        // to go along with the system one.
        PX_ASSIGN_OR_RETURN(object * a, Account(s, name));
        PX_TRY(samba_->UserDel(name, a->contains("rid") || BoolField(*a, "samba")));
      }
      if (Child(s, "accounts").erase(name) == 0) return pellix::Fail(Missing(fmt::format("no account {}", name)));
      return pellix::Ok();
    });
  });

  On(v1::OP_LINUX_USERPASSWD, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    // Set inside the edit but acted on after it: RewriteShares finds the admin users in the saved
    // state, so passwordSet has to be stored before the shares are written.
    bool first = false;  // the service account's first password
    PX_TRY(Update([&](object& s) -> pellix::Status {
      PX_ASSIGN_OR_RETURN(object * a, Account(s, req.user_passwd().username()));
      // The servers would set the password of whichever account holds the name in another case.
      PX_TRY(NameFree(s, req.user_passwd().username(), req.user_passwd().username()));
      if (samba_) {
        const auto& m = req.user_passwd();
        PX_TRY(samba_->Password(m.username(), m.password()));
        // The system password is set for each account, the SMB one only where the record shows an
        // SMB side.
        if (a->contains("rid") || BoolField(*a, "samba")) PX_TRY(samba_->SmbPassword(m.username(), m.password()));
      }
      // Has to be worked out before passwordSet is overwritten below. An empty password, or a
      // change while one is already set, leaves it false, and the shares are not rewritten.
      first = req.user_passwd().username() == kServiceAccount && !BoolField(*a, "passwordSet") &&
              !req.user_passwd().password().empty();
      (*a)["passwordSet"] = !req.user_passwd().password().empty();
      (*a)["passwordChanges"] = IntField(*a, "passwordChanges") + 1;
      return pellix::Ok();
    }));
    // With a password the service account administers the shares.
    return first && samba_ ? RewriteShares() : pellix::Ok();
  });

  On(v1::OP_SAMBA_SET_FULLNAME, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    return Update([&](object& s) -> pellix::Status {
      PX_ASSIGN_OR_RETURN(object * a, Account(s, req.samba_set_fullname().username()));
      (*a)["fullname"] = req.samba_set_fullname().fullname();
      return pellix::Ok();
    });
  });

  // Makes a handler that sets one flag of the account named in the request; pick fetches the name,
  // since each operation carries it in a member of its own. The key is held as a view, so it must
  // outlive the handlers, as a literal does.
  auto flag = [this](auto pick, std::string_view key, bool value) {
    return [this, pick, key, value](const v1::Request& req, v1::Reply&) -> pellix::Status {
      return Update([&](object& s) { return SetFlag(s, pick(req), key, value); });
    };
  };
  // In the real-Samba mode the SMB account is switched as well, and a change of the admin
  // users rewrites the drive shares.
  auto smb_flag = [this, flag](auto pick, bool value) {
    return [this, pick, value, set = flag(pick, "samba", value)](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
      // The server is switched before the record, so a failure there leaves the samba flag as it
      // was.
      if (samba_) PX_TRY(samba_->SmbEnable(pick(req), value));
      return set(req, reply);
    };
  };
  auto admin_flag = [this, flag](auto pick, bool value) {
    return [this, set = flag(pick, "admin", value)](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
      // The other way round from smb_flag: the flag has to be saved first, because RewriteShares
      // gathers the admin users from the state.
      PX_TRY(set(req, reply));
      return samba_ ? RewriteShares() : pellix::Ok();
    };
  };
  On(v1::OP_SAMBA_USERON, smb_flag([](const v1::Request& r) { return r.user_on().username(); }, true));
  On(v1::OP_SAMBA_USEROFF, smb_flag([](const v1::Request& r) { return r.user_off().username(); }, false));
  On(v1::OP_SAMBA_ADMINADD, admin_flag([](const v1::Request& r) { return r.samba_admin_add().username(); }, true));
  On(v1::OP_SAMBA_ADMINDEL, admin_flag([](const v1::Request& r) { return r.samba_admin_delete().username(); }, false));

  // A QX account becomes a local one (renamed, with a password and SMB access) and back.
  On(v1::OP_QX_USER_COMPLETE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.qx_user_completion();
    PX_TRY(CheckName(m.new_username()));
    return Update([&](object& s) -> pellix::Status {
      PX_ASSIGN_OR_RETURN(object * a, Account(s, m.username()));
      // A copy, because the record it points to disappears when the old name is erased below. It
      // also carries over the fields not set here, such as the uid.
      object account = *a;
      auto& accounts = Child(s, "accounts");
      // The old name is passed as the exception, so a change of case only, from "Olive" to
      // "olive", does not collide with the account itself.
      if (m.new_username() != m.username()) PX_TRY(NameFree(s, m.new_username(), m.username()));
      // Zero means that no relative id was asked for, and the account keeps the one it had. The
      // check leaves out the old name, under which the account is still recorded at this point.
      if (m.rid() != 0) {
        PX_TRY(RidFree(s, m.rid(), m.username()));
        account["rid"] = m.rid();
      }
      account["samba"] = true;
      account["passwordSet"] = !m.password().empty();
      account["personalDrive"] = m.with_personal_drive_access();
      account["rootPath"] = m.root_path();
      // Erased before the new entry is stored, because both names may be the same; the other order
      // would then delete the account.
      accounts.erase(m.username());
      accounts[m.new_username()] = std::move(account);
      return pellix::Ok();
    });
  });

  On(v1::OP_QX_USER_ROLLBACK, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.qx_user_rollback();
    PX_TRY(CheckName(m.qx_username()));
    return Update([&](object& s) -> pellix::Status {
      PX_ASSIGN_OR_RETURN(object * a, Account(s, m.username()));
      object account = *a;
      auto& accounts = Child(s, "accounts");
      if (m.qx_username() != m.username()) PX_TRY(NameFree(s, m.qx_username(), m.username()));
      // Only these three fields are reset. The uid, a relative id given on completion and
      // personalDrive stay in the record, so the account keeps its identity across the change
      // back.
      account["samba"] = false;
      account["passwordSet"] = false;
      account["rootPath"] = m.root_path();
      accounts.erase(m.username());
      accounts[m.qx_username()] = std::move(account);
      return pellix::Ok();
    });
  });

  On(v1::OP_SAMBA_GET_LOCAL_SID, [this](const v1::Request&, v1::Reply& reply) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(std::string sid, MachineSid());
    reply.mutable_samba_get_local_sid()->set_sid(sid);
    return pellix::Ok();
  });

  On(v1::OP_SAMBA_SID_RESOLVE, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(std::string machine, MachineSid());
    // The reply member is created before the search, so an unknown uid is answered with found left
    // false and not with a failure.
    auto* out = reply.mutable_samba_sid_resolve();
    for (const auto& [name, v] : ChildOf(Read(), "accounts")) {
      if (v.is_object() && IntField(v.as_object(), "uid") == req.samba_sid_resolve().uid()) {
        out->set_sid(fmt::format("{}-{}", machine, RidOf(v.as_object())));
        out->set_found(true);
      }
    }
    return pellix::Ok();
  });

  On(v1::OP_SAMBA_UID_RESOLVE, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(std::string machine, MachineSid());
    const std::string& sid = req.samba_uid_resolve().sid();
    reply.mutable_samba_uid_resolve();
    // The hyphen is part of the comparison so that only whole numbers match: for machine
    // S-1-5-21-1-2-3, the SID S-1-5-21-1-2-3-5000 goes on with "5000", while S-1-5-21-1-2-34-5000
    // belongs to another domain and is answered as not found.
    if (!sid.starts_with(machine + "-")) return pellix::Ok();
    std::int64_t rid = 0;
    const char* begin = sid.data() + machine.size() + 1;
    auto [end, ec] = std::from_chars(begin, sid.data() + sid.size(), rid);
    // The whole rest has to be one number: "5000x", "5000-1", an empty rest or a number too large
    // for the type is answered as not found, not as a bad request.
    if (ec != std::errc() || end != sid.data() + sid.size()) return pellix::Ok();
    for (const auto& [name, v] : ChildOf(Read(), "accounts")) {
      // The reverse of OP_SAMBA_SID_RESOLVE, through the same RidOf: 5000 leads back to uid 2000
      // when that account has no relative id of its own.
      if (v.is_object() && RidOf(v.as_object()) == rid) {
        reply.mutable_samba_uid_resolve()->set_uid(static_cast<std::uint32_t>(IntField(v.as_object(), "uid")));
        reply.mutable_samba_uid_resolve()->set_found(true);
      }
    }
    return pellix::Ok();
  });

  On(v1::OP_SAMBA_GROUP_PROVISION, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& m = req.samba_group_provision();
    PX_TRY(CheckName(m.name()));
    PX_TRY(Update([&](object& s) -> pellix::Status {
      auto& groups = Child(s, "groups");
      // Groups are keyed by the gid as decimal text, since JSON keys are strings; the other group
      // handlers build the key in the same way.
      std::string key = std::to_string(m.gid());
      // A name may belong to one gid only, but the group's own record is left out, so the same
      // request can be repeated. Group records must carry a name, as at() throws for a missing
      // key.
      for (const auto& [gid, g] : groups) {
        if (gid != key && g.is_object() && g.as_object().at("name") == m.name().c_str()) {
          return pellix::Fail(Taken(fmt::format("group name {} is taken", m.name())));
        }
      }
      boost::json::array members;
      for (const auto& member : m.members()) members.emplace_back(member);
      if (samba_ && !groups.contains(key)) {
        PX_TRY(samba_->GroupAdd(m.name(), m.gid(), {m.members().begin(), m.members().end()}));
      }
      // A group already recorded keeps its other fields, so its NT mapping (rid and ntName)
      // survives, while the name and the whole member list are replaced.
      auto& g = Child(groups, key);
      g["name"] = m.name();
      g["members"] = std::move(members);
      return pellix::Ok();
    }));
    reply.mutable_samba_group_provision()->set_ok(true);
    return pellix::Ok();
  });

  On(v1::OP_SAMBA_GROUP_DEPROVISION, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.samba_group_deprovision();
    return Update([&](object& s) -> pellix::Status {
      auto& groups = Child(s, "groups");
      auto it = groups.find(std::to_string(m.gid()));
      // Both gid and name have to match, so a request that pairs the gid with another group's name
      // removes nothing.
      if (it == groups.end() || it->value().as_object().at("name") != m.name().c_str()) {
        return pellix::Fail(Missing(fmt::format("no group {} with gid {}", m.name(), m.gid())));
      }
      if (samba_) {
        // The mapping is dropped while the group it points to still exists. An empty ntName means
        // that the group was not mapped.
        if (const std::string nt = StrField(it->value().as_object(), "ntName"); !nt.empty()) PX_TRY(samba_->GroupUnmap(nt));
        PX_TRY(samba_->GroupDel(m.name()));
      }
      groups.erase(it);
      return pellix::Ok();
    });
  });

  On(v1::OP_SAMBA_GROUP_MAP, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.samba_group_map();
    return Update([&](object& s) -> pellix::Status {
      auto& groups = Child(s, "groups");
      auto it = groups.find(std::to_string(m.gid()));
      if (it == groups.end()) return pellix::Fail(Missing(fmt::format("no group with gid {}", m.gid())));
      // A relative id may be mapped to one group only. The group itself is left out, so mapping it
      // again to the same id, perhaps under a new NT name, is accepted.
      for (const auto& [gid, g] : groups) {
        if (gid != it->key() && IntField(g.as_object(), "rid") == m.rid()) {
          return pellix::Fail(Taken(fmt::format("relative id {} is mapped to gid {}", m.rid(), std::string_view(gid))));
        }
      }
      if (samba_) PX_TRY(samba_->GroupMap(m.nt_name(), StrField(it->value().as_object(), "name"), m.rid()));
      it->value().as_object()["ntName"] = m.nt_name();
      it->value().as_object()["rid"] = m.rid();
      return pellix::Ok();
    });
  });

  On(v1::OP_SAMBA_GROUP_UNMAP, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    return Update([&](object& s) -> pellix::Status {
      auto& groups = Child(s, "groups");
      auto it = groups.find(std::to_string(req.samba_group_unmap().gid()));
      // A recorded rid is what marks a group as mapped, so a second unmap is answered as not
      // found. Both fields are erased together below to keep that mark true.
      if (it == groups.end() || !it->value().as_object().contains("rid")) {
        return pellix::Fail(Missing(fmt::format("gid {} is not mapped", req.samba_group_unmap().gid())));
      }
      if (samba_) PX_TRY(samba_->GroupUnmap(StrField(it->value().as_object(), "ntName")));
      it->value().as_object().erase("rid");
      it->value().as_object().erase("ntName");
      return pellix::Ok();
    });
  });

  On(v1::OP_SAMBA_GROUP_MAP_RECONCILE, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& live = req.samba_group_map_reconcile().live_rids();
    std::uint32_t removed = 0;
    PX_TRY(Update([&](object& s) {
      for (auto& [gid, g] : Child(s, "groups")) {
        auto& group = g.as_object();
        if (!group.contains("rid")) continue;
        // Mappings whose relative id is in the live list stay. With groups mapped to 1200 and 1201
        // and only 1200 live, the second loses its mapping and removed is 1; an empty list clears
        // them all. The groups themselves remain, so the loop over them is not disturbed.
        if (std::find(live.begin(), live.end(), static_cast<std::uint32_t>(IntField(group, "rid"))) != live.end()) continue;
        group.erase("rid");
        group.erase("ntName");
        ++removed;
      }
      return pellix::Ok();
    }));
    reply.mutable_samba_group_map_reconcile()->set_removed(removed);
    return pellix::Ok();
  });

  On(v1::OP_SAMBA_AD_TEST, [this](const v1::Request&, v1::Reply& reply) -> pellix::Status {
    object ad = ChildOf(Read(), "ad");
    // The whole answer is derived from this one recorded flag; no directory is contacted.
    const bool joined = BoolField(ad, "joined");
    auto* r = reply.mutable_samba_ad_test_result();
    auto config = joined ? v1::SAMBA_AD_CONFIG_STATUS_ENABLED : v1::SAMBA_AD_CONFIG_STATUS_DISABLED;
    r->set_winbind_installed(true);
    r->set_winbind_active(joined);
    r->set_hosts_config(config);
    r->set_krb5_config(config);
    r->set_samba_config(config);
    r->set_test_join(joined);
    r->set_winbind_ping(joined);
    if (joined) {
      // at() throws for a missing key, so joined must not be recorded as true without domain and
      // workgroup; OP_SAMBA_AD_ENABLE stores them in one edit.
      r->set_domain(std::string(ad.at("domain").as_string()));
      r->set_workgroup(std::string(ad.at("workgroup").as_string()));
    }
    return pellix::Ok();
  });

  On(v1::OP_SAMBA_AD_ENABLE, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& m = req.samba_ad_enable();
    if (m.domain().empty() || m.username().empty()) return pellix::Fail(Bad("a join needs a domain and a bind account"));
    // A test sets "refuseJoin" in the ad record ("noPermission" or any other text) to have
    // the join refused with that code.
    const object before = ChildOf(Read(), "ad");
    // A refusal is part of the result, not a failed request: the handler returns Ok with an error
    // code in the reply, and the ad record is left unchanged.
    if (const auto* refuse = before.if_contains("refuseJoin"); refuse != nullptr && refuse->is_string()) {
      auto* r = reply.mutable_samba_ad_enable_result();
      r->set_error_code(refuse->as_string() == "noPermission" ? v1::SAMBA_AD_ERROR_CODE_NO_PERMISSION_TO_JOIN
                                                             : static_cast<v1::SambaADErrorCode>(99));
      r->set_message("join refused: " + std::string(refuse->as_string()));
      return pellix::Ok();
    }
    PX_TRY(Update([&](object& s) {
      // The fields are set one by one, so others in the record, such as usernameMap, outlive a new
      // join.
      auto& ad = Child(s, "ad");
      ad["joined"] = true;
      ad["domain"] = m.domain();
      ad["workgroup"] = m.workgroup();
      ad["selfIp"] = m.self_ip();
      ad["bindUser"] = m.username();
      return pellix::Ok();
    }));
    reply.mutable_samba_ad_enable_result();
    return pellix::Ok();
  });

  On(v1::OP_SAMBA_AD_DISABLE, [this](const v1::Request&, v1::Reply&) -> pellix::Status {
    return Update([&](object& s) {
      // Replaces the whole record, so the domain, the bind user and the recorded usernameMap go as
      // well, not just the flag.
      Child(s, "ad") = object{{"joined", false}};
      return pellix::Ok();
    });
  });

  On(v1::OP_SAMBA_AD_UPDATE_USERNAME_MAP, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    // The map as the SMB service reads it: one "local = client" line per entry.
    std::string text;
    // An entry with unix name olive and client name Olive K gives the line "olive = Olive K". The
    // file is written whole each time, so a request without entries leaves it empty.
    for (const auto& e : req.samba_ad_username_map().entries()) text += e.unix_name() + " = " + e.client_name() + "\n";
    PX_ASSIGN_OR_RETURN(core::Tree sandbox, Sandbox());
    PX_TRY(sandbox.MakeDirs(sandbox.root() + "/etc/samba"));
    PX_TRY(sandbox.WriteFile(sandbox.root() + "/etc/samba/usermap.conf", text, 0644));
    // Recorded only after the file was written, so a failed write leaves the former map in the
    // state.
    return Update([&](object& s) {
      Child(s, "ad")["usernameMap"] = ToJson(req.samba_ad_username_map()).as_object()["entries"];
      return pellix::Ok();
    });
  });

  On(v1::OP_RSYNC_USER_ADD, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.rsync_user_add();
    PX_TRY(CheckName(m.username()));
    return Update([&](object& s) -> pellix::Status {
      // Only other rsync accounts are compared: an rsync account may share its name with a system
      // account, which OP_RSYNC_UID_ENSURE builds on.
      if (ChildOf(ChildOf(s, "rsync"), "users").contains(m.username())) {
        return pellix::Fail(Taken(fmt::format("rsync account {} exists", m.username())));
      }
      if (rsync_) PX_TRY(rsync_->SetAccount(m.username(), m.password()));
      // Drawn from the same counter as the system accounts, so a new rsync account does not start
      // out with a uid that counter gave to one of them.
      const std::int64_t uid = NextUid(s);
      Child(Child(s, "rsync"), "users")[m.username()] = object{{"uid", uid}, {"passwordSet", !m.password().empty()}};
      return pellix::Ok();
    });
  });

  On(v1::OP_RSYNC_USER_DEL, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    return Update([&](object& s) -> pellix::Status {
      if (Child(Child(s, "rsync"), "users").erase(req.rsync_user_del().username()) == 0) {
        return pellix::Fail(Missing(fmt::format("no rsync account {}", req.rsync_user_del().username())));
      }
      // The record is already erased here, but a failure of the daemon fails the edit, and the
      // erasure is then not saved.
      return rsync_ ? rsync_->DropAccount(req.rsync_user_del().username()) : pellix::Ok();
    });
  });

  On(v1::OP_RSYNC_USER_PASSWD, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    return Update([&](object& s) -> pellix::Status {
      auto& users = Child(Child(s, "rsync"), "users");
      auto it = users.find(req.rsync_user_passwd().username());
      if (it == users.end()) return pellix::Fail(Missing(fmt::format("no rsync account {}", req.rsync_user_passwd().username())));
      if (rsync_) PX_TRY(rsync_->SetAccount(req.rsync_user_passwd().username(), req.rsync_user_passwd().password()));
      auto& u = it->value().as_object();
      u["passwordChanges"] = IntField(u, "passwordChanges") + 1;
      return pellix::Ok();
    });
  });

  On(v1::OP_RSYNC_CONFIG_REPLACE_ALL, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(core::Tree sandbox, Sandbox());
    const std::string path = sandbox.root() + "/etc/rsyncd.conf";
    // The running daemon gets the content first, also when it is empty; if it refuses, the
    // sandbox's file stays as it was.
    if (rsync_) PX_TRY(rsync_->Replace(req.rsync_config_replace_all().content()));
    // Empty content means no configuration at all, so the file is removed instead of being written
    // empty. One that is already missing counts as removed, so the request can be repeated.
    if (req.rsync_config_replace_all().content().empty()) {
      auto st = sandbox.RemoveTree(path);
      if (!st && !pellix::Is(st.error(), pellix::kNotFound)) return st;
      return pellix::Ok();
    }
    return sandbox.WriteFile(path, req.rsync_config_replace_all().content(), 0600);
  });

  // The rsync account's user id follows the system account of the same name.
  On(v1::OP_RSYNC_UID_ENSURE, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const std::string& name = req.rsync_uid_ensure().username();
    auto* out = reply.mutable_rsync_uid_ensure();
    return Update([&](object& s) -> pellix::Status {
      auto& users = Child(Child(s, "rsync"), "users");
      auto it = users.find(name);
      if (it == users.end()) return pellix::Fail(Missing(fmt::format("no rsync account {}", name)));
      auto& u = it->value().as_object();
      const std::int64_t old_uid = IntField(u, "uid");
      std::int64_t new_uid = old_uid;
      // Without a system account of that name the lookup gives an empty object, the uid stays and
      // changed is false. If rsync account olive has 2003 and system account olive has 2001, the
      // record becomes 2001, the reply says changed with old 2003 and new 2001, and Update then
      // writes the new uid to etc/passwd.
      if (auto account = ChildOf(ChildOf(s, "accounts"), name); !account.empty()) new_uid = IntField(account, "uid");
      u["uid"] = new_uid;
      out->set_changed(new_uid != old_uid);
      out->set_old_uid(static_cast<std::uint32_t>(old_uid));
      out->set_new_uid(static_cast<std::uint32_t>(new_uid));
      return pellix::Ok();
    });
  });
}

}  // namespace tavsim::configsvc
