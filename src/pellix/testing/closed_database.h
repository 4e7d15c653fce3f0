// A database that is out of reach, for tests that must hand a database to something they
// do not ask to read or write: every statement fails at once with kClosed, as a stopped
// service's do.
#pragma once

#include <functional>
#include <memory>

#include "pellix/database/database.h"
#include "pellix/logger/logger.h"

namespace pellix::testing {

class ClosedDatabase final : public database::Service {
 public:
  Status Start(const Context&) override { return Fail(database::kClosed); }
  void Stop() override {}
  void SetMaxOpenConns(int) override {}
  void SetMaxIdleConns(int) override {}
  Stats GetStats() const override { return {}; }
  Result<database::Conn> Acquire(const Context&) override { return Fail(database::kClosed); }
  Result<database::Tx> Begin(const Context&) override { return Fail(database::kClosed); }
  Status WithTx(const Context&, const std::function<Status(database::Tx&)>&) override { return Fail(database::kClosed); }
  database::ChangeState Changes() const override { return {}; }
  void SetLogAdapter(std::shared_ptr<database::LogAdapter>) override {}
  const logger::LoggerPtr& Logger() const override { return log_; }

 private:
  logger::LoggerPtr log_ = logger::Discard();
};

}  // namespace pellix::testing
