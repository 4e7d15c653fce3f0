#include "cmd/tavix-drive/servers/support_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <semaphore>

#include <boost/json.hpp>

#include "pellix/fileio/fileio.h"

extern char** environ;

namespace tavix::cmd {

namespace fs = std::filesystem;
namespace json = boost::json;
using pellix::Failf;
using pellix::Ok;
using pellix::Status;

namespace {

// A new file readable by us only, never written through a link.
Status WritePrivate(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", path.string(), std::strerror(errno));
  if (auto st = pellix::fileio::WriteAll(fd, data); !st) {
    ::close(fd);
    return pellix::Fail(pellix::Wrap(st.error(), path.string()));
  }
  if (::close(fd) != 0) return Failf("close {}: {}", path.string(), std::strerror(errno));
  return Ok();
}

Status MakeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Failf("mkdir {}: {}", p.string(), ec.message());
  fs::permissions(p, fs::perms::owner_all, ec);
  return Ok();
}

// Pretty JSON with two-space indents and object keys in alphabetical order.
void Pretty(const json::value& v, std::string& out, int depth) {
  std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  std::string close_pad(static_cast<std::size_t>(depth) * 2, ' ');
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    std::vector<std::string_view> keys;
    for (const auto& [k, m] : o) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    out += "{\n";
    for (std::size_t i = 0; i < keys.size(); ++i) {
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

void MaskKey(json::value& doc, std::string_view section, std::string_view key) {
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  if (!doc.is_object()) return;
  for (auto& [sk, sv] : doc.as_object()) {
    if (lower(sk) != lower(section) || !sv.is_object()) continue;
    for (auto& [k, v] : sv.as_object()) {
      if (lower(k) == lower(key)) v = std::string(kMask);
    }
  }
}

// Runs a program with its output and errors collected; killed at the deadline.
pellix::Result<std::string> RunCommand(const CmdDump& c, std::chrono::steady_clock::time_point deadline) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Failf("pipe: {}", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);  // no listener or database socket leaks into tools
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(c.name.c_str()));
  for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, c.name.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return Failf("exec: \"{}\": {}", c.name, std::strerror(rc));
  }
  std::string out;
  bool killed = false;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{pipefd[0], POLLIN, 0};
    int n = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    ssize_t r = ::read(pipefd[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) return Failf("signal: killed: {}", out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failf("exit status {}: {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  }
  return out;
}

}  // namespace

std::string MaskedConfig(const brevane::application::Config& root) {
  json::error_code ec;
  json::value doc = json::parse(root.ToJson(), ec);
  if (ec) return "{}";
  MaskKey(doc, "database", "password");
  MaskKey(doc, "secretPassword", "decryptKey");
  std::string out;
  Pretty(doc, out, 0);
  return out;
}

void SupportFileHandler::Run(const pellix::logger::LoggerPtr& log, const brevane::application::Config& root,
                             const std::shared_ptr<pellix::database::Service>& db, const std::string& dir) const {
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), deadline);
  fs::path d(dir);

  if (auto st = WritePrivate(d / "config.json", MaskedConfig(root)); !st) {
    log->Error("copy config file into support file failed: {}", st.error());
  }

  fs::path db_dir = d / "dumps" / "database";
  if (auto st = MakeDirs(db_dir); !st) {
    log->Error("create database dump directory failed: {}", st.error());
  } else if (db) {
    std::counting_semaphore<4> slots(4);
    std::vector<std::future<void>> tasks;
    for (const auto& table : database_tables) {
      slots.acquire();
      tasks.push_back(std::async(std::launch::async, [&, table] {
        struct Release {
          std::counting_semaphore<4>& s;
          ~Release() { s.release(); }
        } release{slots};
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
                if (auto* v = row.as_object().if_contains(col); v && !v->is_null()) *v = std::string(kMask);
              }
            }
          }
          std::string text;
          Pretty(list, text, 0);
          fs::path file = db_dir / (table + ".json");
          if (auto st = WritePrivate(file, text); !st) {
            return log->Error("write database table '{}' dump failed: {}", table, st.error());
          }
          log->Info("dumped database table '{}' ({} records) to {}", table, list.as_array().size(), file.string());
        } catch (const std::exception& e) {
          log->Error("dump database table '{}' failed: {}", table, e.what());
        }
      }));
    }
    for (auto& t : tasks) t.wait();
  }

  for (const auto& c : commands) {
    if (ctx.Done()) {
      log->Error("dump commands got finished context: {}", ctx.Err());
      break;
    }
    auto out = RunCommand(c, *ctx.deadline());
    if (!out) {
      log->Error("dump command for support file '{}' failed: {}", c.out_file, out.error());
      continue;
    }
    fs::path file = d / "dumps" / c.out_file;
    fs::path parent = fs::path(c.out_file).parent_path();
    if (!parent.empty() && parent != "." && parent != "/") {
      if (auto st = MakeDirs(file.parent_path()); !st) {
        log->Error("create command dump directory for '{}' failed: {}", c.out_file, st.error());
        continue;
      }
    }
    if (auto st = WritePrivate(file, *out); !st) log->Error("write command dump file '{}' failed: {}", c.out_file, st.error());
  }
  cancel();
}

SupportFileHandler DefaultSupportFileHandler() {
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
  h.database_censored_columns = {{"remote_backup_tasks", {"remote_access_key", "remote_encrypted_secret"}}};
  h.commands = {{"tavextstorage-list.json", "tavextstorage", {"list"}},
                {"samba-groupmap-list.txt", "/usr/bin/net", {"groupmap", "list"}},
                {"nfs-findmnt.txt", "findmnt", {"-R", "/var/nfs"}},
                {"nfs-exportfs.txt", "/usr/sbin/exportfs", {"-v"}},
                {"nfs-versions.txt", "cat", {"/proc/fs/nfsd/versions"}},
                {"tavix-drive-config.log", "journalctl", {"-u", "tavix-drive-config", "--no-pager"}}};
  return h;
}

void SetupApplicationSupportFile(brevane::application::Application& app, brevane::core::TavcoreAPI& tavcore) {
  std::string log_folder = app.GetConfig("log").value_or(brevane::application::Config()).GetString("folder");
  tavcore.SetSupportFiles({{"logs", {log_folder}},
                           {"nfs",
                            {"/etc/nfs.conf", "/etc/idmapd.conf", "/etc/exports", "/etc/exports.d",
                             "/etc/nfs.conf.restart-pending"}}});
  SupportFileHandler handler = DefaultSupportFileHandler();
  tavcore.SetSupportFileHandler([&app, handler](const std::string& dir) {
    handler.Run(app.Logger("app"), app.GetConfig().value_or(brevane::application::Config()), app.DBService(), dir);
    return Ok();
  });
}

}  // namespace tavix::cmd
