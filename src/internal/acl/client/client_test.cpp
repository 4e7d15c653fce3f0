/*
 * Checks the routing of the hybrid client with two recording backends that write to one log, so
 * both the choice of backend and the order of calls show in a single comparison. A session opened
 * on a recorder is a recorder itself, with a longer name, which tells calls made inside a session
 * from calls made outside it.
 */
#include "internal/acl/client/client.h"

#include <gtest/gtest.h>

#include "internal/acl/errors.h"

namespace tavix::acl::client {
namespace {

// A backend that records which operations reached it.
class Recording : public Session {
 public:
  // The log is borrowed and passed on to sessions, so it must outlive the recorder and every
  // session made from it.
  explicit Recording(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  pellix::Status Close() override { return Note("Close"); }
  pellix::Status DisableInheritance(const pellix::Context&, const Target&) override { return Note("Disable"); }
  pellix::Status EnableInheritance(const pellix::Context&, const Target&) override { return Note("Enable"); }
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context&, const Target&) override {
    (void)Note("Get");
    return ntacl::SecurityDescriptor{};
  }
  pellix::Status Set(const pellix::Context&, const Target&, const ntacl::SecurityDescriptor&,
                     const std::vector<SetOption>&) override {
    return Note("Set");
  }
  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context&) override {
    (void)Note("WithSession");
    // The call is noted before the flag is looked at, so a refused session still leaves an entry
    // in the log.
    if (fail_sessions) return pellix::Fail(NewError(kBackendUnavailable, "down"));
    return std::unique_ptr<Session>(new Recording(name_ + "-session", log_));
  }
  bool fail_sessions = false;

 private:
  pellix::Status Note(const std::string& op) {
    log_->push_back(name_ + ":" + op);
    return pellix::Ok();
  }
  std::string name_;
  std::vector<std::string>* log_;
};

TEST(HybridTest, EachOperationHasItsOneBackend) {
  std::vector<std::string> log;
  auto smb2 = std::make_shared<Recording>("smb2", &log);
  auto hybrid = NewHybrid(smb2, std::make_shared<Recording>("tool", &log));
  const auto ctx = pellix::Context::Background();
  const Target t{"localhost", "s", "/x"};
  (void)hybrid->Get(ctx, t);
  EXPECT_TRUE(hybrid->Set(ctx, t, {}, {}));
  EXPECT_TRUE(hybrid->DisableInheritance(ctx, t));
  EXPECT_TRUE(hybrid->EnableInheritance(ctx, t));
  auto s = hybrid->WithSession(ctx);
  ASSERT_TRUE(s);
  (void)(*s)->Get(ctx, t);
  EXPECT_TRUE((*s)->DisableInheritance(ctx, t));
  auto copy = (*s)->WithSession(ctx);
  ASSERT_TRUE(copy);
  (void)(*copy)->Get(ctx, t);
  EXPECT_TRUE((*s)->Close());
  // The copy's Get is logged as "smb2-session:Get", not "smb2-session-session:Get", and
  // "smb2:WithSession" stands there once: copying a session wraps the same SMB2 session again and
  // opens no other. The Disable inside the session still reaches the plain "tool" recorder.
  EXPECT_EQ(log, (std::vector<std::string>{"smb2:Get", "smb2:Set", "tool:Disable", "tool:Enable", "smb2:WithSession",
                                           "smb2-session:Get", "tool:Disable", "smb2-session:Get", "smb2-session:Close"}));
  // Switched only now, through the test's own pointer to the recorder; the log is already
  // compared, so the extra entry of the failing call does not matter.
  smb2->fail_sessions = true;
  auto failed = hybrid->WithSession(ctx);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(IsErrCode(failed.error(), kBackendUnavailable));
}

}  // namespace
}  // namespace tavix::acl::client
