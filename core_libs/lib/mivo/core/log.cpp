/*
 * Formats log lines and passes raw bytes to a list of registered handlers. A printed line goes out
 * as three pieces, prefix, body and line end, and each piece passes through mivo_log_tx. One
 * recursive mutex guards the handler list and is held across all three pieces, so lines of
 * different threads do not mix. mivo_log_init has to run before handlers are added or removed;
 * lines printed earlier are dropped.
 */
#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/kernel.h"
#include "core/log_internal.h"
#include "core/memmgr_allocator.h"
#include "core/mutex.h"

namespace {

using HeapString = std::basic_string<char, std::char_traits<char>, MivoHeapAllocator<char>>;
using HandlerList = std::vector<MivoLogHandler, MivoHeapAllocator<MivoLogHandler>>;

// A non-null mutex marks the log as initialised. The mutex guards tx_handlers, while log_level is
// atomic so that it can be read and set without the mutex.
struct MivoLogParams {
    std::atomic<uint8_t> log_level;
    MivoMutex* mutex;
    HandlerList* tx_handlers; // newest first
};

MivoLogParams log_params = {};
// Set once and never cleared; from then on mivo_log_tx no longer waits for the mutex.
std::atomic<bool> crash_mode{false};

struct LevelStyle {
    const char* letter;
    const char* colour;
};

LevelStyle level_style(MivoLogLevel level) {
    switch(level) {
        case MivoLogLevelError:
            return {"E", "\033[0;31m"};
        case MivoLogLevelWarn:
            return {"W", "\033[0;33m"};
        case MivoLogLevelInfo:
            return {"I", "\033[0;32m"};
        case MivoLogLevelDebug:
            return {"D", "\033[0;34m"};
        case MivoLogLevelTrace:
            return {"T", "\033[0;35m"};
        default:
            return {" ", "\033[0m"};
    }
}

// In thread context the caller holds the mutex. A callback must not add or remove handlers: the
// recursive mutex would let it in, and the vector would change under this loop.
void call_handlers(const uint8_t* data, size_t size) {
    if(log_params.tx_handlers == nullptr)
        return;
    for(const MivoLogHandler& handler : *log_params.tx_handlers) {
        handler.callback(data, size, handler.context);
    }
}

// Repeats after a partial write: if 6 of 10 bytes go out, the next turn sends the other 4. An
// error or a zero count ends it, so it cannot spin.
void write_stderr(const uint8_t* data, size_t size) {
    while(size > 0) {
        ssize_t written = write(STDERR_FILENO, data, size);
        if(written <= 0)
            return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// Tries a stack buffer first and grows the string only for long text: 127 characters still fit
// beside the terminator, 128 take the second pass. A formatting error appends nothing.
void append_vformat(HeapString& out, const char* format, va_list args) {
    char small[128];
    va_list copy;
    // The first pass consumes the copy, which leaves args unread for a second one.
    va_copy(copy, args);
    int length = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if(length < 0)
        return;
    if(static_cast<size_t>(length) < sizeof(small)) {
        out.append(small, static_cast<size_t>(length));
        return;
    }
    const size_t start = out.size();
    // One extra byte gives vsnprintf room for its terminator; the last resize cuts it off again.
    out.resize(start + static_cast<size_t>(length) + 1);
    std::vsnprintf(out.data() + start, static_cast<size_t>(length) + 1, format, args);
    out.resize(start + static_cast<size_t>(length));
}

void append_format(HeapString& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_format(HeapString& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    append_vformat(out, format, args);
    va_end(args);
}

} // namespace

extern "C" {

const MivoLogLevelDescription MIVO_LOG_LEVEL_DESCRIPTIONS[MIVO_LOG_LEVEL_DESCRIPTIONS_COUNT] = {
    {"default", MivoLogLevelDefault}, {"none", MivoLogLevelNone}, {"error", MivoLogLevelError},
    {"warn", MivoLogLevelWarn},       {"info", MivoLogLevelInfo}, {"debug", MivoLogLevelDebug},
    {"trace", MivoLogLevelTrace},
};

void mivo_log_init(void) {
    mivo_check(log_params.mutex == nullptr);
    log_params.log_level = MivoLogLevelInfo;
    // Recursive because mivo_log_print_format holds it while mivo_log_tx acquires it again in the
    // same thread.
    log_params.mutex = mivo_mutex_alloc(MivoMutexTypeRecursive);
    log_params.tx_handlers = mivo_new<HandlerList>();
}

void mivo_log_enter_crash_mode(void) {
    crash_mode.store(true);
}

// Callback and context together identify a handler, so one callback may be registered with several
// contexts. An exact duplicate leaves the list as it is and returns false.
bool mivo_log_add_handler(MivoLogHandler handler) {
    mivo_check(handler.callback != nullptr);
    mivo_check(log_params.mutex != nullptr);
    mivo_check(mivo_mutex_acquire(log_params.mutex, MivoWaitForever) == MivoStatusOk);
    bool added = true;
    for(const MivoLogHandler& present : *log_params.tx_handlers) {
        if(present.callback == handler.callback && present.context == handler.context)
            added = false;
    }
    if(added)
        log_params.tx_handlers->insert(log_params.tx_handlers->begin(), handler);
    mivo_check(mivo_mutex_release(log_params.mutex) == MivoStatusOk);
    return added;
}

bool mivo_log_remove_handler(MivoLogHandler handler) {
    mivo_check(log_params.mutex != nullptr);
    mivo_check(mivo_mutex_acquire(log_params.mutex, MivoWaitForever) == MivoStatusOk);
    HandlerList& list = *log_params.tx_handlers;
    const size_t before = list.size();
    std::erase_if(list, [&](const MivoLogHandler& present) {
        return present.callback == handler.callback && present.context == handler.context;
    });
    const bool removed = list.size() != before;
    mivo_check(mivo_mutex_release(log_params.mutex) == MivoStatusOk);
    return removed;
}

void mivo_log_tx(const uint8_t* data, size_t size) {
    const bool crashing = crash_mode.load(std::memory_order_relaxed);
    // Comes before the mutex test, so crash output reaches stderr even when the log was never
    // initialised.
    if(crashing)
        write_stderr(data, size);
    // Nothing is registered before the log exists.
    if(log_params.mutex == nullptr)
        return;

    if(crashing || mivo_kernel_is_irq_or_masked()) {
        // Never wait here: write straight through while no thread is in the
        // middle of a line, drop otherwise.
        if(mivo_mutex_get_owner(log_params.mutex) == nullptr)
            call_handlers(data, size);
        return;
    }
    mivo_check(mivo_mutex_acquire(log_params.mutex, MivoWaitForever) == MivoStatusOk);
    call_handlers(data, size);
    mivo_check(mivo_mutex_release(log_params.mutex) == MivoStatusOk);
}

void mivo_log_puts(const char* text) {
    mivo_check(text != nullptr);
    mivo_log_tx(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

void mivo_log_putu32(uint32_t value) {
    // Ten digits for the largest value, 4294967295, and the terminator.
    char digits[11];
    size_t position = sizeof(digits) - 1;
    digits[position] = '\0';
    // Fills the buffer from its end: 305 stores 5, 0, then 3. The test comes last so that 0 still
    // prints one digit.
    do {
        digits[--position] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while(value != 0);
    mivo_log_puts(&digits[position]);
}

void mivo_log_puthex32(uint32_t value) {
    static constexpr char hex[] = "0123456789abcdef";
    // Eight hex digits and the terminator; leading zeros are not printed, so 31 gives 1f.
    char digits[9];
    size_t position = sizeof(digits) - 1;
    digits[position] = '\0';
    do {
        digits[--position] = hex[value & 0xF];
        value >>= 4;
    } while(value != 0);
    mivo_log_puts(&digits[position]);
}

void mivo_log_print_format(MivoLogLevel level, const char* tag, const char* format, ...) {
    if(log_params.log_level.load() < level)
        return;
    if(log_params.mutex == nullptr)
        return;

    // Before the scheduler runs nothing could release a held mutex, so the line is dropped instead
    // of waiting.
    const uint32_t wait = mivo_kernel_is_running() ? static_cast<uint32_t>(MivoWaitForever) : 0U;
    if(mivo_mutex_acquire(log_params.mutex, wait) != MivoStatusOk)
        return;

    {
        const LevelStyle style = level_style(level);
        HeapString line;
        // At tick 1500, an info line tagged gui starts with 1500 [I][gui], the bracketed part in
        // green; the reset at the end keeps the colour out of the body.
        append_format(line, "%lu %s[%s][%s] \033[0m", static_cast<unsigned long>(mivo_get_tick()),
                      style.colour, style.letter, tag ? tag : "");
        mivo_log_puts(line.c_str());

        line.clear();
        va_list args;
        va_start(args, format);
        append_vformat(line, format, args);
        va_end(args);
        // Sent by size, not as a C string, so a zero byte produced by %c does not cut the body
        // short.
        mivo_log_tx(reinterpret_cast<const uint8_t*>(line.data()), line.size());
        mivo_log_puts("\r\n");
    }

    mivo_check(mivo_mutex_release(log_params.mutex) == MivoStatusOk);
}

void mivo_log_set_level(MivoLogLevel level) {
    // The unsigned cast makes a negative level fail this check too.
    mivo_check(static_cast<uint32_t>(level) <= MivoLogLevelTrace);
    if(level == MivoLogLevelDefault)
        level = MivoLogLevelInfo;
    log_params.log_level.store(static_cast<uint8_t>(level));
}

MivoLogLevel mivo_log_get_level(void) {
    return static_cast<MivoLogLevel>(log_params.log_level.load());
}

bool mivo_log_level_to_string(MivoLogLevel level, const char** str) {
    for(const MivoLogLevelDescription& row : MIVO_LOG_LEVEL_DESCRIPTIONS) {
        if(row.level == level) {
            *str = row.name;
            return true;
        }
    }
    return false;
}

// Matches the whole name, case included. On failure the output is left untouched, as in
// mivo_log_level_to_string.
bool mivo_log_level_from_string(const char* str, MivoLogLevel* level) {
    if(str == nullptr)
        return false;
    for(const MivoLogLevelDescription& row : MIVO_LOG_LEVEL_DESCRIPTIONS) {
        if(std::strcmp(row.name, str) == 0) {
            *level = row.level;
            return true;
        }
    }
    return false;
}

} // extern "C"
