// End to end: the built daemon against a test database, with a service-manager
// socket of the test's own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "brevane/application/test_util.h"
#include "internal/migration/embedded.h"
#include "internal/migration/migration.h"
#include "pellix/testing/eventually.h"
#include "pellix/database/database.h"
#include "pellix/testing/pgtest.h"
#include "sim/testing/sim.h"

// POSIX leaves this declaration to the program; Spawn reads it to pass the test's own environment
// on to the daemon.
extern char** environ;

namespace tavix::cmd {
namespace {

// The number of the newest built-in migration ("000027_....up.sql" gives 27).
int LatestMigration() {
  // Stays 0 when there are no files. The conversion is decimal whatever the leading zeros, and
  // throws if the first six characters hold no number.
  int latest = 0;
  for (const auto& f : tavix::migration::NumberedFiles()) latest = std::max(latest, std::stoi(std::string(f.name.substr(0, 6))));
  return latest;
}

namespace fs = std::filesystem;
using brevane::application::testing::LogLine;
using brevane::application::testing::NotifySocket;
using brevane::application::testing::ParseLogLine;

std::string Read(const fs::path& p) { return brevane::application::testing::ReadFile(p); }

// Gives each test its own directory, database, notification socket and console simulator, and runs
// one daemon at a time against them. SetUp prepares all of this but starts no process: a test may
// first rewrite the file at config_, then calls Spawn, and follows the daemon through ExpectReady
// or Wait. Since pid_ holds a single process, one daemon must have been waited for before the next
// is spawned.
class DaemonTest : public ::testing::Test {
 protected:
  // The steps build on each other: the socket lies in the directory, and the configuration needs
  // the database's DSN and the simulator's answers. A fatal failure here makes GoogleTest skip the
  // test body but still run TearDown, which therefore has to cope with members that were never
  // set.
  void SetUp() override {
    const char* build = std::getenv("TAVIX_BUILD_DIR");
    ASSERT_TRUE(build != nullptr) << "TAVIX_BUILD_DIR is not set: run the tests through scripts/test";
    binary_ = fs::path(build) / "bin" / "tavix-drive";
    ASSERT_TRUE(fs::exists(binary_)) << binary_;
    char tmpl[] = "/tmp/tavix-daemon-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = pellix::testing::TestDatabase::Create("daemon");
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);

    notify_ = std::make_unique<NotifySocket>(dir_ / "notify.sock", false);
    ASSERT_TRUE(notify_->bound()) << std::strerror(errno);

    // The console's core service, which every console has.
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto core = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(core) << core.error().message();

    config_ = dir_ / "config.json";
    auto config = brevane::application::testing::DaemonConfig(dir_, db_->dsn(), *core, "info", sim_->sandbox());
    auto storage = sim_->StorageConfig();
    ASSERT_TRUE(storage) << storage.error().message();
    config["storage"] = *storage;
    config["log"].as_object()["maxSize"] = 10;
    config["grpc"] = {{"internal", {{"port", 0}}}};
    // The configuration service of the simulator.
    config["tvdc"] = {{"network", "unix"}, {"address", sim_->Socket("configsvc")}, {"driveUser", "tavixdrive"}};
    // The names users may not take.
    std::ofstream(dir_ / "blacklist") << "admin\n";
    config["nameBlacklist"] = {{"path", (dir_ / "blacklist").string()}};
    // Every migration: the storage service and the pool readiness read their tables.
    config["migration"] = {{"version", LatestMigration()}};
    // Kept as the valid baseline: a test that needs other settings copies this object, changes the
    // copy and overwrites the file, so it states just its own difference.
    config_json_ = config;
    // The stream is a temporary that ends with the statement, which flushes and closes the file
    // before a daemon can read it.
    std::ofstream(config_) << boost::json::serialize(config);
  }

