// The event center behind the reporting interface the producers already speak: their
// catalogue events arrive as a message name with the JSON forms of its parts, and are
// built into catalogue messages by name through the registry. A name the catalogue does
// not know yet (its schema file comes later) is logged "Event definition %s not found"
// and its catalogue form dropped; the legacy form still reaches the handlers.
#pragma once

#include <memory>

#include "internal/sysevent/center.h"
#include "internal/userservice/events.h"

namespace tavix::sysevent {

class CenterAdapter final : public userservice::EventCenter {
 public:
  CenterAdapter(std::shared_ptr<Center> center, pellix::logger::LoggerPtr log);
  void ProcessAndReportNewEvent(userservice::LegacyEvent legacy, userservice::CatalogueEvent catalogue) override;
  void ReportNewEventOnly(userservice::CatalogueEvent catalogue) override;

 private:
  std::unique_ptr<const Message> Build(const userservice::CatalogueEvent& catalogue) const;
  std::shared_ptr<Center> center_;
  pellix::logger::LoggerPtr log_;
};

// The legacy form as model::SysEvent: its type, and its data parameters when they have
// the parameter shape ({"value": {...}, "subTextIds": [...]}).
[[nodiscard]] model::SysEvent ToSysEvent(const userservice::LegacyEvent& legacy);

}  // namespace tavix::sysevent
