// The GUI service for widget tests: started once per process, stopped at
// exit.
#pragma once

#include "gui/gui.h"
#include "gui_i.h"

#include <functional>

namespace gui_modules_test {

/** Starts the core, the records the GUI opens and the "Gui" thread. */
Gui* gui_start();

/** Runs body on a core thread with the GUI lock held; root is the Main
 *  layer's root on the back display. */
void with_gui(const std::function<void(Gui* gui, Widget* root)>& body);

} // namespace gui_modules_test
