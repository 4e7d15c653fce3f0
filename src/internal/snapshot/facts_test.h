// A console that is set up and keeps UTC, for the snapshot tests.
#pragma once

#include <string>

#include "internal/snapshot/manager.h"

namespace tavix::snapshot::testing {

class SetUpSystem final : public SystemFacts {
 public:
  bool IsSetup() const override { return true; }
  std::string Timezone() const override { return "UTC"; }
};

}  // namespace tavix::snapshot::testing
