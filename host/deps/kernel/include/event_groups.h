// Event groups: 24 usable bits per group.
#pragma once

#include "FreeRTOS.h"
#include "timers.h"

#ifdef __cplusplus
extern "C" {
#endif

// Lets tasks block until a chosen combination of flag bits is set in a shared group. Setting bits
// releases the waiters whose condition is now met, while interrupt handlers hand their changes to
// the timer task.
struct EventGroupDef_t;
typedef struct EventGroupDef_t* EventGroupHandle_t;
typedef TickType_t EventBits_t;

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* event_group_buffer);
void vEventGroupDelete(EventGroupHandle_t event_group);

// Also returns on a time-out, so the caller must test the returned bits: waiting for all of 0x03
// and getting 0x01 means time ran out.
EventBits_t xEventGroupWaitBits(EventGroupHandle_t event_group, EventBits_t bits_to_wait_for,
                                BaseType_t clear_on_exit, BaseType_t wait_for_all_bits,
                                TickType_t ticks_to_wait);
EventBits_t xEventGroupSetBits(EventGroupHandle_t event_group, EventBits_t bits_to_set);
EventBits_t xEventGroupClearBits(EventGroupHandle_t event_group, EventBits_t bits_to_clear);
EventBits_t xEventGroupSync(EventGroupHandle_t event_group, EventBits_t bits_to_set,
                            EventBits_t bits_to_wait_for, TickType_t ticks_to_wait);
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t event_group);
// Deferred to the timer task, as on the device: pdPASS when queued.
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t event_group, EventBits_t bits_to_set,
                                     BaseType_t* higher_priority_task_woken);
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t event_group, EventBits_t bits_to_clear);

// Clearing no bits returns the current value and changes nothing.
#define xEventGroupGetBits(g) xEventGroupClearBits((g), 0)

#ifdef __cplusplus
}
#endif
