// Scope of one critical section of the core (interrupts and other threads
// excluded), for the HAL's own C++ code.
#pragma once

#include "core/kernel.h"

namespace mivo_hal {

class Critical {
  public:
    Critical() : info_(__mivo_critical_enter()) {}
    ~Critical() {
        __mivo_critical_exit(info_);
    }
    Critical(const Critical&) = delete;
    Critical& operator=(const Critical&) = delete;

  private:
    __MivoCriticalInfo info_;
};

} // namespace mivo_hal
