// Software timers, run by the "TimersSrv" task through its ordered command
// queue, and pending function calls on that task.
#pragma once

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

// Declared but not defined here, so users of this header can hold and pass a timer handle but
// cannot look inside it or take its size.
struct tmrTimerControl;
typedef struct tmrTimerControl* TimerHandle_t;

// Callbacks and pended functions share the timer task, so one that blocks or runs long delays the
// other timers and the commands waiting behind it.
typedef void (*TimerCallbackFunction_t)(TimerHandle_t timer);
typedef void (*PendedFunction_t)(void* parameter1, uint32_t parameter2);

// The sign splits the codes: the two negative ones carry a function to call, while those from 0 up
// act on a timer.
#define tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR ((BaseType_t)-2)
#define tmrCOMMAND_EXECUTE_CALLBACK ((BaseType_t)-1)
#define tmrCOMMAND_START_DONT_TRACE ((BaseType_t)0)
#define tmrCOMMAND_START ((BaseType_t)1)
#define tmrCOMMAND_RESET ((BaseType_t)2)
#define tmrCOMMAND_STOP ((BaseType_t)3)
#define tmrCOMMAND_CHANGE_PERIOD ((BaseType_t)4)
#define tmrCOMMAND_DELETE ((BaseType_t)5)
// A boundary rather than a further command: codes below 6 come from tasks, codes from 6 up from
// interrupt handlers. Each interrupt code is its task code plus 5, so STOP is 3 and STOP_FROM_ISR
// is 8; DELETE has no interrupt form.
#define tmrFIRST_FROM_ISR_COMMAND ((BaseType_t)6)
#define tmrCOMMAND_START_FROM_ISR ((BaseType_t)6)
#define tmrCOMMAND_RESET_FROM_ISR ((BaseType_t)7)
#define tmrCOMMAND_STOP_FROM_ISR ((BaseType_t)8)
#define tmrCOMMAND_CHANGE_PERIOD_FROM_ISR ((BaseType_t)9)

// The timer lives in timer_buffer, so that memory must stay valid for as long as the timer exists.
TimerHandle_t xTimerCreateStatic(const char* name, TickType_t period, BaseType_t auto_reload,
                                 void* timer_id, TimerCallbackFunction_t callback,
                                 StaticTimer_t* timer_buffer);
TimerHandle_t xTimerCreate(const char* name, TickType_t period, BaseType_t auto_reload,
                           void* timer_id, TimerCallbackFunction_t callback);

// Queue a command to the timer task; ticks_to_wait bounds the wait for queue space.
BaseType_t xTimerGenericCommandFromTask(TimerHandle_t timer, BaseType_t command,
                                        TickType_t optional_value,
                                        BaseType_t* higher_priority_task_woken,
                                        TickType_t ticks_to_wait);
BaseType_t xTimerGenericCommandFromISR(TimerHandle_t timer, BaseType_t command,
                                       TickType_t optional_value,
                                       BaseType_t* higher_priority_task_woken,
                                       TickType_t ticks_to_wait);
// Serves both kinds of caller: the task macros below pass NULL for the woken flag, the interrupt
// macros pass a wait of 0.
BaseType_t xTimerGenericCommand(TimerHandle_t timer, BaseType_t command, TickType_t optional_value,
                                BaseType_t* higher_priority_task_woken, TickType_t ticks_to_wait);

BaseType_t xTimerPendFunctionCall(PendedFunction_t function, void* parameter1, uint32_t parameter2,
                                  TickType_t ticks_to_wait);
BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t function, void* parameter1,
                                         uint32_t parameter2,
                                         BaseType_t* higher_priority_task_woken);

void* pvTimerGetTimerID(TimerHandle_t timer);
BaseType_t xTimerIsTimerActive(TimerHandle_t timer);
TickType_t xTimerGetPeriod(TimerHandle_t timer);
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void);

// The tick is read when the request is made, so queueing delay does not stretch the period:
// started at tick 100 with period 50 and handled at 103, the timer is still due at 150.
#define xTimerStart(t, w)                                                                          \
    xTimerGenericCommand((t), tmrCOMMAND_START, xTaskGetTickCount(), NULL, (w))
#define xTimerStop(t, w) xTimerGenericCommand((t), tmrCOMMAND_STOP, 0U, NULL, (w))
#define xTimerChangePeriod(t, p, w)                                                                \
    xTimerGenericCommand((t), tmrCOMMAND_CHANGE_PERIOD, (p), NULL, (w))
#define xTimerDelete(t, w) xTimerGenericCommand((t), tmrCOMMAND_DELETE, 0U, NULL, (w))
#define xTimerReset(t, w)                                                                          \
    xTimerGenericCommand((t), tmrCOMMAND_RESET, xTaskGetTickCount(), NULL, (w))
// In the interrupt macros w is the pointer to the woken flag, not a wait time as in the task
// macros. The wait is fixed at 0 because a handler must not block.
#define xTimerStartFromISR(t, w)                                                                   \
    xTimerGenericCommand((t), tmrCOMMAND_START_FROM_ISR, xTaskGetTickCountFromISR(), (w), 0U)
#define xTimerStopFromISR(t, w) xTimerGenericCommand((t), tmrCOMMAND_STOP_FROM_ISR, 0, (w), 0U)
#define xTimerChangePeriodFromISR(t, p, w)                                                         \
    xTimerGenericCommand((t), tmrCOMMAND_CHANGE_PERIOD_FROM_ISR, (p), (w), 0U)
#define xTimerResetFromISR(t, w)                                                                   \
    xTimerGenericCommand((t), tmrCOMMAND_RESET_FROM_ISR, xTaskGetTickCountFromISR(), (w), 0U)

#ifdef __cplusplus
}
#endif
