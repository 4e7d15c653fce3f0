// The SMB service, its shares and features, system service states, and NFS exports.
#include <cstdlib>
#include <regex>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "sim/configsvc/json.h"
#include "sim/configsvc/service.h"

namespace tavsim::configsvc {
namespace {

using boost::json::object;


// Registers handlers that keep Samba, NFS and service settings in the JSON state and, when samba_
// is set, carry part of the changes to it as well. Handlers read a copy of the state through Read
// and change it through Update. A shared-drive share goes furthest: its description is read from a
// file, checked, given to samba_, written under the sandbox's share folder and recorded last. NFS
// handlers that change the export table do so first, then build their reply from the stored
// result, so the reply covers the whole table and not just the entry sent.
constexpr std::size_t kMaxPayload = 1 << 20;
// Starts and ends with a slash because it is joined straight between a sandbox root and a file
// name: root "/box" and id U give "/box/etc/samba/config.d/U.json".
const char* const kShareDir = "/etc/samba/config.d/";

// Accepts only the 36-character form in lower-case hex, matched over the whole string; an
// upper-case or braced id is refused. Share ids become file names and state keys, so this check
// also keeps slashes and dots out of the paths built from them.
bool CanonicalUuid(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// Sets a service unit's state word.
void SetUnit(object& s, std::string_view unit, bool active) { Child(s, "services")[unit] = active ? "active" : "inactive"; }

// Keeps a record keyed by one of its fields; the message is stored as JSON.
template <typename Message>
void Keep(object& s, std::string_view section, const std::string& key, const Message& m) {
  // A second message under the same key replaces the first one whole; fields are not merged.
  Child(s, section)[key] = ToJson(m);
}

// The stored messages of a section, in key order.
template <typename Message, typename Repeated>
pellix::Status List(const object& section, Repeated* out) {
  // Add() appends the element before it is filled, and the first record that cannot be converted
  // ends the listing with its error.
  for (const auto& [key, v] : section) PX_TRY(FromJson(v, out->Add()));
  return pellix::Ok();
}

// The type is part of the key, so one id can have an export under each type: type 1 and type 2 of
// id U are kept apart as "1/U" and "2/U", and a delete must name the same type.
std::string ExportKey(int type, const std::string& id) { return fmt::format("{}/{}", type, id); }

// What an export run of the current table reports: a client whose host name cannot be
// resolved (the reserved ".invalid" domain) fails its export.
v1::NFSExportfsResult ExportRun(const object& exports) {
  v1::NFSExportfsResult result;
  std::string output;
  for (const auto& [key, v] : exports) {
    v1::NFSExportConfig config;
    // A record that cannot be read back is passed over; it adds neither output nor a failed id.
    if (!FromJson(v, &config)) continue;
    // Collects over all clients so that an export is listed as failed once, however many of its
    // clients fail. Two clients "a.invalid" and "b.invalid" give two output lines, one failed id
    // and exit code 1.
    bool failed = false;
    for (const auto& client : config.clients()) {
      if (client.hostname().ends_with(".invalid")) {
        output += fmt::format("exportfs: Failed to resolve {}\n", client.hostname());
        failed = true;
      }
    }
    if (failed) result.add_failed_share_ids(config.id());
  }
  result.set_exit_code(result.failed_share_ids_size() > 0 ? 1 : 0);
  result.set_output(output);
  return result;
}

}  // namespace

// Returns the file's text unchanged after checking its name, its folder, its location and that it
// parses as JSON. The path is judged in its cleaned form, so dot segments are resolved before the
// comparisons.
pellix::Result<std::string> Service::ReadSharePayload(const std::string& uuid, const std::string& path) const {
  // The description is a file "<uuid>.json" the daemon wrote into a fresh folder
  // "shared-drive-samba-config_*", either in the sandbox or in the system temp folder.
  std::string clean = core::CleanAbsolute(path.empty() ? "/" : path);
  auto slash = clean.rfind('/');
  std::string dir = clean.substr(0, slash);
  // For "/tmp/shared-drive-samba-config_x/U.json", dir is "/tmp/shared-drive-samba-config_x" and
  // folder its last part. With no slash left in dir, rfind gives npos, and npos + 1 wraps to 0, so
  // the whole of dir is taken.
  std::string folder = dir.substr(dir.rfind('/') + 1);
  // The empty test must come first, as front() needs a character. A relative path is refused here
  // by its original spelling, because clean no longer shows it.
  if (path.empty() || path.front() != '/' || clean.substr(slash + 1) != uuid + ".json" ||
      !folder.starts_with("shared-drive-samba-config_")) {
    return pellix::Fail(Bad(fmt::format("{:?} is not a share description of {}", path, uuid)));
  }
  // TMPDIR counts only when it is an absolute path; unset, empty or relative values fall back to
  // /tmp.
  const char* tmp = std::getenv("TMPDIR");
  for (std::string root : {host_.sandbox().root(), core::CleanAbsolute(tmp != nullptr && *tmp == '/' ? tmp : "/tmp")}) {
    // A root that cannot be opened ends the search with its error; the next root is not tried.
    PX_ASSIGN_OR_RETURN(core::Tree tree, core::Tree::Open(root, false));
    // The first root that contains the path decides: a failed read below returns at once, without
    // a look in the other root.
    if (!tree.Contains(clean)) continue;
    auto text = tree.ReadFile(clean, kMaxPayload);
    // A missing file keeps its not-found error; other read failures are reported as a bad request,
    // with their message kept.
    if (!text) return pellix::Fail(pellix::Is(text.error(), pellix::kNotFound) ? text.error() : pellix::Error(kBadRequest, text.error().message()));
    boost::system::error_code ec;
    // Parsed only to find syntax errors, which the error code form reports without throwing; the
    // value is dropped.
    boost::json::parse(*text, ec);
    if (ec) return pellix::Fail(Bad(fmt::format("share description {} is not JSON", clean)));
    return text;
  }
  return pellix::Fail(Bad(fmt::format("share description {} lies outside the sandbox and the temp folder", clean)));
}

void Service::AddShareHandlers() {
  // Makes a handler that ignores its request and applies one change inside a single Update. The
  // change is captured by value because the parameter is gone once this lambda returns.
  auto service = [this](std::function<void(object&)> change) {
    return [this, change](const v1::Request&, v1::Reply&) -> pellix::Status {
      return Update([&](object& s) {
        change(s);
        return pellix::Ok();
      });
    };
  };
  On(v1::OP_SAMBA_START, service([](object& s) { SetUnit(s, "smbd", true); }));
  On(v1::OP_SAMBA_RESTART, service([](object& s) { SetUnit(s, "smbd", true); }));
  // Nothing in the state depends on a reload, so the change is empty and the unit keeps its state
  // word, even if that is "inactive".
  On(v1::OP_SAMBA_RELOAD, service([](object&) {}));
  On(v1::OP_SAMBA_STOP, service([](object& s) { SetUnit(s, "smbd", false); }));
  // Activating sets both the feature flag and the unit, while start and stop touch the unit alone;
  // a stopped service can thus still be recorded as active in the "samba" section.
  On(v1::OP_SAMBA_ACTIVATE, service([](object& s) {
       Child(s, "samba")["active"] = true;
       SetUnit(s, "smbd", true);
     }));
  On(v1::OP_SAMBA_DEACTIVATE, service([](object& s) {
       Child(s, "samba")["active"] = false;
       SetUnit(s, "smbd", false);
     }));
  On(v1::OP_SAMBA_TIME_MACHINE_ACTIVATE, service([](object& s) { Child(s, "samba")["timeMachine"] = true; }));
  On(v1::OP_SAMBA_TIME_MACHINE_DEACTIVATE, service([](object& s) { Child(s, "samba")["timeMachine"] = false; }));
  On(v1::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_ACTIVATE, service([](object& s) { Child(s, "samba")["recyclePersonalDrive"] = true; }));
  On(v1::OP_SAMBA_RECYCLE_PERSONAL_DRIVE_DEACTIVATE, service([](object& s) { Child(s, "samba")["recyclePersonalDrive"] = false; }));
  On(v1::OP_NFS_ACTIVATE, service([](object& s) {
       Child(s, "nfs")["active"] = true;
       SetUnit(s, "nfs-server", true);
     }));
  On(v1::OP_NFS_DEACTIVATE, service([](object& s) {
       Child(s, "nfs")["active"] = false;
       SetUnit(s, "nfs-server", false);
     }));

  On(v1::OP_SAMBA_EXPOSURE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    auto mode = req.samba_exposure().mode();
    if (mode == v1::SAMBA_EXPOSURE_MODE_UNSPECIFIED) return pellix::Fail(Bad("exposure mode not given"));
    // Comes before the Update, so a mode that could not be applied is not recorded.
    if (samba_) PX_TRY(samba_->Expose(mode == v1::SAMBA_EXPOSURE_MODE_EXTERNAL));
    return Update([&](object& s) {
      Child(s, "samba")["exposure"] = v1::SambaExposureMode_Name(mode);
      return pellix::Ok();
    });
  });

