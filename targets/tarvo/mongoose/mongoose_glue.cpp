// The web library's clock, random source, log output and allocator.
#include "mongoose_glue.h"

#include "core/kernel.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "mivo_hal_random.h"

#include <cstdio>

namespace {

// Both fields point at string literals, so a style can be returned by value with nothing to free.
struct LevelStyle {
    const char* colour;
    const char* letter;
};

// Levels follow the web library's numbering, 1 for errors up to 4 for verbose. Other values get a
// blank letter and the default colour.
LevelStyle level_style(int level) {
    switch(level) {
        case 1:
            return {"\033[0;31m", "E"};
        case 2:
            return {"\033[0;32m", "I"};
        case 3:
            return {"\033[0;34m", "D"};
        case 4:
            return {"\033[0;35m", "T"};
        default:
            return {"\033[0m", " "};
    }
}

} // namespace

extern "C" {

uint64_t mg_millis(void) {
    // The library's deadlines are 64-bit sums: the 32-bit tick would wrap
    // under them after 49.7 days.
    return mivo_get_tick64();
}

// A zero length succeeds without touching buf.
bool mg_random(void* buf, size_t len) {
    if(len > 0)
        mivo_hal_random_fill_buf(static_cast<uint8_t*>(buf), len);
    return true;
}

void mg_log_prefix(int ll, const char* file, int line, const char* fname) {
    (void)fname;
    const LevelStyle style = level_style(ll);
    char text[256];
    int n = std::snprintf(text, sizeof(text), "%lu %s[%s][%s] \033[0m",
                          static_cast<unsigned long>(mivo_get_tick()), style.colour, style.letter,
                          "Mongoose");
    if(n < 0)
        return;
    // snprintf returns the length it wanted, which can exceed the buffer; without this test the
    // remaining size would wrap. With n = 40, the file and line get the 216 bytes from text + 40.
    if(static_cast<size_t>(n) < sizeof(text))
        std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%s:%u ", file,
                      static_cast<unsigned>(line));
    mivo_log_puts(text);
}

// Text beyond 511 characters is cut. The line end is written separately, so a cut message still
// ends its line.
void mg_log(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    mivo_log_puts(text);
    mivo_log_puts("\r\n");
}

void* mg_calloc(size_t count, size_t size) {
    return memmgr_calloc(count, size);
}

// Counterpart of mg_calloc(): both go to the memmgr heap, so change them together.
void mg_free(void* ptr) {
    memmgr_free(ptr);
}

} // extern "C"
