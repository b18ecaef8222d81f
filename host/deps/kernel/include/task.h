// Tasks, notifications, thread-local pointers, scheduler control and
// run-time statistics.
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

// Creates and controls tasks, and gives each one an array of notification values that others can
// change to wake it without a separate queue or semaphore. A notifier names the task and an index,
// and the receiver waits on that index of its own array. The scheduler calls, time-out helpers and
// status queries support code that must lock, wait or measure around this. The macros at the end
// reduce to the generic notification calls, using index 0 when none is given.
struct tskTaskControlBlock;
typedef struct tskTaskControlBlock* TaskHandle_t;

typedef enum { eRunning = 0, eReady, eBlocked, eSuspended, eDeleted, eInvalid } eTaskState;

// Chooses how the sent value changes the receiver's: with 0x01 stored, eSetBits with 0x04 gives
// 0x05, eIncrement gives 2 and ignores the sent value, and eSetValueWithOverwrite gives 4.
typedef enum {
    eNoAction = 0,
    eSetBits,
    eIncrement,
    eSetValueWithOverwrite,
    // Returns pdFAIL and keeps the old value if an earlier notification is still pending.
    eSetValueWithoutOverwrite
} eNotifyAction;

typedef struct xTASK_STATUS {
    TaskHandle_t xHandle;
    const char* pcTaskName;
    UBaseType_t xTaskNumber;
    eTaskState eCurrentState;
    UBaseType_t uxCurrentPriority;
    // Differs from the current priority while the task inherits one through a mutex it holds.
    UBaseType_t uxBasePriority;
    // At 160 MHz these 32 bits wrap after about 26.8 s of counted time, so measure with unsigned
    // differences over shorter spans.
    configRUN_TIME_COUNTER_TYPE ulRunTimeCounter;
    StackType_t* pxStackBase;
    StackType_t* pxTopOfStack;
    StackType_t* pxEndOfStack;
    configSTACK_DEPTH_TYPE usStackHighWaterMark;
} TaskStatus_t;

// Start of a wait. The overflow count is kept beside the tick because the tick alone cannot show
// whether the counter has gone right round since.
typedef struct xTIME_OUT {
    BaseType_t xOverflowCount;
    TickType_t xTimeOnEntering;
} TimeOut_t;

#define tskIDLE_PRIORITY ((UBaseType_t)0U)
#define tskDEFAULT_INDEX_TO_NOTIFY 0

// Suspended is 0 and not started is 1, so compare the state by name and do not test it as a truth
// value.
#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

#define taskYIELD() portYIELD()
#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
// Returns the previous mask, which must be handed to the matching exit so that nested sections
// restore the right state.
#define taskENTER_CRITICAL_FROM_ISR() portSET_INTERRUPT_MASK_FROM_ISR()
#define taskEXIT_CRITICAL_FROM_ISR(x) portCLEAR_INTERRUPT_MASK_FROM_ISR(x)
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

// Creation and deletion.
TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char* name, uint32_t stack_depth,
                               void* parameters, UBaseType_t priority, StackType_t* stack_buffer,
                               StaticTask_t* task_buffer);
// The depth is in words: 256 gives 1024 bytes. Failure is -1, which is also true in a condition,
// so compare the result with pdPASS.
BaseType_t xTaskCreate(TaskFunction_t code, const char* name, configSTACK_DEPTH_TYPE stack_depth,
                       void* parameters, UBaseType_t priority, TaskHandle_t* created_task);
// Null deletes the calling task. Mutexes and memory the task obtained itself are not released for
// it.
void vTaskDelete(TaskHandle_t task);

// Control.
void vTaskDelay(TickType_t ticks);
// Set *previous_wake_time to the current tick once, before the loop; each call then moves it on by
// the increment. From 1000 with 10 the wake-ups are due at 1010, 1020 and so on, however long the
// work took. Returns pdFALSE if the due time had already passed.
BaseType_t xTaskDelayUntil(TickType_t* previous_wake_time, TickType_t increment);
#define vTaskDelayUntil(prev, inc) ((void)xTaskDelayUntil((prev), (inc)))
UBaseType_t uxTaskPriorityGet(TaskHandle_t task);
UBaseType_t uxTaskBasePriorityGet(TaskHandle_t task);
void vTaskPrioritySet(TaskHandle_t task, UBaseType_t priority);
void vTaskSuspend(TaskHandle_t task);
void vTaskResume(TaskHandle_t task);
eTaskState eTaskGetState(TaskHandle_t task);

// Scheduler.
void vTaskStartScheduler(void);
// Stops task switches but not interrupts, and nests. Calls that could block must not be made until
// the matching xTaskResumeAll.
void vTaskSuspendAll(void);
// pdTRUE means a switch already took place here, so no extra yield is needed.
BaseType_t xTaskResumeAll(void);
BaseType_t xTaskGetSchedulerState(void);

// Queries.
TaskHandle_t xTaskGetCurrentTaskHandle(void);
TaskHandle_t xTaskGetIdleTaskHandle(void);
TaskHandle_t xTaskGetHandle(const char* name);
char* pcTaskGetName(TaskHandle_t task);
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);
UBaseType_t uxTaskGetNumberOfTasks(void);
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t task);
// Returns 0 and fills nothing when the array is smaller than the number of tasks, so size it from
// uxTaskGetNumberOfTasks with some room to spare.
UBaseType_t uxTaskGetSystemState(TaskStatus_t* status_array, UBaseType_t array_size,
                                 configRUN_TIME_COUNTER_TYPE* total_run_time);
