// The delayed start-up: two background tasks that run the subsystems' delayed items once
// the core service answers and once the console is set up.
#include "cmd/tavix-drive/subsystems/wiring.h"

namespace tavix::cmd::subsystems {

namespace {

class DelayInit final : public subsystem::Subsystem {
 public:
  DelayInit(pellix::logger::LoggerPtr log, delayinit::ConsoleFacts facts, const delayinit::Lists& lists)
      : log_(std::move(log)), facts_(std::move(facts)), lists_(lists) {}
  std::string_view Name() const override { return "delayinit"; }

  pellix::Status Start(const pellix::Context&) override {
    tasks_ = std::make_unique<delayinit::Tasks>(log_, facts_, lists_);
    return pellix::Ok();
  }
  // Ends the waits still pending; an item that is running finishes first.
  void Stop() override { tasks_.reset(); }

 private:
  pellix::logger::LoggerPtr log_;
  delayinit::ConsoleFacts facts_;
  const delayinit::Lists& lists_;  // the wiring's, filled before Start
  std::unique_ptr<delayinit::Tasks> tasks_;
};

}  // namespace

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewDelayInit(Wiring& w) {
  // The application owns the core-service client and connects it in Start.
  delayinit::ConsoleFacts facts{[&app = w.app] { return app.SystemManager().ConsoleMac(); },
                                [&app = w.app] { return app.SystemManager().IsSetup(); }};
  return std::make_unique<DelayInit>(w.app.Logger("app"), std::move(facts), w.delayed);
}

}  // namespace tavix::cmd::subsystems
