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

/** Keeps the "Gui" thread suspended while it lives, outside the GUI lock
 *  (other threads still take the lock and change widgets; nothing is
 *  drawn). On the controllable clock its loop's 8 ms tick then wakes
 *  nobody, so host_kernel_clock_skip passes days in a few steps. Let go,
 *  the loop runs one tick a pass until it has caught up with the time
 *  since (counted in 32-bit milliseconds, as the loop counts it). */
class GuiThreadHold {
  public:
    GuiThreadHold();
    ~GuiThreadHold();
    GuiThreadHold(const GuiThreadHold&) = delete;
    GuiThreadHold& operator=(const GuiThreadHold&) = delete;
};

} // namespace gui_test
