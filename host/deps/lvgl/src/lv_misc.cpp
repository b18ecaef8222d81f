// Colours, areas, maths, memory, UTF-8, tick, log, lock and init.
#include "lv_internal.hpp"

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace lvh {
// Holds the support layer of the library: one shared State object plus the small helpers for
// colour, area, number, memory, text, time, log and lock work. The tick, delay and log functions
// look up a callback in that State on each call and fall back to a built-in behaviour when none is
// set, so a callback can be registered or cleared at any time. Allocation goes through thin
// wrappers over the core allocator, and lv_strdup and lv_malloc_zeroed build on those wrappers.
// The colour, area and mapping helpers are pure functions that touch no shared state.
State& state() {
    // Never destroyed: a GUI thread may still run timers while the process
    // exits.
    static State* s = new State;
    return *s;
}
} // namespace lvh

using lvh::state;

extern "C" {

// The struct is filled in the order blue, green, red, so the arguments are swapped here. Brace
// initialisation elsewhere must keep that same order.
lv_color_t lv_color_make(uint8_t r, uint8_t g, uint8_t b) {
    return lv_color_t{b, g, r};
}
lv_color_t lv_color_hex(uint32_t c) {
    return lv_color_make(uint8_t((c >> 16) & 0xFF), uint8_t((c >> 8) & 0xFF), uint8_t(c & 0xFF));
}
lv_color_t lv_color_white(void) {
    return lv_color_make(255, 255, 255);
}
lv_color_t lv_color_black(void) {
    return lv_color_make(0, 0, 0);
}
uint32_t lv_color_to_u32(lv_color_t c) {
    // Alpha is forced to 0xFF, giving an opaque 0xAARRGGBB value.
    return 0xFF000000u | (uint32_t(c.red) << 16) | (uint32_t(c.green) << 8) | c.blue;
}

static uint8_t mix_ch(uint32_t a, uint32_t b, uint32_t m) {
    // Weighted average where m is the share of a out of 255. Adding 127 rounds to nearest, so m =
    // 255 gives exactly a and m = 0 exactly b. With a = 0, b = 200, m = 64: (200 * 191 + 127) /
    // 255 = 150.
    return uint8_t((a * m + b * (255 - m) + 127) / 255);
}

lv_color_t lv_color_mix(lv_color_t c1, lv_color_t c2, uint8_t mix) {
    return lv_color_t{mix_ch(c1.blue, c2.blue, mix), mix_ch(c1.green, c2.green, mix),
                      mix_ch(c1.red, c2.red, mix)};
}
lv_color_t lv_color_darken(lv_color_t c, lv_opa_t lvl) {
    // Black is the first colour, so a higher lvl gives a darker result: 0 leaves c unchanged and
    // 255 gives black.
    return lv_color_mix(lv_color_black(), c, lvl);
}
uint8_t lv_color_luminance(lv_color_t c) {
    // The weights add up to 256, so the shift by 8 divides by their sum and white stays at 255.
    return uint8_t((c.red * 77u + c.green * 151u + c.blue * 28u) >> 8);
}

uint8_t lv_color_format_get_bpp(lv_color_format_t cf) {
    switch(cf) {
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_A1:
            return 1;
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_A2:
            return 2;
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_A4:
            return 4;
        case LV_COLOR_FORMAT_L8:
        case LV_COLOR_FORMAT_A8:
        case LV_COLOR_FORMAT_I8:
            return 8;
        case LV_COLOR_FORMAT_RGB565:
            return 16;
        case LV_COLOR_FORMAT_RGB565A8:
            // Same figure as plain RGB565: only the colour plane is counted, as the alpha bytes of
            // this format are stored in a separate plane.
            return 16;
        case LV_COLOR_FORMAT_ARGB8565:
        case LV_COLOR_FORMAT_RGB888:
            return 24;
        case LV_COLOR_FORMAT_ARGB8888:
        case LV_COLOR_FORMAT_XRGB8888:
            return 32;
        default:
            return 0;
    }
}
uint8_t lv_color_format_get_size(lv_color_format_t cf) {
    // Rounds up to whole bytes: 1 bpp gives 1, 16 gives 2, 24 gives 3. An unknown format gives 0.
    return uint8_t((lv_color_format_get_bpp(cf) + 7) >> 3);
}
bool lv_color_format_has_alpha(lv_color_format_t cf) {
    switch(cf) {
        case LV_COLOR_FORMAT_A1:
        case LV_COLOR_FORMAT_A2:
        case LV_COLOR_FORMAT_A4:
        case LV_COLOR_FORMAT_A8:
        // Indexed formats count as having alpha because their palette entries can carry it.
        case LV_COLOR_FORMAT_I1:
        case LV_COLOR_FORMAT_I2:
        case LV_COLOR_FORMAT_I4:
        case LV_COLOR_FORMAT_I8:
        case LV_COLOR_FORMAT_ARGB8565:
        case LV_COLOR_FORMAT_RGB565A8:
        case LV_COLOR_FORMAT_ARGB8888:
            return true;
        default:
            return false;
    }
}

int32_t lv_area_get_width(const lv_area_t* a) {
    // Both edges belong to the area, so 0..9 is 10 wide and x2 = x1 - 1 means an empty area of
    // width 0.
    return a->x2 - a->x1 + 1;
}
int32_t lv_area_get_height(const lv_area_t* a) {
    return a->y2 - a->y1 + 1;
}
bool lv_area_intersect(lv_area_t* r, const lv_area_t* a, const lv_area_t* b) {
    // Built in a temporary so that r may point to the same area as a or b. The result is written
    // even when there is no overlap; then only the return value tells that its edges are crossed.
    lv_area_t t{LV_MAX(a->x1, b->x1), LV_MAX(a->y1, b->y1), LV_MIN(a->x2, b->x2),
                LV_MIN(a->y2, b->y2)};
    *r = t;
    return t.x1 <= t.x2 && t.y1 <= t.y2;
}
bool lv_area_is_point_on(const lv_area_t* a, const lv_point_t* p, int32_t) {
    return p->x >= a->x1 && p->x <= a->x2 && p->y >= a->y1 && p->y <= a->y2;
}

// Linear mapping clamped to the output range. The input range may run downwards: mapping 25 from
// 100..0 to 0..200 gives (25 - 100) * 200 / -100 = 150.
int32_t lv_map(int32_t x, int32_t min_in, int32_t max_in, int32_t min_out, int32_t max_out) {
    if(max_in >= min_in && x >= max_in)
        return max_out;
    if(max_in >= min_in && x <= min_in)
        return min_out;
    if(max_in <= min_in && x <= max_in)
        return max_out;
    if(max_in <= min_in && x >= min_in)
        return min_out;
    // An empty input range has already returned above, so delta_in cannot be zero here. The 64-bit
    // maths keeps the differences of extreme 32-bit inputs from overflowing.
    int64_t delta_in = int64_t(max_in) - min_in;
    int64_t delta_out = int64_t(max_out) - min_out;
    return int32_t(((int64_t(x) - min_in) * delta_out) / delta_in + min_out);
}

int32_t lv_cubic_bezier(int32_t x, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    // Solve bx(t) = x for t by bisection (bx is monotonic for control x in
    // 0..1024), then evaluate by(t).
    const double X = x / 1024.0, X1 = x1 / 1024.0, Y1 = y1 / 1024.0, X2 = x2 / 1024.0,
                 Y2 = y2 / 1024.0;
    // Cubic Bezier for one axis with its end points fixed at 0 and 1, which is why only the two
    // middle control values are passed.
    auto bez = [](double t, double p1, double p2) {
        double u = 1 - t;
        return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
    };
    if(x <= 0)
        return 0;
    if(x >= 1024)
        return 1024;
    double lo = 0, hi = 1;
    // Each pass halves the interval, so 60 passes bring it down to the limits of double precision,
    // and the loop has a fixed cost.
    for(int i = 0; i < 60; i++) {
        double mid = (lo + hi) / 2;
        if(bez(mid, X1, X2) < X)
            lo = mid;
        else
            hi = mid;
    }
    return int32_t(std::lround(bez((lo + hi) / 2, Y1, Y2) * 1024.0));
}

void* lv_malloc(size_t size) {
    // A zero size is raised to 1 so that the core allocator is not asked for an empty block.
    return lv_malloc_core(size ? size : 1);
}
void* lv_malloc_zeroed(size_t size) {
    void* p = lv_malloc(size);
    if(p)
        std::memset(p, 0, size);
    return p;
}
void* lv_realloc(void* p, size_t n) {
    // Same rule as lv_malloc: shrinking to zero keeps a one-byte block instead of relying on what
    // a zero-size realloc does.
    return lv_realloc_core(p, n ? n : 1);
}
void lv_free(void* p) {
    if(p)
        lv_free_core(p);
}
char* lv_strdup(const char* src) {
    if(!src)
        return nullptr;
    size_t n = std::strlen(src) + 1;
    char* d = static_cast<char*>(lv_malloc(n));
    if(d)
        std::memcpy(d, src, n);
    return d;
}

// Decodes one UTF-8 character at *i_p and moves the index past it. Returns 0 at the terminator
// without moving. A malformed sequence yields 0xFFFD and moves by a single byte, so decoding
// resumes at the next byte. A null i_p decodes the first character.
uint32_t lv_text_encoded_next(const char* txt, uint32_t* i_p) {
    uint32_t dummy = 0;
    uint32_t& i = i_p ? *i_p : dummy;
    const auto* s = reinterpret_cast<const unsigned char*>(txt);
    unsigned char c = s[i];
    if(c == 0)
        return 0;
    if(c < 0x80) {
        i++;
        return c;
    }
    int n;
    uint32_t cp;
    // Smallest code point that needs this sequence length; anything below it is an overlong
    // encoding and is rejected later.
    uint32_t min;
    if((c & 0xE0) == 0xC0) {
        n = 1;
        cp = c & 0x1F;
        min = 0x80;
    } else if((c & 0xF0) == 0xE0) {
        n = 2;
        cp = c & 0x0F;
        min = 0x800;
    } else if((c & 0xF8) == 0xF0) {
        n = 3;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        i++;
        return 0xFFFD;
    }
    for(int k = 1; k <= n; k++) {
        unsigned char cc = s[i + k];
        if((cc & 0xC0) != 0x80) {
            i++;
            return 0xFFFD;
        } // also stops at the terminator
        // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
    }
    if(cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        i++;
        return 0xFFFD;
    }
    i += uint32_t(n) + 1;
    return cp;
}

uint32_t lv_text_get_encoded_length(const char* txt) {
    uint32_t i = 0, n = 0;
    while(txt[i]) {
        // Each call on a non-zero byte advances i by at least one, so the loop ends. Every
        // malformed byte skipped counts as one character.
        lv_text_encoded_next(txt, &i);
        n++;
    }
    return n;
}

void lv_tick_set_cb(lv_tick_get_cb_t cb) {
    state().tick_cb = cb;
}
void lv_delay_set_cb(lv_delay_cb_t cb) {
    state().delay_cb = cb;
}
void lv_tick_inc(uint32_t p) {
    state().sys_time += p;
}
uint32_t lv_tick_get(void) {
    auto& s = state();
    return s.tick_cb ? s.tick_cb() : s.sys_time;
}
uint32_t lv_tick_elaps(uint32_t prev) {
    // Unsigned subtraction stays right across a counter wrap: from 0xFFFFFFF0 to 0x10 gives 32.
    return lv_tick_get() - prev;
}
void lv_delay_ms(uint32_t ms) {
    auto& s = state();
    if(s.delay_cb)
        s.delay_cb(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void lv_log_register_print_cb(lv_log_print_g_cb_t cb) {
    state().log_cb = cb;
}

static void log_emit(lv_log_level_t level, const char* line) {
    auto& s = state();
    if(s.log_cb)
        s.log_cb(level, line);
    else
        std::fputs(line, stdout);
}

void lv_log_add(lv_log_level_t level, const char* file, int line, const char* func,
                const char* format, ...) {
    // Besides filtering, this keeps level inside the bounds of the names table below.
    if(level < LV_LOG_LEVEL_TRACE || level >= LV_LOG_LEVEL_NONE)
        return;
    static const char* const names[] = {"Trace", "Info", "Warn", "Error", "User"};
    char msg[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    const char* base = file ? std::strrchr(file, '/') : nullptr;
    char out[400];
    std::snprintf(out, sizeof out, "[%s]\t(%" PRIu32 ")\t %s: %s \t(in %s line #%d)\n",
                  names[level], lv_tick_get(), func ? func : "", msg,
                  base ? base + 1 : (file ? file : ""), line);
    log_emit(level, out);
}

void lv_log(const char* format, ...) {
    char msg[256];
    va_list ap;
    va_start(ap, format);
    // One byte is held back so that the newline can still be appended after a message that was cut
    // to fit.
    int n = std::vsnprintf(msg, sizeof msg - 1, format, ap);
    va_end(ap);
    size_t len = std::strlen(msg);
    if(n >= 0 && (len == 0 || msg[len - 1] != '\n'))
        std::strcat(msg, "\n");
    log_emit(LV_LOG_LEVEL_USER, msg);
}

void lv_lock(void) {
    lv_mutex_lock(&state().lock);
}
void lv_unlock(void) {
    lv_mutex_unlock(&state().lock);
}
lv_result_t lv_lock_timeout(uint32_t timeout_ms) {
    return lv_mutex_lock_timeout(&state().lock, timeout_ms);
}

} // extern "C"
