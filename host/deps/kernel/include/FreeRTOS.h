// Kernel base header (host build): configuration, base types, static object
// storage and the hooks the firmware supplies to the kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "FreeRTOSConfig.h"
#include "portmacro.h"

#ifdef __cplusplus
extern "C" {
#endif

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdFAIL pdFALSE
#define pdPASS pdTRUE
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)
#define errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY (-1)

#define pdMS_TO_TICKS(ms)                                                                          \
    ((TickType_t)(((TickType_t)(ms) * (TickType_t)configTICK_RATE_HZ) / (TickType_t)1000U))
#define pdTICKS_TO_MS(t)                                                                           \
    ((TickType_t)(((TickType_t)(t) * (TickType_t)1000U) / (TickType_t)configTICK_RATE_HZ))

typedef void (*TaskFunction_t)(void*);

typedef uint32_t configRUN_TIME_COUNTER_TYPE;
#define configSTACK_DEPTH_TYPE uint32_t

// Storage for statically created objects. The layout is the kernel's own;
// callers only provide room for it (sizes are checked by the kernel).
typedef struct xSTATIC_TCB {
    void* pxDummy[80];
} StaticTask_t;

typedef struct xSTATIC_QUEUE {
    void* pvDummy[24];
} StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;

typedef struct xSTATIC_EVENT_GROUP {
    void* pvDummy[10];
} StaticEventGroup_t;

typedef struct xSTATIC_STREAM_BUFFER {
    void* pvDummy[14];
} StaticStreamBuffer_t;
typedef StaticStreamBuffer_t StaticMessageBuffer_t;

typedef struct xSTATIC_TIMER {
    void* pvDummy[16];
} StaticTimer_t;

// Heap interface: supplied by the system's memory manager.
void* pvPortMalloc(size_t size);
void vPortFree(void* ptr);

// Memory of the kernel's own idle and timer tasks: supplied by the firmware
// (taken from its permanent pool when the scheduler starts).
void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_depth);
void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_depth);

#ifdef __cplusplus
}
#endif