  void TearDown() override {
    // A test that failed midway may leave its daemon running. The guard matters, because kill with
    // -1 would signal every process the user is permitted to signal. Killing and reaping come
    // first, so that the daemon is gone before its directory is removed and before the database
    // and simulator members are destroyed.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    notify_.reset();
    // With an error code the removal does not throw on a file system error, so a leftover file
    // cannot fail a test that passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the daemon with the given arguments; its output goes to files of the test.
  void Spawn(std::vector<std::string> args) {
    args.insert(args.begin(), binary_.string());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must not grow or change between here
    // and the spawn. The same holds for env and env_store below, which is why each list of strings
    // is completed before its pointers are taken.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store{"NOTIFY_SOCKET=" + notify_->path().string()};
    // An inherited NOTIFY_SOCKET is left out, since a second entry of that name would make it
    // uncertain which one the daemon finds; it might then report to the real service manager
    // instead of the test's socket.
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("NOTIFY_SOCKET=")) env_store.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncating means that after a second Spawn the files hold the output of the newest daemon
    // alone, so a test reads what it needs from the first run before it starts another.
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Makes relative paths, such as the default configuration path, resolve inside the test's
    // directory. The program is executed after this change, so TAVIX_BUILD_DIR has to be an
    // absolute path.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    int rc = posix_spawn(&pid_, binary_.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno, hence strerror(rc). The
    // assertion leaves just this helper; the calling test goes on.
    ASSERT_EQ(rc, 0) << std::strerror(rc);
  }

