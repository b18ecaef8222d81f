/*
 * Compares an edited configuration with the engine's current one, stops a sequence the edit would
 * break, then stores the edit.
 */
#include "vorn_setup.h"

#include "core/check.h"
#include "core/log.h"

#define TAG "Vorn"

extern "C" bool vorn_setup_apply_config(VornTimer* timer, const VornTimerConfig* config) {
    mivo_assert(timer != nullptr && config != nullptr);
    VornTimerConfig current;
    vorn_timer_get_config(timer, &current);
    // Edited minutes alone leave a paused interval waiting with its old remaining time.
    const bool plan_changed =
        current.mode != config->mode || current.cycle_count != config->cycle_count;
    const bool stop = plan_changed && vorn_timer_get_state(timer) != VornTimerStateIdle;
    if(stop) {
        MIVO_LOG_I(TAG, "Timer plan changed, stopping the waiting sequence");
        vorn_timer_stop(timer);
    }
    vorn_timer_set_config(timer, config);
    return stop;
}