// Passing eInvalid as the state makes the call look it up; pdFALSE for the stack argument skips
// the slow stack scan.
void vTaskGetInfo(TaskHandle_t task, TaskStatus_t* status, BaseType_t get_free_stack_space,
                  eTaskState state);

// Time-out helpers.
void vTaskSetTimeOutState(TimeOut_t* timeout);
void vTaskInternalSetTimeOutState(TimeOut_t* timeout);
// Reduces *ticks_to_wait to what is left, so a loop can block again with the same variable: 100
// ticks with 30 elapsed becomes 70. Returns pdTRUE once the time is used up.
BaseType_t xTaskCheckForTimeOut(TimeOut_t* timeout, TickType_t* ticks_to_wait);

// Thread-local pointers (a null task means the calling task).
void vTaskSetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index, void* value);
// Valid indexes are 0 and 1, from configNUM_THREAD_LOCAL_STORAGE_POINTERS.
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index);

// Notifications by index.
BaseType_t xTaskGenericNotify(TaskHandle_t task, UBaseType_t index, uint32_t value,
                              eNotifyAction action, uint32_t* previous_value);
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t task, UBaseType_t index, uint32_t value,
                                     eNotifyAction action, uint32_t* previous_value,
                                     BaseType_t* higher_priority_task_woken);
void vTaskGenericNotifyGiveFromISR(TaskHandle_t task, UBaseType_t index,
                                   BaseType_t* higher_priority_task_woken);
// The entry mask is applied only if no notification is pending; the exit mask is applied after the
// value has been stored for the caller. A time-out returns pdFALSE.
BaseType_t xTaskGenericNotifyWait(UBaseType_t index, uint32_t clear_on_entry,
                                  uint32_t clear_on_exit, uint32_t* value,
                                  TickType_t ticks_to_wait);
// Returns the value from before the change, 0 on a time-out. With 3 stored, pdFALSE returns 3 and
// leaves 2, like a counting semaphore; pdTRUE returns 3 and leaves 0.
uint32_t ulTaskGenericNotifyTake(UBaseType_t index, BaseType_t clear_on_exit,
                                 TickType_t ticks_to_wait);
// Drops only the pending mark and leaves the value alone; ulTaskGenericNotifyValueClear does the
// reverse.
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t task, UBaseType_t index);
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t task, UBaseType_t index,
                                       uint32_t bits_to_clear);

#define xTaskNotifyIndexed(t, i, v, a) xTaskGenericNotify((t), (i), (v), (a), NULL)
#define xTaskNotify(t, v, a) xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), NULL)
#define xTaskNotifyAndQueryIndexed(t, i, v, a, p) xTaskGenericNotify((t), (i), (v), (a), (p))
#define xTaskNotifyAndQuery(t, v, a, p)                                                            \
    xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), (p))
#define xTaskNotifyIndexedFromISR(t, i, v, a, w)                                                   \
    xTaskGenericNotifyFromISR((t), (i), (v), (a), NULL, (w))
#define xTaskNotifyFromISR(t, v, a, w)                                                             \
    xTaskGenericNotifyFromISR((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), NULL, (w))
#define xTaskNotifyAndQueryIndexedFromISR(t, i, v, a, p, w)                                        \
    xTaskGenericNotifyFromISR((t), (i), (v), (a), (p), (w))
#define xTaskNotifyGiveIndexed(t, i) xTaskGenericNotify((t), (i), 0, eIncrement, NULL)
// The 0 is a filler, since eIncrement ignores the value. Pairs with ulTaskNotifyTake.
#define xTaskNotifyGive(t) xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, 0, eIncrement, NULL)
#define vTaskNotifyGiveIndexedFromISR(t, i, w) vTaskGenericNotifyGiveFromISR((t), (i), (w))
#define vTaskNotifyGiveFromISR(t, w)                                                               \
    vTaskGenericNotifyGiveFromISR((t), tskDEFAULT_INDEX_TO_NOTIFY, (w))
#define xTaskNotifyWaitIndexed(i, ce, cx, v, t) xTaskGenericNotifyWait((i), (ce), (cx), (v), (t))
#define xTaskNotifyWait(ce, cx, v, t)                                                              \
    xTaskGenericNotifyWait(tskDEFAULT_INDEX_TO_NOTIFY, (ce), (cx), (v), (t))
#define ulTaskNotifyTakeIndexed(i, c, t) ulTaskGenericNotifyTake((i), (c), (t))
#define ulTaskNotifyTake(c, t) ulTaskGenericNotifyTake(tskDEFAULT_INDEX_TO_NOTIFY, (c), (t))
#define xTaskNotifyStateClearIndexed(t, i) xTaskGenericNotifyStateClear((t), (i))
#define xTaskNotifyStateClear(t) xTaskGenericNotifyStateClear((t), tskDEFAULT_INDEX_TO_NOTIFY)
#define ulTaskNotifyValueClearIndexed(t, i, b) ulTaskGenericNotifyValueClear((t), (i), (b))
#define ulTaskNotifyValueClear(t, b)                                                               \
    ulTaskGenericNotifyValueClear((t), tskDEFAULT_INDEX_TO_NOTIFY, (b))

#ifdef __cplusplus
}
#endif
