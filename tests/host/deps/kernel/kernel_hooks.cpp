// The hooks the firmware supplies to the kernel, in the small form these
// tests need: plain heap, static idle and timer task memory, and an
// assertion that halts with the kernel's message.
#include <cstdio>
#include <cstdlib>

#include "FreeRTOS.h"

extern "C" void vAssertCalled(const char* file, int line) {
    std::fprintf(stderr, "FreeRTOS Assert %s:%d\n", file, line);
    std::fflush(stderr);
    std::abort();
}

extern "C" void* pvPortMalloc(size_t size) {
    return std::calloc(1, size);
}

extern "C" void vPortFree(void* ptr) {
    std::free(ptr);
}

namespace {
StaticTask_t idle_tcb;
StackType_t idle_stack[configIDLE_TASK_STACK_DEPTH];
StaticTask_t timer_tcb;
StackType_t timer_stack[configTIMER_TASK_STACK_DEPTH];
} // namespace

extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                              uint32_t* depth) {
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *depth = configIDLE_TASK_STACK_DEPTH;
}

extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                               uint32_t* depth) {
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *depth = configTIMER_TASK_STACK_DEPTH;
}
