// A running GUI service with recorded frames and test widgets.
#pragma once

#include "mivo_core_test.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/gui.h"
#include "gui_i.h"

namespace gui_test {

/** Starts the core, the records the GUI opens and the "Gui" thread (once
 *  per process); returns the record "gui". */
Gui* start();

/** The hub the GUI subscribes to. */
MivoPubSub* input_hub();

struct Frame {
    std::vector<uint8_t> bytes;
    const uint8_t* source; // the buffer the GUI handed over
    bool under_lock;       // the GUI lock was held during the hand-over
};

/** Waits (at most a few seconds, then fails) for a frame of the display
 *  that satisfies the predicate, and returns it. */
Frame wait_frame(GuiDisplayId display, const std::function<bool(const Frame&)>& pred);

/** Receivers log their names here in the order they are offered an event. */
std::vector<std::string>& deliveries();

/** A widget (of the test widget class) that logs `name` and consumes or not. */
lv_obj_t* widget_create(lv_obj_t* parent, const std::string& name, bool consume,
                        std::function<void()> on_input = {});

} // namespace gui_test
