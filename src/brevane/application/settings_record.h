// The daemon's settings record as the framework sees it: read once from its table at
// Initialize and copied, field by field under the fields' names, into the settings view.
// A leaf header: the record's owner includes it instead of the whole application.
#pragma once

#include "brevane/application/config.h"
#include "pellix/error.h"

namespace pellix::database {
class Querier;
}

namespace brevane::application {

class SettingsRecord {
 public:
  virtual ~SettingsRecord() = default;
  // Reads the first row of the record's table; an empty table leaves zero values.
  [[nodiscard]] virtual pellix::Status Load(pellix::database::Querier& db) = 0;
  // Sets one key per field, named after the field, to its current value.
  virtual void Fill(Config& view) const = 0;
};

}  // namespace brevane::application
