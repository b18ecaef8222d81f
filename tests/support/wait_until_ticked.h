/**
 * @file wait_until_ticked.h
 * Waiting for a condition on whichever clock the kernel runs. The
 * controllable clock moves only when the test moves it, so the wait moves
 * it: each tick once every task waits, for at most `max_ticks` ticks of the
 * device's time. On the host's clock it is wait_until, bounded by the
 * case's limit, as a loaded machine is slow.
 */
#pragma once

#include <functional>

#include "host_kernel.h"
#include "wait_until.h"

namespace mivo_test {

/** True once `done` holds; false after `max_ticks` ticks of the controllable
 *  clock, or on the host's clock once the case's limit is near. */
inline bool wait_until_ticked(const std::function<bool()>& done, unsigned max_ticks = 5000) {
    if(!host_kernel_clock_is_manual())
        return wait_until(done);
    for(unsigned tick = 0; tick < max_ticks; tick++) {
        if(done())
            return true;
        host_kernel_settle();
        if(done())
            return true;
        host_kernel_clock_advance(1);
    }
    return done();
}

} // namespace mivo_test
