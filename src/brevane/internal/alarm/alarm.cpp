#include "brevane/internal/alarm/alarm.h"

namespace brevane::alarm {
namespace {

class AlarmManager final : public Manager {
 public:
  explicit AlarmManager(tavcore::HTTPAPI& tavcore) : tavcore_(tavcore) {}

  pellix::Status ResetAlarms(const pellix::Context& ctx, const boost::json::value& payload) override {
    return tavcore_.ResetAlarmManagerAlarms(ctx, payload);
  }
  pellix::Status SendEvent(const pellix::Context& ctx, const boost::json::value& payload) override {
    return tavcore_.SendAlarmManagerEvent(ctx, payload);
  }
  pellix::Status UpdateManifest(const pellix::Context& ctx, std::string manifest) override {
    return tavcore_.UpdateAlarmManagerManifest(ctx, std::move(manifest));
  }

 private:
  tavcore::HTTPAPI& tavcore_;
};

}  // namespace

std::unique_ptr<Manager> NewManager(tavcore::HTTPAPI& tavcore) { return std::make_unique<AlarmManager>(tavcore); }

}  // namespace brevane::alarm
