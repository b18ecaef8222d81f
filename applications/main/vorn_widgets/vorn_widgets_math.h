/**
 * @file vorn_widgets_math.h
 * The texts and pixel arithmetic of the focus-timer widgets, apart from
 * their objects so that the numbers can be checked on their own.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "gui/gui.h"

#ifdef __cplusplus
extern "C" {
#endif

/** What the timer label shows for a remaining time. */
typedef struct {
    char main[16];   /**< "MM:SS" below an hour, else "H:MM" */
    char seconds[4]; /**< "SS" from an hour on */
    bool show_seconds;
    GuiFont font; /**< of the main text */
} TimerLabelText;

/** Remaining seconds as the timer label shows them. */
void timer_label_format(uint32_t seconds, TimerLabelText* out);

/** Remaining seconds as the timer card shows them: "H:MM:SS" or "MM:SS". */
void timer_card_format_time(uint32_t seconds, char* out, size_t size);

/** Minutes as the overview shows them: "25m", "2h" or "1:30". */
void overview_label_format_minutes(uint32_t minutes, char* out, size_t size);

/** Start and end width of the progress row's grow animation. */
typedef struct {
    int32_t start;
    int32_t end;
} ProgressViewGrow;

/** The grow range for done of total over a row W pixels wide; total 0 halts. */
ProgressViewGrow progress_view_grow(int32_t row_width, uint32_t done, uint32_t total);

/** Bar widths at one step of the grow animation. */
typedef struct {
    int32_t done_width;
    int32_t next_width; /**< only when set_next */
    bool set_next;
} ProgressViewBars;

/** The done and next bar widths when the grow animation is at value. */
ProgressViewBars progress_view_bars(int32_t row_width, ProgressViewGrow grow, int32_t value);

/** How far the bar animation sits left of a bar of width pixels at progress p (0 to 1). */
int32_t timer_bar_offset(int32_t width, float progress);

/** Inclusive frame range of one animation segment. */
typedef struct {
    uint32_t begin;
    uint32_t end;
} AnimMenuFrameRange;

/** Frames of item index's idle loop; zero counts halt. */
AnimMenuFrameRange anim_menu_idle_range(uint32_t index, uint32_t idle_frames,
                                        uint32_t transition_frames);

/** Frames of item index's transition to the other item; zero counts halt. */
AnimMenuFrameRange anim_menu_transition_range(uint32_t index, uint32_t idle_frames,
                                              uint32_t transition_frames);

#ifdef __cplusplus
}
#endif
