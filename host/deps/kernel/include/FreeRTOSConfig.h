// Kernel configuration of the Orlume firmware (host build).
#pragma once

// Fixes the kernel's scheduling model, object limits and optional calls at compile time.
// FreeRTOS.h includes it ahead of portmacro.h, so the kernel headers built on that base share
// these values. The tick rate drives the millisecond conversions, and the two service-task depths
// count StackType_t words.
#define configUSE_PREEMPTION 1
#define configUSE_TICKLESS_IDLE 0
#define configCPU_CLOCK_HZ 160000000UL
// One tick is 1 ms, so pdMS_TO_TICKS(250) is 250 * 1000 / 1000 = 250. The 32-bit product comes
// before the division, which limits the argument to 4294967 ms.
#define configTICK_RATE_HZ 1000
#define configMAX_PRIORITIES 32
#define configMINIMAL_STACK_SIZE 128
// Includes the terminating null, leaving 31 characters for a name.
#define configMAX_TASK_NAME_LEN 32
#define configUSE_16_BIT_TICKS 0
#define configIDLE_SHOULD_YIELD 1
#define configUSE_TASK_NOTIFICATIONS 1
// Valid notification indexes are 0 to 2; the macros without an index use 0.
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 2
#define configUSE_MUTEXES 1
#define configUSE_RECURSIVE_MUTEXES 1
#define configUSE_COUNTING_SEMAPHORES 1
#define configQUEUE_REGISTRY_SIZE 0
#define configUSE_QUEUE_SETS 0
#define configUSE_TIME_SLICING 1
#define configSUPPORT_STATIC_ALLOCATION 1
#define configSUPPORT_DYNAMIC_ALLOCATION 1
#define configUSE_IDLE_HOOK 0
#define configUSE_TICK_HOOK 0
#define configCHECK_FOR_STACK_OVERFLOW 0
#define configUSE_MALLOC_FAILED_HOOK 0
#define configGENERATE_RUN_TIME_STATS 1
#define configUSE_TRACE_FACILITY 1
#define configRECORD_STACK_HIGH_ADDRESS 1
#define configUSE_TIMERS 1
#define configTIMER_TASK_PRIORITY 2
#define configTIMER_QUEUE_LENGTH 32
// In words of StackType_t: 1024 bytes.
#define configTIMER_TASK_STACK_DEPTH 256
// 128 words of 4 bytes make 512 bytes.
#define configIDLE_TASK_STACK_DEPTH 128
#define configTIMER_SERVICE_TASK_NAME "TimersSrv"
#define configIDLE_TASK_NAME "(-_-)"
#define configMAX_SYSCALL_INTERRUPT_PRIORITY (5 << 4)

#define INCLUDE_vTaskPrioritySet 1
#define INCLUDE_uxTaskPriorityGet 1
#define INCLUDE_vTaskDelete 1
#define INCLUDE_vTaskSuspend 1
#define INCLUDE_xTaskDelayUntil 1
#define INCLUDE_vTaskDelay 1
#define INCLUDE_xTaskGetSchedulerState 1
#define INCLUDE_xTaskGetCurrentTaskHandle 1
#define INCLUDE_uxTaskGetStackHighWaterMark 1
#define INCLUDE_xTaskGetIdleTaskHandle 1
#define INCLUDE_eTaskGetState 1
#define INCLUDE_xTimerPendFunctionCall 1
#define INCLUDE_xSemaphoreGetMutexHolder 1
#define INCLUDE_xTaskGetHandle 1

// The kernel's assertions halt through the core's crash path.
#ifdef __cplusplus
extern "C" {
#endif
void vAssertCalled(const char* file, int line);
#ifdef __cplusplus
}
#endif
// The do/while form makes the check one statement, so it can stand in an unbraced if/else; x is
// evaluated once.
#define configASSERT(x)                                                                            \
    do {                                                                                           \
        if(!(x))                                                                                   \
            vAssertCalled(__FILE__, __LINE__);                                                     \
    } while(0)