  // The exit status of the daemon, which must end on its own.
  int Wait() {
    // Blocks without a time limit. The checks here are EXPECT because GoogleTest's fatal
    // assertions need a function that returns void; a daemon killed by a signal is recorded as a
    // failure and yields -1, which no test expects as an exit status.
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    // The process is reaped and its number may be reused, so TearDown must not signal it.
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                   << "; stderr: " << Read(dir_ / "stderr");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The next datagram the daemon sends to the service manager.
  std::string NextNotification() {
    std::string next = notify_->Next(120'000);
    // An empty string means that nothing arrived. The failure is recorded with the daemon's logs,
    // and the empty value is still returned, so the caller's own comparison fails as well.
    EXPECT_NE(next, "") << "no notification; app.log: " << Read(dir_ / "logs" / "app.log")
                        << " stderr: " << Read(dir_ / "stderr");
    return next;
  }

  // Consumes exactly two datagrams, the readiness message and then the status. Tests call it
  // directly after Spawn, because an unread datagram would be taken for the answer to a later
  // step.
  void ExpectReady() {
    ASSERT_EQ(NextNotification(), "READY=1");
    std::string status = NextNotification();
    ASSERT_TRUE(status.starts_with("STATUS=")) << status;
    // The 7 characters dropped are "STATUS="; what remains must be a JSON object, or parsing
    // throws.
    auto json = boost::json::parse(status.substr(7)).as_object();
    EXPECT_EQ(json["controllerStatus"], "READY");
    EXPECT_TRUE(json["info"].as_object().contains("ready"));
  }

  // Call it after ExpectReady, when the next datagram is the one for stopping. Waiting for
  // "STOPPING=1" before the second signal makes sure that the stop has begun; were that signal to
  // end the process, Wait would report death by a signal instead of status 0.
  void StopWithTwoSignals() {
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ASSERT_EQ(NextNotification(), "STOPPING=1");
    ::kill(pid_, SIGTERM);  // absorbed while the stop runs
    std::string status = NextNotification();
    EXPECT_TRUE(status.starts_with("STATUS=")) << status;
    // The search is case-sensitive and includes the quotes, so it looks for the JSON key that
    // ExpectReady requires and does not match a value "READY".
    EXPECT_EQ(status.find("\"ready\""), std::string::npos) << status;
    EXPECT_EQ(Wait(), 0) << Read(dir_ / "stderr");
  }

  // Reads the topic's whole log at the time of the call. A line that does not parse fails the test
  // but is left out of the result, so the positions in the vector count parsed lines only. Callers
  // that use back() need at least one line.
  std::vector<LogLine> Lines(const std::string& topic) {
    std::istringstream in(Read(dir_ / "logs" / (topic + ".log")));
    std::vector<LogLine> out;
    for (std::string l; std::getline(in, l);) {
      auto parsed = ParseLogLine(l);
      EXPECT_TRUE(parsed) << topic << ": " << l;
      if (parsed) out.push_back(*parsed);
    }
    return out;
  }

  // Asks the database directly, over a connection of its own, so it works whether or not the
  // daemon is running. On failure it records the error and returns an empty string, which then
  // fails the caller's check of the length.
  std::string ApplicationID() {
    auto db = pellix::database::Open({.dsn = db_->dsn()});
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return {};
    auto rows = (*db)->Query(pellix::Context::Background(), "SELECT application_id::text FROM settings");
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && rows->size() == 1 ? std::string((*rows)[0][0].Text()) : std::string();
  }

  // Members are destroyed in reverse order after TearDown: the simulator first, then the database.
  fs::path binary_, dir_, config_;
  boost::json::object config_json_;
  std::unique_ptr<NotifySocket> notify_;
  // -1 while there is no process to wait for; set by Spawn, cleared by Wait.
  pid_t pid_ = -1;
  std::unique_ptr<pellix::testing::TestDatabase> db_;
  std::unique_ptr<tavsim::testing::Sim> sim_;
};

TEST_F(DaemonTest, StartsReportsReadyAndStopsInOrder) {
  Spawn({"-c", config_.string()});
  ExpectReady();
  std::string id = ApplicationID();
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens; the next check rules out the nil
  // UUID, which has the right length too.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, "00000000-0000-0000-0000-000000000000");
  StopWithTwoSignals();

  // No ZFS tools and no ZFS model here: the storage stack is Btrfs.
  bool btrfs = false;
  for (const auto& l : Lines("storageService")) btrfs = btrfs || l.message == "storage kind: Btrfs";
  EXPECT_TRUE(btrfs) << Read(dir_ / "logs" / "storageService.log");

  std::vector<std::string> messages;
  for (const auto& l : Lines("app")) {
    EXPECT_EQ(l.topic, "app");
    messages.push_back(l.message);
  }
  // These lines come in this order, with the lines of other parts (teardowns) between
  // them; nothing follows "Stopped!".
  const std::vector<std::string> want = {"Initialize framework...",
                                         "Initial database connection...",
                                         "Check migrations...",
                                         "Load app settings...",
                                         "Initializing system manager...",
                                         "Initializing console status manager...",
                                         "Initializing internal websocket server...",
                                         "Initializing external websocket server...",
                                         "Initializing notification manager...",
                                         "Initializing internal HTTP service...",
                                         "Initializing external HTTP service...",
                                         "Initializing internal grpc server...",
                                         "starting tavix-drive v0.1.0",
                                         "Starting...",
                                         "Connecting to tavix-core...",
                                         "Started!",
                                         "Received signal 'terminated', stopping server...",
                                         "Shutting down HTTP servers...",
                                         "HTTP server shutdown finished",
                                         "Shutting down gRPC server...",
                                         "gRPC server shutdown finished",
                                         "stopping internal api service...",
                                         "stopping storage manager...",
                                         "Stopping system manager...",
                                         "Disconnecting tavix-core...",
                                         "Stopped!"};
  auto at = messages.begin();
  for (const auto& w : want) {
    // The search resumes at the last match, not behind it. That is enough because the wanted
    // strings all differ, so one log line cannot satisfy two entries.
    at = std::find(at, messages.end(), w);
    ASSERT_NE(at, messages.end()) << "missing or out of order: " << w << "\n" << Read(dir_ / "logs" / "app.log");
  }
  EXPECT_EQ(messages.back(), "Stopped!");
  std::vector<std::string> http;
  for (const auto& l : Lines("http")) http.push_back(l.message);
  bool acl = false;
  for (const auto& l : Lines("api")) {
    acl = acl || l.message == "acl: registered /v2/drives/:driveId ACL + /v2/acl/jobs + /v1/services/acl/migration endpoints";
  }
  EXPECT_TRUE(acl) << Read(dir_ / "logs" / "api.log");
  EXPECT_NE(std::find(http.begin(), http.end(), "Initialize middleware: tavos.Auth"), http.end())
      << Read(dir_ / "logs" / "http.log");
  auto migrator = Lines("migrator");
  // Fatal, since back() on an empty vector is undefined.
  ASSERT_FALSE(migrator.empty());
  EXPECT_EQ(migrator.back().message, fmt::format("database migration completed: now at v{}", LatestMigration()));
  // The errors allowed: the first system-information fetch may run before the core-service
  // websocket is up; and on a slow machine the first runs of background jobs may come
  // before the stop, and find the services this test leaves out unreachable (the console's
  // user and directory APIs at no port, the message box's host, the alarm manifest's path),
  // and the console here has no SMB service account for the daemon to give a password.
  const std::vector<std::string_view> allowed = {"Info() error: websocket is not connected",
                                                 "Failed to connect to localhost port 0",
                                                 "websocket connect failed: Host not found",
                                                 "failed to read manifest from : no path set",
                                                 "acl admin credentials: tvdc user passwd: STATUS_CODE_NOT_FOUND"};
  // A missing error log stands for no errors: the stream is then empty and the loop does not run.
  // Otherwise each line has to contain one of the allowed texts somewhere.
  std::istringstream errors(fs::exists(dir_ / "logs" / "error.log") ? Read(dir_ / "logs" / "error.log") : "");
  for (std::string l; std::getline(errors, l);) {
    EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(), [&](std::string_view a) { return l.find(a) != l.npos; }))
        << l;
  }
  EXPECT_EQ(Read(dir_ / "stdout"), "");

