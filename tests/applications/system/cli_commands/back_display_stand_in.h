// The back display service's stand-in for the command tests: the commands
// keep its settings in the object and wake its loop, so it runs a loop of
// its own that ignores the wake-ups.
#pragma once

#include "back_display_i.h"
#include "core/event_loop.h"
#include "core/record.h"
#include "core/thread.h"
#include "mivo_core_test.h"

namespace cli_commands_test {

inline int32_t back_display_stand_in(void* context) {
    auto* display = static_cast<BackDisplaySrv*>(context);
    display->event_loop = mivo_event_loop_alloc();
    mivo_event_loop_set_custom_event_callback(
        display->event_loop, [](uint32_t, void*) {}, nullptr);
    mivo_record_create(RECORD_BACK_DISPLAY, display);
    mivo_event_loop_run(display->event_loop);
    return 0;
}

/** Runs the stand-in over `display` on the service thread "BackDisplaySrv"
 *  and returns once its record is published. */
inline BackDisplaySrv* back_display_stand_in_start(BackDisplaySrv* display) {
    MivoThread* thread =
        mivo_thread_alloc_service("BackDisplaySrv", 4096, back_display_stand_in, display);
    mivo_thread_start(thread);
    BackDisplaySrv* published = nullptr;
    mivo_test::run_in_thread([&published] {
        published = static_cast<BackDisplaySrv*>(mivo_record_open(RECORD_BACK_DISPLAY));
        return 0;
    });
    return published;
}

} // namespace cli_commands_test
