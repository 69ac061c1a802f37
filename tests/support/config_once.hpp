#pragma once
#include <mutex>

#include "platform/config.hpp"

namespace quarnel::testing_support {

// CONFIG may be filled only once per process; every test that needs it goes
// through here.
inline void ensure_config() {
  static std::once_flag once;
  std::call_once(once, config::init_config);
}

}  // namespace quarnel::testing_support