  auto db = pellix::database::Open({.dsn = db_->dsn()});
  ASSERT_TRUE(db);
  auto version = (*db)->Query(pellix::Context::Background(), "SELECT version, dirty FROM schema_migrations");
  // Exactly one row, which must be clean and at the version that the configuration asked for.
  ASSERT_TRUE(version && version->size() == 1);
  EXPECT_EQ(*(*version)[0][0].Int(), LatestMigration());
  EXPECT_FALSE(*(*version)[0][1].Bool());
  auto staged = (*db)->Query(pellix::Context::Background(),
                             "SELECT count(*) FROM information_schema.columns WHERE column_name IN "
                             "('storage_usage', 'data_deleting_at', 'local_deleted_at', 'xqs_data_deleting_at')");
  ASSERT_TRUE(staged);
  // Four names give 5 because information_schema.columns has one row per table and column, so a
  // name present in more than one table is counted again.
  EXPECT_EQ(*(*staged)[0][0].Int(), 5);

  // A restart keeps the id and finds nothing to migrate.
  Spawn({"--config=" + config_.string()});
  ExpectReady();
  EXPECT_EQ(ApplicationID(), id);
  StopWithTwoSignals();
  // The last line is the second run's; the first run ended with the "completed" message checked
  // above.
  EXPECT_EQ(Lines("migrator").back().message,
            fmt::format("database schema already at v{}, no migration needed", LatestMigration()));
}

// A port or count the daemon would truncate stops the start with the key's name.
TEST_F(DaemonTest, OutOfRangeSettingsStopTheStartWithTheKey) {
  // Each value would turn into a plausible one if cut to the width of its type: 70000 becomes 4464
  // and 65536 becomes 0 in 16 bits, and 4294967306, which is 2^32 + 10, becomes 10 in 32 bits, the
  // very maxSize that SetUp configures. A null sub means that the key lies directly in the
  // section.
  struct Case {
    const char* section;
    const char* sub;
    const char* key;
    std::int64_t value;
    const char* named;
  } cases[] = {
      {"http", "internal", "port", 70000, "http.internal.port"},
      {"grpc", "internal", "port", 65536, "grpc.internal.port"},
      {"log", nullptr, "maxSize", 4294967306, "log.maxSize"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the bad value of the previous one cannot cause the
    // failure.
    auto config = config_json_;
    // Both references lead into config, so the assignment below changes the copy that is written
    // out. A section that is absent or not an object is replaced by an empty one, while an
    // existing one keeps its other keys.
    boost::json::object& section = config[c.section].is_object() ? config[c.section].as_object()
                                                                 : config[c.section].emplace_object();
    boost::json::object& target = c.sub == nullptr ? section
                                  : section[c.sub].is_object() ? section[c.sub].as_object()
                                                               : section[c.sub].emplace_object();
    target[c.key] = c.value;
    std::ofstream(config_, std::ios::trunc) << boost::json::serialize(config);
    Spawn({"-c", config_.string()});
    EXPECT_EQ(Wait(), 1) << c.named;
    std::string err = Read(dir_ / "stderr");
    // The literal spells a backslash before each quote, as the key appears in standard error
    // inside an already quoted string.
    EXPECT_NE(err.find(std::string("setting \\\"") + c.named + "\\\""), std::string::npos) << err;
  }
}

// The storage service follows the firmware's streams; the framework's own storage manager
// no longer does.
TEST_F(DaemonTest, TheStorageServiceFollowsTheFirmwareInsteadOfTheFrameworkManager) {
  Spawn({"-c", config_.string()});
  ExpectReady();
  auto open = [&](std::string_view call) {
    auto r = sim_->Ctl({{"cmd", "fwstorage.streams"}});
    // -1 matches neither expected count, so a failed query is not mistaken for a closed stream.
    return r ? r->at("streams").at(call).as_int64() : -1;
  };
  // Polled, because the streams may open some time after the daemon has reported ready.
  EXPECT_TRUE(pellix::testing::Eventually([&] {
    return open("SpaceState") == 1 && open("DiskState") == 1 && open("StorageSettings") == 0;
  })) << Read(dir_ / "logs" / "storageService.log");
  StopWithTwoSignals();
  auto app = Read(dir_ / "logs" / "app.log");
  EXPECT_NE(app.find("disconnecting Storage Service..."), std::string::npos) << app;
}

// The console's own pool becomes ready: its service folder is set up through the
// configuration service once, under the pool's folder in the volume folder, and the pool
// manager stops before the storage service disconnects.
TEST_F(DaemonTest, TheConsolesPoolIsProvisionedOnce) {
  const std::string pool = "5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10";
  ASSERT_TRUE(sim_->Ctl({{"cmd", "pool.add"},
                         {"pool", {{"id", pool}, {"name", "vg1"}, {"number", 1}, {"level", "raid1"}}}}));
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(sim_->Ctl({{"cmd", "disk.add"},
                           {"disk",
                            {{"id", "disk" + std::to_string(i)},
                             {"slot", i},
                             {"device", i == 1 ? "sda" : "sdb"},
                             {"serial", "SIM-DISK-" + std::to_string(i)},
                             {"size", 4000787030016},
                             {"type", "HDD"},
                             {"pool", pool}}}}));
  }
  // The pool's row makes it this console's own rather than storage found on moved-in drives.
  {
    // The daemon has not run yet, so the table does not exist until the migrations are applied
    // here. They go to the same version as the configuration names, and the row carries the id and
    // number of the simulated pool.
    auto db = pellix::database::Open({.dsn = db_->dsn()});
    ASSERT_TRUE(db) << db.error().message();
    auto numbered = migration::Numbered();
    ASSERT_TRUE(numbered) << numbered.error().message();
    pellix::database::Migrator migrator(*db, *numbered, LatestMigration(), pellix::logger::Discard());
    ASSERT_TRUE(migrator.EnsureMigrations(pellix::Context::Background()));
    ASSERT_TRUE((*db)->Query(pellix::Context::Background(),
                             "INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ($1, 1, 'raid1')", pool));
  }
  const std::string srv = sim_->sandbox() + "/volume/" + pool + "/.srv/.tavix-drive";
  auto inits = [&] {
    auto journal = sim_->Ctl({{"cmd", "configsvc.journal"}});
    std::size_t n = 0;
    if (!journal) return n;
    for (const auto& e : journal->at("entries").as_array()) {
      auto text = boost::json::serialize(e);
      // An entry counts when it names both the operation and this pool's folder, so work on other
      // folders does not disturb the count. An unreadable journal gives 0, which fails the final
      // comparison with 1.
      if (text.find("WORKSPACE_INIT") != std::string::npos && text.find(srv) != std::string::npos) ++n;
    }
    return n;
  };

  Spawn({"-c", config_.string()});
  ExpectReady();
  auto provisioned = [&] {
    auto log = Read(dir_ / "logs" / "storageManager.log");
    return log.find("provisioned storage pool " + pool + " successfully") != std::string::npos;
  };
  EXPECT_TRUE(pellix::testing::Eventually(provisioned)) << Read(dir_ / "logs" / "storageManager.log")
                                                        << Read(dir_ / "logs" / "storageService.log");
  EXPECT_TRUE(fs::is_directory(srv));
  StopWithTwoSignals();
  // Counted after the daemon has ended, so a repeated setup at any time during its run would show.
  EXPECT_EQ(inits(), 1u);

  auto app = Read(dir_ / "logs" / "app.log");
  auto manager = app.find("stopping storage manager...");
  ASSERT_NE(manager, std::string::npos) << app;
  EXPECT_LT(manager, app.find("disconnecting Storage Service...")) << app;
}

// A console told to run ZFS whose ZFS tools are missing stops before anything starts.
TEST_F(DaemonTest, ForcedZfsWithoutItsToolsStopsTheStart) {
  auto config = config_json_;
  fs::create_directories(dir_ / "no-tools");
  // Replaces the whole storage section from SetUp. The directory exists but is empty, so the tools
  // are not found there even on a machine that has them installed.
  config["storage"] = {{"forceZFS", true}, {"toolPaths", boost::json::array{(dir_ / "no-tools").string()}}};
  std::ofstream(config_, std::ios::trunc) << boost::json::serialize(config);
  Spawn({"-c", config_.string()});
  EXPECT_EQ(Wait(), 1);
  // Searches the three outputs as one text, so the test does not depend on which of them carries
  // the message.
  std::string said = Read(dir_ / "stderr") + Read(dir_ / "logs" / "app.log") + Read(dir_ / "logs" / "storageService.log");
  EXPECT_NE(said.find("validate ZFS requirements failed: ZFS is not available on this system"), std::string::npos) << said;
  EXPECT_EQ(said.find("Started!"), std::string::npos) << said;
}

// Command-line errors exit with 0, but a configuration that cannot be opened exits with 1. The
// last case passes no arguments: the default path is resolved in the test's directory, where no
// configs folder was made, so the full message can be predicted.
TEST_F(DaemonTest, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stdout_has;
    const char* stderr_has;
  } cases[] = {
      {{"--help"}, 0, "Config file", ""},
      {{"--bogus"}, 0, "", "--bogus"},
      {{"-c", (dir_ / "missing.json").string()}, 1, "", "core/loadConfig: \"open "},
      {{}, 1, "", "core/loadConfig: \"open ./configs/config.json: No such file or directory\"\n"},
  };
  for (const auto& c : cases) {
    Spawn(c.args);
    EXPECT_EQ(Wait(), c.status) << c.stderr_has;
    EXPECT_NE(Read(dir_ / "stdout").find(c.stdout_has), std::string::npos) << Read(dir_ / "stdout");
    EXPECT_NE(Read(dir_ / "stderr").find(c.stderr_has), std::string::npos) << Read(dir_ / "stderr");
  }
}

}  // namespace
}  // namespace tavix::cmd
