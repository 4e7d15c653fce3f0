/*
 * Runs the support file handler against a real PostgreSQL database and a temporary folder, then
 * inspects the files and log lines it leaves. The fixture prepares the folder and two tables, and
 * RunOn opens the folder and passes its descriptor on. The tests cover a full run with some steps
 * failing, a deadline already spent, and links planted in the folder beforehand.
 */
#include "cmd/tavix-drive/servers/support_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/fileio/beneath.h"
#include "pellix/testing/pgtest.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string Read(const fs::path& p) {
  // A file that can't be opened reads as an empty string, so a check that some text is absent
  // proves little without another that finds text present.
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SupportFileTest : public pellix::testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // mkdtemp writes the generated name into its argument, so this must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/supportfile.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    auto db = pellix::database::Open({.dsn = Dsn()});
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto conn = db_->Acquire(pellix::Context::Background());
    ASSERT_TRUE(conn) << conn.error().message();
    // 1500 rows go past the default limit of 1000. The two backup rows have their nulls in
    // opposite columns, so each censored column is seen once with a value and once without.
    ASSERT_TRUE(conn->ExecScript(R"(
      DROP TABLE IF EXISTS big, remote_backup_tasks;
      CREATE TABLE big (id int, name text);
      INSERT INTO big SELECT g, 'n' || g FROM generate_series(1, 1500) g;
      CREATE TABLE remote_backup_tasks (id int, remote_access_key text, remote_encrypted_secret text);
      INSERT INTO remote_backup_tasks VALUES (1, 'AKIA123', NULL), (2, NULL, 'sealed');)"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the handler on the folder as the route hands it over: one open descriptor.
  void RunOn(const SupportFileHandler& h, const pellix::logger::LoggerPtr& log, const brevane::application::Config& cfg,
             const fs::path& dir) {
    // Run only borrows the descriptor; fd stays open until the call is over and closes it
    // afterwards.
    auto fd = pellix::fileio::OpenRoot(dir.string());
    ASSERT_TRUE(fd) << fd.error().message();
    h.Run(log, cfg, db_, fd->get());
  }

  fs::path dir_;
  std::shared_ptr<pellix::database::Service> db_;
};

TEST_F(SupportFileTest, DumpsTablesCommandsAndMaskedConfig) {
  // The capital in "Password" tests matching without regard to case, and "bind_password" inside
  // the servers list tests that masking goes through arrays.
  auto cfg = brevane::application::Config::Parse(
      R"({"database":{"Password":"pg-secret","port":5432},"secretPassword":{"decryptKey":"k-secret"},"log":{"level":"info"},)"
      R"("ldap":{"bindPassword":"ldap-secret","servers":[{"bind_password":"list-secret","host":"dc1"}]},)"
      R"("cloud":{"clientSecret":"cloud-secret","access_token":"tok-secret","apiKey":"api-secret","passwd":"pw-secret"}})");
  ASSERT_TRUE(cfg);
  auto out = std::make_shared<pellix::logger::MemoryWriter>();
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, out);
  SupportFileHandler h = DefaultSupportFileHandler();
  // One table over the limit, one with censored columns and one that doesn't exist, whose failure
  // must not stop the others.
  h.database_tables = {"big", "remote_backup_tasks", "missing_table"};
  // In turn: output in a subfolder, a program that can't be found, and one that exits with a
  // failure status.
  h.commands = {{"nested/echo.txt", "echo", {"hello"}}, {"nope.txt", "tavix-no-such-program", {}}, {"false.txt", "false", {}}};
  RunOn(h, log, *cfg, dir_);

  std::string config = Read(dir_ / "config.json");
  for (const char* secret : {"pg-secret", "k-secret", "ldap-secret", "list-secret", "cloud-secret", "tok-secret",
                             "api-secret", "pw-secret"}) {
    EXPECT_THAT(config, ::testing::Not(HasSubstr(secret)));
  }
  // The host, and the port next to the masked password, must survive; this also shows that the
  // file was written and not merely empty.
  EXPECT_THAT(config, HasSubstr("dc1"));
  EXPECT_THAT(config, HasSubstr("\"******\""));
  EXPECT_THAT(config, HasSubstr("5432"));

  auto big = boost::json::parse(Read(dir_ / "dumps" / "database" / "big.json"));
  EXPECT_EQ(big.as_array().size(), 1000u);
  auto tasks = boost::json::parse(Read(dir_ / "dumps" / "database" / "remote_backup_tasks.json")).as_array();
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& row : tasks) {
    const auto& o = row.as_object();
    // Rows are told apart by id because the query promises no order.
    if (o.at("id") == 1) {
      EXPECT_EQ(o.at("remote_access_key"), "******");
      EXPECT_TRUE(o.at("remote_encrypted_secret").is_null());
    } else {
      EXPECT_TRUE(o.at("remote_access_key").is_null());
      EXPECT_EQ(o.at("remote_encrypted_secret"), "******");
    }
  }
  // The query fails before anything is written, so not even an empty file may remain.
  EXPECT_FALSE(fs::exists(dir_ / "dumps" / "database" / "missing_table.json"));
  EXPECT_EQ(Read(dir_ / "dumps" / "nested" / "echo.txt"), "hello\n");
  EXPECT_FALSE(fs::exists(dir_ / "dumps" / "nope.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "dumps" / "false.txt"));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "config.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions, which must be 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string logged;
  for (const auto& l : out->Lines()) logged += l;
  EXPECT_THAT(logged, HasSubstr("dump database table 'missing_table' failed:"));
  EXPECT_THAT(logged, HasSubstr("dump command for support file 'nope.txt' failed:"));
  EXPECT_THAT(logged, HasSubstr("dumped database table 'big' (1000 records)"));
}

TEST_F(SupportFileTest, SpentDeadlineStopsTheCommands) {
  auto out = std::make_shared<pellix::logger::MemoryWriter>();
  SupportFileHandler h;
  // A zero timeout has run out by the time the command loop makes its first check, so echo never
  // starts.
  h.deadline = std::chrono::seconds(0);
  h.database_tables = {"big"};
  h.commands = {{"echo.txt", "echo", {"x"}}};
  RunOn(h, pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, out), brevane::application::Config(), dir_);
  EXPECT_FALSE(fs::exists(dir_ / "dumps" / "echo.txt"));
  std::string logged;
  for (const auto& l : out->Lines()) logged += l;
  EXPECT_THAT(logged, HasSubstr("dump commands got finished context: context deadline exceeded"));
}

