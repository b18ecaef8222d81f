// The device stack's core over the bus model: the interrupt takes the
// controller's changes into a queue, the device task turns them into the
// stack's state and the application's callbacks, in order.
#include "tusb.h"

#include "FreeRTOS.h"
#include "mcu_usb.h"
#include "queue.h"

#include <atomic>

namespace {

constexpr UBaseType_t kQueueLength = 32;

QueueHandle_t event_queue = nullptr;
std::atomic<bool> mounted{false};
std::atomic<bool> suspended{false};

TickType_t to_ticks(uint32_t timeout_ms) {
    if(timeout_ms == UINT32_MAX)
        return portMAX_DELAY;
    if(timeout_ms == 0)
        return 0;
    const TickType_t ticks = pdMS_TO_TICKS(timeout_ms);
    return ticks == 0 ? 1 : ticks;
}

void handle(McuUsbEvent event) {
    switch(event) {
        case McuUsbEventConnect:
            if(mounted.exchange(true))
                break;
            suspended = false;
            tud_mount_cb();
            break;
        case McuUsbEventDisconnect:
            if(!mounted.exchange(false))
                break;
            suspended = false;
            tud_umount_cb();
            break;
        case McuUsbEventSuspend:
            if(!mounted || suspended.exchange(true))
                break;
            tud_suspend_cb(false);
            break;
        case McuUsbEventResume:
            if(!mounted || !suspended.exchange(false))
                break;
            tud_resume_cb();
            break;
    }
}

} // namespace

extern "C" {

__attribute__((weak)) void tud_mount_cb(void) {}
__attribute__((weak)) void tud_umount_cb(void) {}
__attribute__((weak)) void tud_suspend_cb(bool remote_wakeup_en) {
    (void)remote_wakeup_en;
}
__attribute__((weak)) void tud_resume_cb(void) {}

bool tud_init(uint8_t rhport) {
    (void)rhport;
    if(event_queue != nullptr)
        return true;
    event_queue = xQueueCreate(kQueueLength, sizeof(McuUsbEvent));
    if(event_queue == nullptr)
        return false;
    // A host already on the cable enumerates the device once it is there.
    if(mcu_usb_cable()) {
        const McuUsbEvent connect = McuUsbEventConnect;
        xQueueSend(event_queue, &connect, 0);
    }
    return true;
}

bool tud_inited(void) {
    return event_queue != nullptr;
}

void tud_int_handler(uint8_t rhport) {
    (void)rhport;
    if(event_queue == nullptr)
        return;
    McuUsbEvent event;
    BaseType_t woken = pdFALSE;
    while(mcu_usb_take_event(&event))
        xQueueSendFromISR(event_queue, &event, &woken);
}

void tud_task_ext(uint32_t timeout_ms, bool in_isr) {
    (void)in_isr;
    if(event_queue == nullptr)
        return;
    McuUsbEvent event;
    if(xQueueReceive(event_queue, &event, to_ticks(timeout_ms)) != pdTRUE)
        return;
    handle(event);
    while(xQueueReceive(event_queue, &event, 0) == pdTRUE)
        handle(event);
}

bool tud_mounted(void) {
    return mounted;
}

bool tud_suspended(void) {
    return suspended;
}

bool tud_connected(void) {
    return mcu_usb_cable();
}

} // extern "C"
