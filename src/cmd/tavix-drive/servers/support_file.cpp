/*
 * Builds the daemon's share of a support bundle and registers it with the built-in routes. Setup
 * fixes the file list and a handler; each request then calls Run with an open folder descriptor,
 * and Run writes the masked configuration, then the table dumps, then the command outputs. Every
 * file goes through WritePrivate, relative to a descriptor instead of a path. The steps share one
 * deadline, and a failed step is logged while the later ones go on as far as they can.
 */
#include "cmd/tavix-drive/servers/support_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <semaphore>

#include <boost/json.hpp>

#include "brevane/application/host_root.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fileio.h"
#include "pellix/logger/redact/redact.h"
#include "pellix/path/path.h"
#include "pellix/process/process.h"

namespace tavix::cmd {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace fileio = pellix::fileio;
using pellix::Failf;
using pellix::Ok;
using pellix::Status;

namespace {

// A new file beneath the open folder `dir`: created exclusively, never through a link,
// readable by us only.
Status WritePrivate(int dir, std::string_view rel, std::string_view data) {
  PX_ASSIGN_OR_RETURN(fileio::UniqueFd fd, fileio::CreateBeneath(dir, rel, 0600, fileio::Links::kNone));
  // On this early return the UniqueFd still owns the descriptor and closes it; the file keeps
  // whatever was written.
  if (auto st = fileio::WriteAll(fd.get(), data); !st) return pellix::Fail(pellix::Wrapf(st.error(), "{}", rel));
  // Release gives up ownership first, so the destructor can't close the same number again. The
  // result is checked because a write error may only surface at close.
  if (::close(fd.Release()) != 0) return Failf("close {}: {}", rel, std::strerror(errno));
  return Ok();
}

// Pretty JSON with two-space indents and object keys in alphabetical order.
void Pretty(const json::value& v, std::string& out, int depth) {
  // Members sit one level deeper than the closing bracket: at depth 1 they get 4 spaces and the
  // bracket gets 2.
  std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  std::string close_pad(static_cast<std::size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    // The views point into the object's own keys, which is fine because the object isn't changed
    // while they are in use.
    std::vector<std::string_view> keys;
    for (const auto& [k, m] : o) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    out += "{\n";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The key is serialized as a JSON string so that quotes and control characters in it come
      // out escaped.
      out += pad + json::serialize(json::value(keys[i])) + ": ";
      Pretty(o.at(keys[i]), out, depth + 1);
      out += i + 1 < keys.size() ? ",\n" : "\n";
    }
    out += close_pad + "}";
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < a.size(); ++i) {
      out += pad;
      Pretty(a[i], out, depth + 1);
      out += i + 1 < a.size() ? ",\n" : "\n";
    }
    out += close_pad + "]";
  } else {
    out += json::serialize(v);
  }
}

std::string Lower(std::string_view s) {
  std::string o(s);
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Compares section and key without regard to case, so "Password" under "database" is masked too.
// It goes on after a match, because names differing only in case can stand side by side. The value
// is replaced whatever its type, null included.
void MaskKey(json::value& doc, std::string_view section, std::string_view key) {
  if (!doc.is_object()) return;
  for (auto& [sk, sv] : doc.as_object()) {
    if (Lower(sk) != Lower(section) || !sv.is_object()) continue;
    for (auto& [k, v] : sv.as_object()) {
      if (Lower(k) == Lower(key)) v = std::string(kMask);
    }
  }
}

// Masks, at any depth, every member whose name the logger redacts.
void MaskSecrets(json::value& v) {
  const auto& names = pellix::logger::redact::DefaultFilters();
  if (v.is_object()) {
    for (auto& [k, m] : v.as_object()) {
      std::string name = Lower(k);
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
      // The whole trimmed, lower-case name must be in the set; a part of it is not enough. A match
      // is replaced entire, even an object or array, and not descended into. Null stays null, so a
      // reader can tell an unset secret from a set one.
      if (names.contains(name) && !m.is_null()) {
        m = std::string(kMask);
      } else {
        MaskSecrets(m);
      }
    }
  } else if (v.is_array()) {
    for (auto& m : v.as_array()) MaskSecrets(m);
  }
}

}  // namespace

std::string MaskedConfig(const brevane::application::Config& root) {
  json::error_code ec;
  json::value doc = json::parse(root.ToJson(), ec);
  // Text that doesn't parse can't be masked, so an empty object is returned in place of the raw
  // configuration.
  if (ec) return "{}";
  // These two are masked by position, whether or not the logger's filter knows their names;
  // MaskSecrets then covers the rest of the tree.
  MaskKey(doc, "database", "password");
  MaskKey(doc, "secretPassword", "decryptKey");
  MaskSecrets(doc);
  std::string out;
  Pretty(doc, out, 0);
  return out;
}

