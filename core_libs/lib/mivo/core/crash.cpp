/*
 * Turns a failed check, an explicit crash or a kernel assertion into one text report on the log,
 * then halts for good. The entry first settles who may report: a second crash in the same thread
 * ends with a short fixed line, and a thread arriving after another has started is parked. The
 * remaining one stops the others, switches the log to crash mode, fills the crash state and prints
 * context, message, registers and memory figures. The replaceable hook runs after those and before
 * the halt.
 */
#include "core/crash.h"

#include <FreeRTOS.h>
#include <task.h>
#include <unistd.h>

#ifdef ORLUME_HOST
#include "mivo_hal_host.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#endif

#include <atomic>

#include "core/kernel.h"
#include "core/log.h"
#include "core/log_internal.h"
#include "core/memmgr.h"
#include "core/thread.h"
#include "mivo_hal_debug.h"
#include "mivo_hal_interrupt.h"

namespace {

struct MivoCrashState {
    const char* message;
    // Saved r0..r11 and lr of the caller. The host has no such registers:
    // they read 0 and lr is the caller's return address.
    uint32_t registers[12];
    uintptr_t lr;
};

// Static storage, so the report needs no heap for it and the values stay readable in memory after
// the halt.
MivoCrashState crash_state = {};

// Compares the pointer itself before anything reads through it: the markers are the addresses 1
// and 2, not strings, and printing them directly would read invalid memory.
const char* crash_message_text(const char* message) {
    if(message == nullptr)
        return "Fatal Error";
    if(message == MIVO_CRASH_MESSAGE_ASSERT)
        return "mivo_assert failed";
    if(message == MIVO_CRASH_MESSAGE_CHECK)
        return "mivo_check failed";
    return message;
}

// Fills the buffer from its end, so the digits need no reversing, and prints no leading zeros:
// 0x2a stores 'a', then '2', and gives "2a". The body runs once even for 0, which prints "0".
void put_pointer_hex(uintptr_t value) {
    static constexpr char hex[] = "0123456789abcdef";
    char digits[2 * sizeof(uintptr_t) + 1];
    size_t position = sizeof(digits) - 1;
    digits[position] = '\0';
    do {
        digits[--position] = hex[value & 0xF];
        value >>= 4;
    } while(value != 0);
    mivo_log_puts(&digits[position]);
}

void put_size(size_t value) {
    // A 64-bit value has at most 20 decimal digits, so 24 bytes also hold the terminator.
    char digits[24];
    size_t position = sizeof(digits) - 1;
    digits[position] = '\0';
    do {
        digits[--position] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while(value != 0);
    mivo_log_puts(&digits[position]);
}

int32_t active_interrupt() {
#ifdef ORLUME_HOST
    // The host dispatcher enters handlers with the exception number, as the
    // interrupt status register of the core would show it.
    return mivo_hal_host_get_irq_number();
#else
    return static_cast<int32_t>(__get_IPSR() & 0xFF);
#endif
}

void put_context_name() {
    if(xPortIsInsideInterrupt() != pdFALSE) {
        const int32_t number = active_interrupt();
        mivo_log_puts("[ISR ");
        const char* name = mivo_hal_interrupt_get_name(static_cast<uint8_t>(number & 0xFF));
        if(name != nullptr) {
            mivo_log_puts(name);
        } else {
            mivo_log_putu32(static_cast<uint32_t>(number));
        }
        mivo_log_puts("] ");
        return;
    }
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    const char* name = nullptr;
    // Before the scheduler runs, code runs on the start-up stack, not in a task.
    if(task != nullptr && mivo_kernel_is_running())
        name = pcTaskGetName(task);
    if(name != nullptr && name[0] != '\0') {
        mivo_log_puts("[");
        mivo_log_puts(name);
        mivo_log_puts("] ");
    } else {
        mivo_log_puts("[main] ");
    }
}

__attribute__((noreturn)) void halt_forever(bool debugger_attached) {
#ifdef ORLUME_HOST
    const char* mode = std::getenv("ORLUME_HALT");
    if(mode != nullptr && std::strcmp(mode, "hang") == 0) {
        // Only with a debugger: otherwise the default action of SIGTRAP would end the process
        // instead of letting it hang.
        if(debugger_attached)
            std::raise(SIGTRAP);
        for(;;)
            pause();
    }
    // Unlike exit, this runs no atexit handlers or static destructors, which could touch the state
    // that just failed.
    _exit(MIVO_HOST_HALT_EXIT_CODE);
#else
    for(;;) {
        // Without a debugger the breakpoint instruction would itself raise a fault. The loop is
        // needed because wfi can return and a debugger can continue past the breakpoint.
        if(debugger_attached)
            __asm volatile("bkpt 0");
        __asm volatile("wfi");
    }
#endif
}

__attribute__((noreturn)) void park_forever() {
    for(;;)
        pause();
}

std::atomic<bool> crash_started{false};
thread_local bool crash_in_this_thread = false;

} // namespace

extern "C" {

__attribute__((weak)) void mivo_crash_handler(void) {
    mivo_log_puts("No additional crash handler defined.\r\n");
}

void __mivo_crash_implementation(const char* message) {
    const uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));

