/*
 * Turns what the producers report into what the center takes: the legacy form through ToSysEvent,
 * the catalogue form through Build, which logs a failure and returns null. With a legacy form
 * beside it the null is still passed on; a catalogue-only report ends there.
 */
#include "internal/sysevent/legacy_adapter.h"

namespace tavix::sysevent {

// Without a logger a discarding one takes its place, so Build logs unconditionally. The center is
// used unchecked and must not be null.
CenterAdapter::CenterAdapter(std::shared_ptr<Center> center, pellix::logger::LoggerPtr log)
    : center_(std::move(center)), log_(log ? std::move(log) : pellix::logger::Discard()) {}

std::unique_ptr<const Message> CenterAdapter::Build(const userservice::CatalogueEvent& catalogue) const {
  auto msg = BuildEvent(catalogue.message, catalogue.data, catalogue.panel_data, catalogue.mail_data);
  if (!msg) {
    if (pellix::Is(msg.error(), kUnknownEvent)) {
      log_->Error("Event definition {} not found", catalogue.message);
    } else {
      log_->Error("build system event {} failed: {}", catalogue.message, msg.error());
    }
    return nullptr;
  }
  return std::move(*msg);
}

void CenterAdapter::ProcessAndReportNewEvent(userservice::LegacyEvent legacy, userservice::CatalogueEvent catalogue) {
  center_->ProcessAndReportNewEvent(ToSysEvent(legacy), Build(catalogue));
}

void CenterAdapter::ReportNewEventOnly(userservice::CatalogueEvent catalogue) {
  auto msg = Build(catalogue);
  if (msg) center_->ReportNewEventOnly(std::move(msg));
}

model::SysEvent ToSysEvent(const userservice::LegacyEvent& legacy) {
  // Data without the parameter shape fails to parse, and the event then keeps only its type.
  auto parsed = model::ParseSysEvent(boost::json::object{{"type", legacy.type}, {"data", legacy.data}});
  if (parsed) return std::move(*parsed);
  return model::SysEvent{.type = legacy.type};
}

}  // namespace tavix::sysevent