void SupportFileHandler::Run(const pellix::logger::LoggerPtr& log, const brevane::application::Config& root,
                             const std::shared_ptr<pellix::database::Service>& db, int dir) const {
  // One deadline spans tables and commands together, so time spent on the database is taken from
  // the commands.
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), deadline);

  if (auto st = WritePrivate(dir, "config.json", MaskedConfig(root)); !st) {
    log->Error("copy config file into support file failed: {}", st.error());
  }

  auto dumps = fileio::MkdirAllBeneath(dir, "dumps", 0700);
  if (!dumps) log->Error("create dump directory failed: {}", dumps.error());
  // Without a dumps folder this carries the same error on, so the tables are skipped by the check
  // below.
  auto db_dir = dumps ? fileio::MkdirAllBeneath(dumps->get(), "database", 0700) : pellix::Result<fileio::UniqueFd>(pellix::Fail(dumps.error()));
  if (!db_dir) {
    log->Error("create database dump directory failed: {}", db_dir.error());
  } else if (db) {
    // At most four dumps run at a time: the fifth table waits in acquire until an earlier task
    // gives its slot back.
    std::counting_semaphore<4> slots(4);
    std::vector<std::future<void>> tasks;
    const int db_fd = db_dir->get();
    for (const auto& table : database_tables) {
      slots.acquire();
      // The table name is copied into the task; everything else is captured by reference and stays
      // valid because the tasks are waited for before this block ends.
      tasks.push_back(std::async(std::launch::async, [&, table] {
        // Gives the slot back on each early return and on an exception. A slot that was lost would
        // in the end leave acquire waiting forever.
        struct Release {
          std::counting_semaphore<4>& s;
          ~Release() { s.release(); }
        } release{slots};
        // json_agg yields NULL for an empty table, and COALESCE turns that into '[]', so such a
        // table still gets a file. The query has no ORDER BY, so which rows fall within the limit
        // is up to the database.
        try {
          // Table names are our own constants; quoted as identifiers all the same.
          std::string sql = "SELECT COALESCE(json_agg(row_to_json(t)), '[]'::json)::text FROM (SELECT * FROM \"" + table +
                            "\" LIMIT " + std::to_string(database_query_limit) + ") t";
          auto conn = db->Acquire(ctx);
          if (!conn) return log->Error("dump database table '{}' failed: {}", table, conn.error());
          auto rows = conn->Query(sql);
          if (!rows) return log->Error("dump database table '{}' failed: {}", table, rows.error());
          json::error_code jec;
          json::value list = json::parse((*rows)[0][0].Text(), jec);
          if (jec || !list.is_array()) return log->Error("marshal database table '{}' failed: {}", table, jec.message());
          if (auto it = database_censored_columns.find(table); it != database_censored_columns.end()) {
            for (auto& row : list.as_array()) {
              for (const auto& col : it->second) {
                // A null column stays null, so the dump still shows whether a secret was set.
                if (auto* v = row.as_object().if_contains(col); v && !v->is_null()) *v = std::string(kMask);
              }
            }
          }
          std::string text;
          Pretty(list, text, 0);
          const std::string file = pellix::path::SafeSegment(table + ".json");
          if (auto st = WritePrivate(db_fd, file, text); !st) {
            return log->Error("write database table '{}' dump failed: {}", table, st.error());
          }
          // The count is taken after the limit: a table of 1500 rows is logged as 1000 with the
          // default limit.
          log->Info("dumped database table '{}' ({} records) to dumps/database/{}", table, list.as_array().size(), file);
        } catch (const std::exception& e) {
          // wait() below doesn't rethrow what a task threw, so an exception that isn't logged here
          // would vanish.
          log->Error("dump database table '{}' failed: {}", table, e.what());
        }
      }));
    }
    // The tasks use db_dir's descriptor and the local context, so all must finish before either
    // goes away.
    for (auto& t : tasks) t.wait();
  }

  for (const auto& c : commands) {
    // Checked before each command, so a spent deadline gives one log line and not one for every
    // command left.
    if (ctx.Done()) {
      log->Error("dump commands got finished context: {}", ctx.Err());
      break;
    }
    if (!dumps) break;
    auto out = pellix::process::RunCombined(ctx, {.name = c.name, .args = c.args, .search_dirs = tool_dirs});
    if (!out) {
      log->Error("dump command for support file '{}' failed: {}", c.out_file, out.error());
      continue;
    }
    // Our own names, cleaned all the same: nothing may land outside "dumps".
    const std::string rel = pellix::path::Clean(c.out_file);
    // The test looks only at the start of the name, so it must run on the cleaned path and not on
    // out_file as given.
    if (rel.starts_with("../") || rel == ".." || rel.starts_with('/') || rel == ".") {
      log->Error("write command dump file '{}' failed: not a file name", c.out_file);
      continue;
    }
    const auto slash = rel.rfind('/');
    int into = dumps->get();
    // Declared outside the branch because `into` only borrows the descriptor; closing the
    // subfolder earlier would leave WritePrivate with a dead number.
    pellix::Result<fileio::UniqueFd> sub = fileio::UniqueFd();
    if (slash != std::string::npos) {
      sub = fileio::MkdirAllBeneath(dumps->get(), rel.substr(0, slash), 0700);
      if (!sub) {
        log->Error("create command dump directory for '{}' failed: {}", c.out_file, sub.error());
        continue;
      }
      into = sub->get();
    }
    // For "nested/echo.txt" the slash is at 6, so folder "nested" is made and "echo.txt" is the
    // leaf. A name with no slash goes straight into dumps.
    const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (auto st = WritePrivate(into, leaf, *out); !st) log->Error("write command dump file '{}' failed: {}", c.out_file, st.error());
  }
  cancel();
}

