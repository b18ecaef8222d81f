/*
 * Does the arithmetic and text formatting for the widgets, without touching LVGL objects or
 * keeping state between calls. Results depend on the arguments alone and go to the caller's buffer
 * or back by value. The functions have C linkage, so C code can call them too.
 */
#include "vorn_widgets_math.h"

#include "core/check.h"

#include <cmath>
#include <cstdio>

extern "C" void timer_label_format(uint32_t seconds, TimerLabelText* out) {
    mivo_assert(out != nullptr);
    // The parts are unsigned long to match %lu, whatever type uint32_t is on the platform.
    const unsigned long h = seconds / 3600;
    const unsigned long m = (seconds % 3600) / 60;
    const unsigned long c = seconds % 60;
    // 3599 gives "59:59" alone; 3600 gives "1:00" with "00" as the seconds.
    if(seconds < 3600) {
        std::snprintf(out->main, sizeof(out->main), "%02lu:%02lu", m, c);
        out->seconds[0] = '\0';
        out->show_seconds = false;
    } else {
        std::snprintf(out->main, sizeof(out->main), "%lu:%02lu", h, m);
        std::snprintf(out->seconds, sizeof(out->seconds), "%02lu", c);
        out->show_seconds = true;
    }
    // Two-digit hours only fit in the narrow digits.
    out->font = seconds < 36000 ? GuiFontArkNumeralsRegular10 : GuiFontArkNumeralsCondensed10;
}

// Hours are not padded: 3599 gives "59:59" and 3600 gives "1:00:00". Longer text is cut to size,
// with the terminator kept.
extern "C" void timer_card_format_time(uint32_t seconds, char* out, size_t size) {
    mivo_assert(out != nullptr && size > 0);
    const unsigned long h = seconds / 3600;
    const unsigned long m = (seconds % 3600) / 60;
    const unsigned long c = seconds % 60;
    if(seconds >= 3600)
        std::snprintf(out, size, "%lu:%02lu:%02lu", h, m, c);
    else
        std::snprintf(out, size, "%02lu:%02lu", m, c);
}

// 45 gives "45m", 120 gives "2h" and 90 gives "1:30".
extern "C" void overview_label_format_minutes(uint32_t minutes, char* out, size_t size) {
    mivo_assert(out != nullptr && size > 0);
    const unsigned long m = minutes;
    if(m < 60)
        std::snprintf(out, size, "%lum", m);
    else if(m % 60 == 0)
        std::snprintf(out, size, "%luh", m / 60);
    else
        std::snprintf(out, size, "%lu:%02lu", m / 60, m % 60);
}

extern "C" ProgressViewGrow progress_view_grow(int32_t row_width, uint32_t done, uint32_t total) {
    mivo_check(total > 0);
    mivo_check(done <= total);
    // The product is formed in 64 bits, as width times done could overflow 32.
    const int64_t w = row_width;
    const int64_t end = w * done / total;
    // A bar grows by one share of the row: width 100 with 2 of 3 done gives 33 to 66. With 0 done
    // it gives -33 to 0, left of the row.
    const int64_t start = end - w / total;
    return ProgressViewGrow{static_cast<int32_t>(start), static_cast<int32_t>(end)};
}

extern "C" ProgressViewBars progress_view_bars(int32_t row_width, ProgressViewGrow grow,
                                               int32_t value) {
    ProgressViewBars bars{};
    bars.done_width = value - 1 < 0 ? 0 : value - 1;
    // The next bar marks the following work interval while one is left.
    bars.set_next = grow.end < row_width;
    if(bars.set_next) {
        // The next bar fills up to the end of the following share. For 33 to 66 in a row of 100,
        // value 66 gives widths 65 and 34, and value 33 gives 32 and 67; both add up to 99.
        const int32_t next = 2 * grow.end - grow.start - bars.done_width;
        bars.next_width = next < 0 ? 0 : next;
    }
    return bars;
}

extern "C" int32_t timer_bar_offset(int32_t width, float progress) {
    // Out-of-range or NaN progress would throw the strip far off the bar.
    if(!(progress >= 0.0f))
        progress = 0.0f;
    if(progress > 1.0f)
        progress = 1.0f;
    // What is left of the width: for 72, progress 0 gives 72, 0.25 gives 54 and 1 gives 0.
    return width - static_cast<int32_t>(std::lround(static_cast<double>(width) * progress));
}

// Each entry owns its idle frames followed by its transition frames, and both ends are inclusive.
// With 10 idle and 5 transition frames, index 2 idles on 30 to 39 and its transition is 40 to 44.
// Zero counts are refused because the last frame would fall before the first.
extern "C" AnimMenuFrameRange anim_menu_idle_range(uint32_t index, uint32_t idle_frames,
                                                   uint32_t transition_frames) {
    mivo_check(idle_frames > 0 && transition_frames > 0);
    const uint32_t first = index * (idle_frames + transition_frames);
    return AnimMenuFrameRange{first, first + idle_frames - 1};
}

extern "C" AnimMenuFrameRange anim_menu_transition_range(uint32_t index, uint32_t idle_frames,
                                                         uint32_t transition_frames) {
    mivo_check(idle_frames > 0 && transition_frames > 0);
    const uint32_t first = index * (idle_frames + transition_frames) + idle_frames;
    return AnimMenuFrameRange{first, first + transition_frames - 1};
}
