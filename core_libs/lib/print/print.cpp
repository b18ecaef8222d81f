/*
 * Wrapped console calls go either to the calling thread's standard streams or to the C library,
 * depending on who calls. firmware_caller makes that choice anew on each call, and output of
 * firmware code ends in mivo_thread_stdout_write, mostly byte by byte through _putchar. Formatting
 * into a caller's buffer needs no such choice and goes straight to the library. Failed asserts and
 * aborts of firmware code end in the crash path.
 */
#include "print/print.h"

#include <FreeRTOS.h>
#include <task.h>
#include <timers.h>

#include <cstdarg>
#include <cstdio>

#include "core/check.h"
#include "core/thread.h"

extern "C" {
// The linker's wrap option sends calls of printf to __wrap_printf and resolves __real_printf to
// the library's own function, so a wrapper can reach the library without calling itself.
int __real_printf(const char* format, ...);
int __real_vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int __real_puts(const char* text);
int __real_putchar(int character);
int __real_putc(int character, FILE* stream);
int __real_fflush(FILE* stream);
int __real_fgetc(FILE* stream);
int __real_getc(FILE* stream);
int __real_getchar(void);
void __real___assert_fail(const char* assertion, const char* file, unsigned int line,
                          const char* function);
void __real_abort(void);
}

namespace {

// Console calls of firmware code go to the thread's standard streams; on the
// host, code outside the firmware's threads keeps the C library. The kernel's
// own tasks are firmware: their console use halts, as on the device.
bool firmware_caller() {
    // Before the scheduler no MivoThread or kernel task runs.
    if(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED)
        return false;
    if(mivo_thread_get_current() != nullptr)
        return true;
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    if(task == nullptr)
        return false;
    // These tasks were not started as a MivoThread, so only their kernel handles identify them.
    return task == xTimerGetTimerDaemonTaskHandle() || task == xTaskGetIdleTaskHandle();
}

int format_to_stdout(const char* format, va_list args) {
    char small[256];
    // The arguments may be walked twice, and a va_list cannot be used again once vsnprintf has
    // consumed it, so the first pass works on a copy.
    va_list copy;
    va_copy(copy, args);
    const int length = __real_vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if(length < 0)
        return length;
    // The length excludes the terminator: 255 characters still fit in the 256 bytes, while 256
    // take the heap path with a buffer of 257.
    if(static_cast<size_t>(length) < sizeof(small)) {
        for(int i = 0; i < length; i++)
            _putchar(small[i]);
        return length;
    }
    // Longer than the local buffer: format again into a heap buffer.
    char* large = static_cast<char*>(pvPortMalloc(static_cast<size_t>(length) + 1));
    __real_vsnprintf(large, static_cast<size_t>(length) + 1, format, args);
    for(int i = 0; i < length; i++)
        _putchar(large[i]);
    vPortFree(large);
    return length;
}

} // namespace

extern "C" {

void _putchar(char character) {
    mivo_thread_stdout_write(&character, 1);
}

int __wrap_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result;
    if(firmware_caller()) {
        result = format_to_stdout(format, args);
    } else {
        // The library's vprintf accepts the argument list already opened here, which __real_printf
        // could not.
        result = std::vprintf(format, args);
    }
    va_end(args);
    return result;
}

int __wrap_vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return __real_vsnprintf(buffer, size, format, args);
}

int __wrap_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = __real_vsnprintf(buffer, size, format, args);
    va_end(args);
    return result;
}

int __wrap_sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int result = std::vsprintf(buffer, format, args);
    va_end(args);
    return result;
}

int __wrap_puts(const char* text) {
    if(!firmware_caller())
        return __real_puts(text);
    size_t written = 0;
    for(const char* p = text; *p; p++)
        written++;
    // The result adds up what both writes report: "ok" gives 3 when the text and the newline are
    // taken in full.
    written = mivo_thread_stdout_write(text, written);
    written += mivo_thread_stdout_write("\n", 1);
    return static_cast<int>(written);
}

int __wrap_putchar(int character) {
    if(!firmware_caller())
        return __real_putchar(character);
    _putchar(static_cast<char>(character));
    return character;
}

int __wrap_putc(int character, FILE* stream) {
    // The device has only the standard output; on the host other streams
    // belong to host code.
    if(!firmware_caller() || (stream != stdout && stream != stderr))
        return __real_putc(character, stream);
    _putchar(static_cast<char>(character));
    return character;
}

int __wrap_fflush(FILE* stream) {
    if(!firmware_caller() || (stream != stdout && stream != nullptr && stream != stderr)) {
        return __real_fflush(stream);
    }
    if(stream == stdout)
        mivo_thread_stdout_flush();
    return 0;
}

int __wrap_fgetc(FILE* stream) {
    if(!firmware_caller() || stream != stdin)
        return __real_fgetc(stream);
    // Unsigned, so that an input byte 0xFF is returned as 255 and stays distinct from the -1 that
    // reports a failed read.
    unsigned char byte = 0;
    if(mivo_thread_stdin_read(reinterpret_cast<char*>(&byte), 1, MivoWaitForever) != 1)
        return -1;
    return byte;
}

int __wrap_getc(FILE* stream) {
    if(!firmware_caller() || stream != stdin)
        return __real_getc(stream);
    return __wrap_fgetc(stream);
}

int __wrap_getchar(void) {
    if(!firmware_caller())
        return __real_getchar();
    return __wrap_fgetc(stdin);
}

void __wrap___assert_fail(const char* assertion, const char* file, unsigned int line,
                          const char* function) {
    // The library's function does not return, so only firmware code reaches the crash call below.
    if(!firmware_caller())
        __real___assert_fail(assertion, file, line, function);
    __mivo_crash_implementation(assertion);
}

void __wrap_abort(void) {
    if(!firmware_caller())
        __real_abort();
    __mivo_crash_implementation("AbortHandler");
}

} // extern "C"
