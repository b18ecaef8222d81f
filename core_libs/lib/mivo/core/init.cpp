/*
 * Guards start-up: mivo_init and mivo_run both halt in an interrupt or once the scheduler has
 * started, so each must come before that, while mivo_background just enters the thread scrubber.
 */
#include "core/init.h"

#include <FreeRTOS.h>
#include <task.h>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log.h"
#include "core/record.h"
#include "core/thread.h"

extern "C" {

void mivo_init(void) {
    mivo_check(xPortIsInsideInterrupt() == pdFALSE);
    mivo_check(!mivo_kernel_is_running());
    mivo_thread_init();
    mivo_log_init();
    mivo_record_init();
}

void mivo_run(void) {
    mivo_check(xPortIsInsideInterrupt() == pdFALSE);
    mivo_check(!mivo_kernel_is_running());
    vTaskStartScheduler();
}

void mivo_background(void) {
    mivo_thread_scrub();
}

} // extern "C"