// Links planted in the request's folder by whoever can write there must not make the
// daemon create, truncate or chmod anything outside it.
TEST_F(SupportFileTest, PlantedLinksLeadNowhere) {
  pellix::testing::TempDir outside("outside");
  // These names are the ones the handler writes, so following a planted link would replace the
  // text "victim".
  outside.Write("config.json", "victim");
  outside.Write("big.json", "victim");
  outside.Write("echo.txt", "victim");
  // The mode is 0755, unlike the 0700 the handler uses for folders, so a chmod through a link
  // would show in the last check.
  fs::permissions(outside.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"dumps is a link", [&](const fs::path& d) { fs::create_symlink(outside.path(), d / "dumps"); }},
      {"dumps/database is a link",
       [&](const fs::path& d) {
         fs::create_directory(d / "dumps");
         fs::create_symlink(outside.path(), d / "dumps" / "database");
       }},
      {"config.json is a link", [&](const fs::path& d) { fs::create_symlink(outside / "config.json", d / "config.json"); }},
      {"a dump file is a link",
       [&](const fs::path& d) {
         fs::create_directories(d / "dumps" / "database");
         fs::create_symlink(outside / "big.json", d / "dumps" / "database" / "big.json");
         fs::create_symlink(outside / "echo.txt", d / "dumps" / "echo.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellix::testing::TempDir dir("dump");
    // The links must be in place before the handler runs, as it would find them in a folder
    // prepared by someone else.
    c.plant(dir.path());
    auto out = std::make_shared<pellix::logger::MemoryWriter>();
    SupportFileHandler h;
    h.database_tables = {"big"};
    // The second command needs a subfolder: were "dumps" followed as a link, "sub" would turn up
    // in the outside folder.
    h.commands = {{"echo.txt", "echo", {"x"}}, {"sub/echo.txt", "echo", {"y"}}};
    RunOn(h, pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, out), brevane::application::Config(), dir.path());
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(outside.path())) names.insert(e.path().filename().string());
    // Comparing the full set of names also catches anything newly created outside, such as a
    // "database" folder, which the content check alone would miss.
    EXPECT_EQ(names, (std::set<std::string>{"big.json", "config.json", "echo.txt"}));
    for (const auto& n : names) EXPECT_EQ(Read(outside / n), "victim") << n;
    EXPECT_EQ(fs::status(outside.path()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
  }
}

}  // namespace
}  // namespace tavix::cmd
