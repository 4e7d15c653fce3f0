// The alarm manager: the core-service HTTP operations of the console's alarm manager.
#pragma once

#include <memory>

#include "brevane/internal/tavcore/http_api.h"
#include "brevane/pkg/alarm/alarm.h"

namespace brevane::alarm {

std::unique_ptr<Manager> NewManager(tavcore::HTTPAPI& tavcore);

}  // namespace brevane::alarm
