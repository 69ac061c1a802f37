#pragma once
// The self-updater service the shell registers as "updater".
#include "lib/bridge.hpp"

namespace quarnel::updater {

Service service();

}  // namespace quarnel::updater
