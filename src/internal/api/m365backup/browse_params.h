// Path values, cursor tokens and content delivery of the browse routes.
#pragma once

namespace tavix::api::m365backup {}  // namespace tavix::api::m365backup