  On(v1::OP_LINUX_SERVICESTATE, [this](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    // With samba_ set, the smbd state is asked from it and the recorded word is not used. Other
    // units, and smbd without samba_, are answered from the state.
    if (samba_ && req.service_state().service() == "smbd") {
      reply.mutable_service_state()->set_state(samba_->SmbdState());
      return pellix::Ok();
    }
    object units = ChildOf(Read(), "services");
    auto it = units.find(req.service_state().service());
    // A unit that was never set is reported as "inactive", not as an error.
    reply.mutable_service_state()->set_state(it != units.end() && it->value().is_string() ? std::string(it->value().as_string()) : "inactive");
    return pellix::Ok();
  });

  // Builds both the on and the off handler. Switching on only sets the account's flag; switching
  // off first closes sessions when samba_ is set.
  auto drive_smb = [this](bool on) {
    return [this, on](const v1::Request& req, v1::Reply&) -> pellix::Status {
      const std::string& name = on ? req.samba_drive_on().username() : req.samba_drive_off().username();
      if (samba_ && !on) {
        // The sessions named end on the personal share.
        std::vector<std::string> accounts = {name};
        // These extra names only lose their sessions; the flag is changed for the main account
        // alone.
        for (const auto& a : req.samba_drive_off().additional_usernames_for_smb_session_kill()) accounts.push_back(a);
        PX_TRY(samba_->CloseShares({std::string(kPersonalShare)}, accounts));
      }
      return Update([&](object& s) -> pellix::Status {
        auto& accounts = Child(s, "accounts");
        auto it = accounts.find(name);
        if (it == accounts.end()) return pellix::Fail(Missing(fmt::format("no account {}", name)));
        it->value().as_object()["personalDriveSmb"] = on;
        return pellix::Ok();
      });
    };
  };
  On(v1::OP_SAMBA_DRIVEON, drive_smb(true));
  On(v1::OP_SAMBA_DRIVEOFF, drive_smb(false));

