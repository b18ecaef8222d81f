// The GUI service for widget and application tests: started once per
// process on its own thread, over a real storage service and doubles of
// both display services, and stopped at exit.
#pragma once

#include "gui/gui.h"
#include "gui_i.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace gui_test {

/** Starts the core, storage, the records the GUI opens and the "Gui" thread. */
Gui* gui_start();

/** Runs body on a core thread with the GUI lock held; root is the Main
 *  layer's root on the back display. */
void with_gui(const std::function<void(Gui* gui, Widget* root)>& body);

/** Publishes one input event on the input hub, as the input service does. */
void send_input(InputKey key, InputType type);

/** The front display's 72x16 RGB888 frame last handed to its service
 *  (empty before the first). */
constexpr size_t kFrontFrameBytes = 72 * 16 * 3;
std::vector<uint8_t> front_frame();

/** Holders of the back display's sleep that the double counts. */
int back_sleep_holders();

} // namespace gui_test
