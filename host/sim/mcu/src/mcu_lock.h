// One lock for the model state of the chip. Recursive, because a model
// that reacts to a change (a peer on a pin) may change the chip again from
// the same thread.
#pragma once

#include <mutex>

namespace mcu {

inline std::recursive_mutex& lock() {
    // Never destroyed: threads of the board may still run at process exit.
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

using Guard = std::lock_guard<std::recursive_mutex>;

} // namespace mcu