// Sets tables, censored columns and commands, and leaves the row limit, the deadline and the empty
// tool_dirs at their defaults.
SupportFileHandler DefaultSupportFileHandler(std::string_view host_root) {
  SupportFileHandler h;
  h.database_tables = {"groups", "groups_users", "ongoing_alerts", "permissions", "personal_drive_encryptions",
                       "personal_drive_snapshot_settings", "policies", "raid_groups", "remote_backup_tasks",
                       "remote_backup_task_runs", "remote_backup_restorations", "remote_backup_tavix_devices", "roles",
                       "roles_permissions", "schema_migrations", "services", "settings", "shared_drive_encryptions",
                       "shared_drive_snapshot_settings", "shared_drive_snapshots", "shared_drives",
                       "shared_drives_users_roles", "storage_pools", "user_notification_configs", "users",
                       "groups_drives_roles", "iscsi_luns", "iscsi_targets", "iscsi_target_portals", "iscsi_target_acls",
                       "iscsi_target_luns", "data_scrubbing_configs", "m365_backup_tasks", "m365_users", "m365_snapshots",
                       "m365_restorations", "m365_task_service_cloud_backup_states", "m365_cloud_pending_restores",
                       "xqs_state", "group_gids", "group_rids", "user_rids", "acl_jobs", "worm_files", "worm_ancestors",
                       "worm_pending"};
  // The key must equal the entry in database_tables exactly, or the lookup in Run misses and the
  // columns are dumped unmasked.
  h.database_censored_columns = {{"remote_backup_tasks", {"remote_access_key", "remote_encrypted_secret"}}};
  // Each entry is output file, program, arguments. The "--" ends cat's options, so the path after
  // it is read as a file name.
  h.commands = {{"tavextstorage-list.json", "tavextstorage", {"list"}},
                {"samba-groupmap-list.txt", "/usr/bin/net", {"groupmap", "list"}},
                {"nfs-findmnt.txt", "findmnt", {"-R", pellix::path::HostPath(host_root, "/var/nfs")}},
                {"nfs-exportfs.txt", "/usr/sbin/exportfs", {"-v"}},
                {"nfs-versions.txt", "cat", {"--", pellix::path::HostPath(host_root, "/proc/fs/nfsd/versions")}},
                {"tavix-drive-config.log", "journalctl", {"-u", "tavix-drive-config", "--no-pager"}}};
  return h;
}

void SetupApplicationSupportFile(brevane::application::Application& app, brevane::core::TavcoreAPI& tavcore) {
  std::string log_folder = app.GetConfig("log").value_or(brevane::application::Config()).GetString("folder");
  const std::string host_root = brevane::application::HostRoot(app.GetConfig().value_or(brevane::application::Config()));
  std::vector<std::string> nfs;
  for (const char* p : {"/etc/nfs.conf", "/etc/idmapd.conf", "/etc/exports", "/etc/exports.d", "/etc/nfs.conf.restart-pending"}) {
    nfs.push_back(pellix::path::HostPath(host_root, p));
  }
  tavcore.SetSupportFiles({{"logs", {log_folder}}, {"nfs", std::move(nfs)}});
  SupportFileHandler handler = DefaultSupportFileHandler(host_root);
  // The handler is copied into the callback, but the application is held by reference and must
  // outlive it. Configuration and database service are fetched on each call, so a bundle shows the
  // settings of that moment, while host_root and the log folder stay as read at setup. Ok is
  // returned even after failures, which Run only logs.
  tavcore.SetSupportFileHandler([&app, handler](int dir) {
    handler.Run(app.Logger("app"), app.GetConfig().value_or(brevane::application::Config()), app.DBService(), dir);
    return Ok();
  });
}

}  // namespace tavix::cmd
