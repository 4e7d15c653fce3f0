// Times written into a text being built, as FormatRFC3339 (basic.h) writes them, without
// a string of their own: answers that hold many times (search hits) append them in place.
#pragma once

#include <string>

#include "internal/model/basic.h"

namespace tavix::model {

// FormatRFC3339(t) appended to `out`.
void AppendRFC3339(std::string& out, Time t);

}  // namespace tavix::model
