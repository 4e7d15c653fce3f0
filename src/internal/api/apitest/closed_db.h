// A database that is out of reach, for a test whose routes or filters hold a database
// they never ask: every statement fails at once, as a closed service's do.
#pragma once

#include <functional>
#include <memory>

#include "pellix/database/database.h"
#include "pellix/logger/logger.h"

namespace tavix::api::apitest {

class ClosedDatabase final : public pellix::database::Service {
 public:
  pellix::Status Start(const pellix::Context&) override { return pellix::Fail(pellix::database::kClosed); }
  void Stop() override {}
  void SetMaxOpenConns(int) override {}
  void SetMaxIdleConns(int) override {}
  Stats GetStats() const override { return {}; }
  pellix::Result<pellix::database::Conn> Acquire(const pellix::Context&) override {
    return pellix::Fail(pellix::database::kClosed);
  }
  pellix::Result<pellix::database::Tx> Begin(const pellix::Context&) override { return pellix::Fail(pellix::database::kClosed); }
  pellix::Status WithTx(const pellix::Context&, const std::function<pellix::Status(pellix::database::Tx&)>&) override {
    return pellix::Fail(pellix::database::kClosed);
  }
  pellix::database::ChangeState Changes() const override { return {}; }
  void SetLogAdapter(std::shared_ptr<pellix::database::LogAdapter>) override {}
  const pellix::logger::LoggerPtr& Logger() const override { return log_; }

 private:
  pellix::logger::LoggerPtr log_ = pellix::logger::Discard();
};

inline std::shared_ptr<pellix::database::Service> Closed() { return std::make_shared<ClosedDatabase>(); }

}  // namespace tavix::api::apitest