    if(crash_in_this_thread) {
        // The report itself failed: say so and stop.
        static const char text[] = "\r\n[CRASH] double crash\r\n";
        (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
#ifdef ORLUME_HOST
        _exit(MIVO_HOST_HALT_EXIT_CODE);
#else
        for(;;) {
        }
#endif
    }
    // Set before the report begins, so a check that fails inside the log, heap or hook calls below
    // ends in the branch above instead of nesting reports.
    crash_in_this_thread = true;
    // Only the first crash reports; any other thread that gets here stops.
    if(crash_started.exchange(true))
        park_forever();

        // Interrupts off: nothing else runs or interleaves with the report.
#ifdef ORLUME_HOST
    mivo_hal_host_halt_others();
#else
    __disable_irq();
#endif
    mivo_log_enter_crash_mode();

    crash_state.message = message;
    for(uint32_t& reg : crash_state.registers)
        reg = 0;
    crash_state.lr = caller;

    mivo_log_puts("\r\n\033[0;31m[CRASH]");
    put_context_name();
    mivo_log_puts(crash_message_text(message));

    for(uint32_t n = 0; n < 12; n++) {
        mivo_log_puts("\r\n\tr");
        mivo_log_putu32(n);
        mivo_log_puts(" : ");
        mivo_log_puthex32(crash_state.registers[n]);
    }
    mivo_log_puts("\r\n\tlr : ");
    put_pointer_hex(crash_state.lr);

    // Inside an interrupt the current task is merely the interrupted one, so its stack says
    // nothing about the crashing code.
    if(xPortIsInsideInterrupt() == pdFALSE) {
        mivo_log_puts("\r\n\tstack watermark: ");
        TaskHandle_t task = xTaskGetCurrentTaskHandle();
        mivo_log_putu32(task != nullptr ? mivo_thread_get_stack_space(task) : 0);
    }

    mivo_log_puts("\r\n\t     heap total: ");
    put_size(memmgr_get_total_heap());
    mivo_log_puts("\r\n\t      heap free: ");
    put_size(memmgr_get_free_heap());
    mivo_log_puts("\r\n\t heap watermark: ");
    put_size(memmgr_get_minimum_free_heap());
    mivo_log_puts("\r\n\n");

    mivo_crash_handler();

    // Sampled before mivo_hal_debug_enable, so the halt acts on the state found at the crash.
    const bool debugger_attached = mivo_hal_debug_is_attached();
    mivo_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    mivo_log_puts("\033[0m\r\n");

    mivo_hal_debug_enable();
    halt_forever(debugger_attached);
}

// The kernel's own assertions.
void vAssertCalled(const char* file, int line) {
    (void)file;
    (void)line;
    __mivo_crash_implementation("FreeRTOS Assert");
}

} // extern "C"
