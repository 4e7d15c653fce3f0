// Sending e-mail through the console: the console's core service renders the template
// and delivers it.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "pellix/context.h"
#include "pellix/error.h"

namespace brevane::email {

class Manager {
 public:
  virtual ~Manager() = default;
  // Ends at the context's deadline or stop at the latest.
  [[nodiscard]] virtual pellix::Status SendEmail(const pellix::Context& ctx, const std::string& template_name,
                                                 const boost::json::value& payload) = 0;
};

}  // namespace brevane::email
