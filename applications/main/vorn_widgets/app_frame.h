/**
 * @file app_frame.h
 * The screen frame the focus timer and the custom mode share: a front
 * window under a transition overlay, and on the back a column of the
 * navigation bar, a window and the timer card.
 */
#pragma once

#include "gui/gui.h"
#include "gui_modules/flex_layout.h"
#include "gui_modules/label.h"
#include "gui_modules/nav_bar.h"
#include "transition_overlay.h"
#include "timer_card.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    Gui* gui;
    Widget* front_window;
    FlexLayout* back_container;
    Widget* back_window;
    TransitionOverlay* transition_overlay;
    TimerCard* timer_card;
    NavBar* nav_bar;
} AppFrame;

/** Builds the frame on layer Main of both displays; call under the GUI lock. */
void app_frame_build(AppFrame* frame, Gui* gui, const char* header_image);

/** Frees every frame widget and what scenes left in them; call under the GUI lock. */
void app_frame_destroy(AppFrame* frame);

/** Takes the GUI lock: freezes the front picture under the preset's overlay. */
void app_frame_prepare_transition(AppFrame* frame, const TransitionOverlayPreset* preset);

/** Takes the GUI lock: reveals the new front content; nothing without a prepare. */
void app_frame_start_transition(AppFrame* frame);

/** Takes the GUI lock: adds a location to the navigation bar's trail. */
void app_frame_push_location(AppFrame* frame, const char* name);

/** Takes the GUI lock: removes the trail's last location. */
void app_frame_pop_location(AppFrame* frame);

/** "Not Implemented", centred on both windows: a scene still to be designed. */
typedef struct {
    Label* front_label;
    Label* back_label;
} AppFramePlaceholder;

/** Takes the GUI lock: shows the placeholder in the frame's windows. */
AppFramePlaceholder app_frame_placeholder_show(AppFrame* frame);
/** Takes the GUI lock: removes what app_frame_placeholder_show made. */
void app_frame_placeholder_hide(AppFrame* frame, AppFramePlaceholder* placeholder);

#ifdef __cplusplus
}
#endif
