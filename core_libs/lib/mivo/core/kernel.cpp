#include "core/kernel.h"

#include <FreeRTOS.h>
#include <task.h>

#ifdef ORLUME_HOST
#include "mivo_hal_host.h"
#endif

#include "core/check.h"
#include "mivo_hal_cortex.h"

namespace {

bool interrupts_masked() {
#ifdef ORLUME_HOST
    return mivo_hal_host_is_irq_masked();
#else
    return __get_PRIMASK() != 0 || __get_BASEPRI() != 0;
#endif
}

bool scheduler_started() {
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED;
}

} // namespace

extern "C" {

bool mivo_kernel_is_irq_or_masked(void) {
    if(xPortIsInsideInterrupt() != pdFALSE)
        return true;
    return scheduler_started() && interrupts_masked();
}

bool mivo_kernel_is_running(void) {
    return scheduler_started();
}

uint32_t mivo_kernel_get_tick_frequency(void) {
    return configTICK_RATE_HZ;
}

uint32_t mivo_get_tick(void) {
    return mivo_kernel_is_irq_or_masked() ? xTaskGetTickCountFromISR() : xTaskGetTickCount();
}

uint64_t mivo_get_tick64(void) {
    mivo_check(xPortIsInsideInterrupt() == pdFALSE);
    // The kernel reads the tick and its overflow count together here.
    TimeOut_t now;
    vTaskSetTimeOutState(&now);
    return (static_cast<uint64_t>(static_cast<uint32_t>(now.xOverflowCount)) << 32) |
           now.xTimeOnEntering;
}

uint32_t mivo_ms_to_ticks(uint32_t milliseconds) {
    return milliseconds;
}

void mivo_delay_tick(uint32_t ticks) {
    mivo_check(!mivo_kernel_is_irq_or_masked());
    TaskHandle_t current = xTaskGetCurrentTaskHandle();
    mivo_check(current == nullptr || current != xTaskGetIdleTaskHandle());
    if(ticks == 0) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

void mivo_delay_ms(uint32_t milliseconds) {
    if(!mivo_kernel_is_irq_or_masked() && mivo_kernel_is_running()) {
        // One extra tick, so at least the asked time passes whatever the
        // phase of the current tick; the two largest values already mean
        // "very long" and must not wrap.
        if(milliseconds > 0 && milliseconds < 0xFFFFFFFEU) {
            mivo_delay_tick(milliseconds + 1);
        } else {
            mivo_delay_tick(milliseconds);
        }
    } else {
        // One millisecond at a time: ms * 1000 would not fit the delay's range.
        for(uint32_t i = 0; i < milliseconds; i++) {
            mivo_delay_us(1000);
        }
    }
}

void mivo_delay_us(uint32_t microseconds) {
    mivo_hal_cortex_delay_us(microseconds);
}

__MivoCriticalInfo __mivo_critical_enter(void) {
    __MivoCriticalInfo info = {};
    info.from_isr = mivo_kernel_is_irq_or_masked();
    info.kernel_running = mivo_kernel_is_running();
    if(info.from_isr) {
        info.isrm = taskENTER_CRITICAL_FROM_ISR();
    } else if(info.kernel_running) {
        taskENTER_CRITICAL();
    } else {
        taskDISABLE_INTERRUPTS();
    }
    return info;
}

void __mivo_critical_exit(__MivoCriticalInfo info) {
    if(info.from_isr) {
        taskEXIT_CRITICAL_FROM_ISR(info.isrm);
    } else if(info.kernel_running) {
        taskEXIT_CRITICAL();
    } else {
        taskENABLE_INTERRUPTS();
    }
}

} // extern "C"
