/*
 * Builds event messages from yspv4::New and stores the event name as an extra header entry.
 */
#include "brevane/pkg/yspv4/message/event/event.h"

namespace brevane::yspv4::message::event {

Event New(std::string_view name) {
  Event e(yspv4::New(kEvent));
  e.Header()->Add("name", boost::json::string(name));
  return e;
}

}  // namespace brevane::yspv4::message::event