  // Shared-drive shares: the description is copied to etc/samba/config.d/<uuid>.json
  // in the sandbox, where the daemon looks for installed shares.
  auto install = [this](const std::vector<std::pair<std::string, std::string>>& items) -> pellix::Status {
    // Every item's text is read and checked before the first one is installed, so a bad id or
    // unreadable file anywhere in a batch fails it with nothing changed. texts[i] belongs to
    // items[i] throughout.
    std::vector<std::string> texts;
    for (const auto& [uuid, path] : items) {
      if (!CanonicalUuid(uuid)) return pellix::Fail(Bad(fmt::format("{:?} is not a drive id", uuid)));
      PX_ASSIGN_OR_RETURN(std::string text, ReadSharePayload(uuid, path));
      texts.push_back(std::move(text));
    }
    if (samba_) {
      const auto admins = SmbAdmins();
      // Taken once before the loop, so the earlier descriptions are still at hand; the state is
      // updated only at the end.
      const object installed = ChildOf(Read(), "shares");
      for (std::size_t i = 0; i < items.size(); ++i) {
        boost::system::error_code ec;
        auto parsed = boost::json::parse(texts[i], ec);
        if (ec || !parsed.is_object()) return pellix::Fail(Bad(fmt::format("share description of {} is not an object", items[i].first)));
        // The description installed before tells whose sessions lose the share.
        const auto was = installed.find(items[i].first);
        // Null when the share is new or its record is not an object.
        const object* before = was != installed.end() && was->value().is_object() ? &was->value().as_object() : nullptr;
        PX_TRY(samba_->PutShare(items[i].first, parsed.as_object(), admins, before));
      }
    }
    PX_ASSIGN_OR_RETURN(core::Tree sandbox, Sandbox());
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Writes the text exactly as it was read, not a re-serialized form.
      PX_TRY(sandbox.WriteFile(sandbox.root() + kShareDir + items[i].first + ".json", texts[i], 0640));
    }
    return Update([&](object& s) {
      // This parse has no error code and would throw on bad input, but ReadSharePayload has
      // already parsed the same text. If an id occurs twice in a batch, the later item stays.
      for (std::size_t i = 0; i < items.size(); ++i) Child(s, "shares")[items[i].first] = boost::json::parse(texts[i]);
      return pellix::Ok();
    });
  };
  On(v1::OP_SAMBA_SHAREUPDATE, [install](const v1::Request& req, v1::Reply&) {
    // A single update is a batch of one and follows the same checks and order.
    return install({{req.samba_share_update().uuid(), req.samba_share_update().payload_path()}});
  });
  On(v1::OP_SAMBA_SHARE_UPDATE_BATCH, [install](const v1::Request& req, v1::Reply&) {
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& item : req.samba_share_update_batch().items()) items.emplace_back(item.uuid(), item.payload_path());
    return install(items);
  });
  On(v1::OP_SAMBA_SHAREDELETE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const std::string& uuid = req.samba_share_delete().uuid();
    // Must precede the removal, since the id is pasted into the path that is deleted.
    if (!CanonicalUuid(uuid)) return pellix::Fail(Bad(fmt::format("{:?} is not a drive id", uuid)));
    PX_ASSIGN_OR_RETURN(core::Tree sandbox, Sandbox());
    PX_TRY(sandbox.RemoveTree(sandbox.root() + kShareDir + uuid + ".json"));
    if (samba_) {
      // Read before the record is erased, because DropShare is given the description that was
      // installed.
      const object installed = ChildOf(Read(), "shares");
      const auto was = installed.find(uuid);
      PX_TRY(samba_->DropShare(uuid, was != installed.end() && was->value().is_object() ? &was->value().as_object() : nullptr));
    }
    return Update([&](object& s) {
      Child(s, "shares").erase(uuid);
      return pellix::Ok();
    });
  });
  // Makes the share folder match the state: files without a record are removed, then one file is
  // written for each record. samba_ is not involved.
  On(v1::OP_SAMBA_SHAREREGEN, [this](const v1::Request&, v1::Reply&) -> pellix::Status {
    PX_ASSIGN_OR_RETURN(core::Tree sandbox, Sandbox());
    const std::string dir = sandbox.root() + kShareDir;
    PX_TRY(sandbox.MakeDirs(dir));
    object shares = ChildOf(Read(), "shares");
    PX_ASSIGN_OR_RETURN(auto names, sandbox.List(dir));
    for (const auto& name : names) {
      // Cuts the five characters of ".json" to get the id. The min keeps the subtraction from
      // wrapping on short names: "abc" gives 3 - 3 = 0, an empty id.
      if (!shares.contains(name.substr(0, name.size() - std::min<std::size_t>(name.size(), 5)))) PX_TRY(sandbox.RemoveTree(dir + name));
    }
    // Written from the stored JSON value, so spacing can differ from the text first installed.
    for (const auto& [uuid, v] : shares) PX_TRY(sandbox.WriteFile(dir + std::string(uuid) + ".json", boost::json::serialize(v), 0640));
    return pellix::Ok();
  });

  // Shadow-account and personal shares, kept as last set.
  On(v1::OP_SAMBA_SHADOW_SHARE_UPDATE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.samba_shadow_share();
    if (m.name().empty()) return pellix::Fail(Bad("a shadow share needs a name"));
    return Update([&](object& s) {
      Keep(s, "shadowShares", m.name(), m);
      return pellix::Ok();
    });
  });
  On(v1::OP_SAMBA_SHADOW_SHARE_DELETE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    return Update([&](object& s) -> pellix::Status {
      // erase returns how many records went; zero means the name was unknown, which is an error
      // here, unlike deleting a shared-drive share that has no record.
      if (Child(s, "shadowShares").erase(req.samba_shadow_share().name()) == 0) {
        return pellix::Fail(Missing(fmt::format("no shadow share {}", req.samba_shadow_share().name())));
      }
      return pellix::Ok();
    });
  });
  On(v1::OP_SAMBA_SHADOW_SHARE_LIST, [this](const v1::Request&, v1::Reply& reply) -> pellix::Status {
    return List<v1::SambaShadowShare>(ChildOf(Read(), "shadowShares"), reply.mutable_smaba_shadow_share_list()->mutable_shares());
  });
  On(v1::OP_SAMBA_USER_SHARE_UPDATE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    const auto& m = req.samba_user_share();
    if (m.username().empty()) return pellix::Fail(Bad("a user share needs an account"));
    // Runs before the record is kept, so a share that samba_ refuses is not stored.
    if (samba_) PX_TRY(samba_->PutUserShare(m.username(), m.root_path(), SmbAdmins()));
    return Update([&](object& s) {
      Keep(s, "userShares", m.username(), m);
      return pellix::Ok();
    });
  });
  On(v1::OP_SAMBA_USER_SHARE_DELETE, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    return Update([&](object& s) -> pellix::Status {
      if (Child(s, "userShares").erase(req.samba_user_share().username()) == 0) {
        return pellix::Fail(Missing(fmt::format("no user share {}", req.samba_user_share().username())));
      }
      // Called inside the change function, after the erase has found a record, so an unknown
      // account never reaches samba_ and a failed drop becomes the result of the change.
      return samba_ ? samba_->DropUserShare(req.samba_user_share().username()) : pellix::Ok();
    });
  });
  On(v1::OP_SAMBA_USER_SHARE_LIST, [this](const v1::Request&, v1::Reply& reply) -> pellix::Status {
    return List<v1::SambaUserShare>(ChildOf(Read(), "userShares"), reply.mutable_samba_user_share_list()->mutable_shares());
  });
  // The two regenerate requests run an Update that changes nothing; these shares have no files
  // here to rebuild.
  On(v1::OP_SAMBA_SHADOW_SHARE_REGEN, service([](object&) {}));
  On(v1::OP_SAMBA_USER_SHARE_REGEN, service([](object&) {}));

  On(v1::OP_SAMBA_USER_PERMISSION_SYNC, [this](const v1::Request& req, v1::Reply&) -> pellix::Status {
    return Update([&](object& s) {
      auto& accounts = Child(s, "accounts");
      for (const auto& p : req.samba_user_permission_list().samba_user_permissions()) {
        auto it = accounts.find(p.username());
        // An unknown account is skipped so that the rest of the list still applies. Accounts
        // absent from the list keep their flags.
        if (it == accounts.end()) continue;
        auto& a = it->value().as_object();
        a["samba"] = p.has_samba_access();
        a["personalDrive"] = p.has_personal_drive();
        a["admin"] = p.is_admin();
      }
      return pellix::Ok();
    });
  });

  // NFS exports, keyed by drive type and id.
  auto run = [this](v1::Reply& reply) {
    *reply.mutable_nfs_exportfs_result() = ExportRun(ChildOf(ChildOf(Read(), "nfs"), "exports"));
    // The request succeeds even when exports failed; the caller learns of that from the exit code
    // and failed ids in the result.
    return pellix::Ok();
  };
  // Shared by the single update and the replacement of the whole table. The root path only has to
  // be one that Locate accepts; the place it returns is not used.
  auto check = [this](const v1::NFSExportConfig& c) -> pellix::Status {
    if (!CanonicalUuid(c.id())) return pellix::Fail(Bad(fmt::format("{:?} is not a drive id", c.id())));
    if (c.type() == v1::NFS_EXPORT_DRIVE_TYPE_UNSPECIFIED) return pellix::Fail(Bad("export type not given"));
    PX_ASSIGN_OR_RETURN(Place p, Locate(c.root_path()));
    (void)p;
    return pellix::Ok();
  };
  On(v1::OP_NFS_EXPORT_CONFIG_UPDATE, [this, run, check](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& c = req.nfs_export_config();
    PX_TRY(check(c));
    // Stored before the run so that the report includes it. An export with an unresolvable client
    // therefore stays in the table and is reported as failed.
    PX_TRY(Update([&](object& s) {
      Keep(Child(s, "nfs"), "exports", ExportKey(c.type(), c.id()), c);
      return pellix::Ok();
    }));
    return run(reply);
  });
  On(v1::OP_NFS_EXPORT_CONFIG_DELETE, [this, run](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& c = req.nfs_export_config();
    PX_TRY(Update([&](object& s) -> pellix::Status {
      // Only the type and id of the request matter for finding the record.
      if (Child(Child(s, "nfs"), "exports").erase(ExportKey(c.type(), c.id())) == 0) {
        return pellix::Fail(Missing(fmt::format("no export of {}", c.id())));
      }
      return pellix::Ok();
    }));
    return run(reply);
  });
  On(v1::OP_NFS_EXPORT_CONFIG_DELETE_BATCH, [this, run](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    PX_TRY(Update([&](object& s) {
      auto& exports = Child(Child(s, "nfs"), "exports");
      // Entries that do not exist are passed over, where the single delete reports them as
      // missing.
      for (const auto& r : req.nfs_export_config_delete_batch().configs()) exports.erase(ExportKey(r.type(), r.id()));
      return pellix::Ok();
    }));
    return run(reply);
  });
  On(v1::OP_NFS_EXPORT_CONFIG_REPLACE_ALL, [this, run, check](const v1::Request& req, v1::Reply& reply) -> pellix::Status {
    const auto& m = req.replace_all_nfs_export_configs();
    // All configs are checked before the table is cleared, so one bad entry leaves the old table
    // in place.
    for (const auto& c : m.configs()) PX_TRY(check(c));
    PX_TRY(Update([&](object& s) {
      auto& nfs = Child(s, "nfs");
      // Starts from an empty table: exports not in the request disappear, and an empty request
      // removes them all. The other "nfs" fields, such as "active", are kept.
      nfs["exports"] = object();
      for (const auto& c : m.configs()) Keep(nfs, "exports", ExportKey(c.type(), c.id()), c);
      nfs["maxProtocolVersion"] = m.max_protocol_version();
      nfs["domainName"] = m.domain_name();
      return pellix::Ok();
    }));
    return run(reply);
  });
  // Changes nothing and only reports on the table as it stands.
  On(v1::OP_NFS_EXPORT_CONFIG_REGEN, [run](const v1::Request&, v1::Reply& reply) { return run(reply); });
  On(v1::OP_NFS_EXPORT_CONFIG_LIST, [this](const v1::Request&, v1::Reply& reply) -> pellix::Status {
    return List<v1::NFSExportConfig>(ChildOf(ChildOf(Read(), "nfs"), "exports"),
                                     reply.mutable_nfs_export_config_list()->mutable_configs());
  });
  // Connected clients are set through the control API (configsvc.set nfsConnections).
  On(v1::OP_NFS_ACTIVE_CONNECTIONS, [this](const v1::Request&, v1::Reply& reply) -> pellix::Status {
    auto* out = reply.mutable_nfs_active_connections();
    object s = Read();
    auto it = s.find("nfsConnections");
    // With no connections set, or a value that is not an array, the reply is an empty list and the
    // request succeeds.
    if (it == s.end() || !it->value().is_array()) return pellix::Ok();
    for (const auto& c : it->value().as_array()) PX_TRY(FromJson(c, out->add_connections()));
    return pellix::Ok();
  });
}

}  // namespace tavsim::configsvc
