// The GUI service for the focus-timer widget tests: started once per
// process over a real storage service, stopped at exit.
#pragma once

#include "gui/gui.h"
#include "gui_i.h"

#include <functional>

namespace vorn_widgets_test {

/** Starts the core, storage, the records the GUI opens and the "Gui" thread. */
Gui* gui_start();

/** Runs body on a core thread with the GUI lock held; root is the Main
 *  layer's root on the back display. */
void with_gui(const std::function<void(Gui* gui, Widget* root)>& body);

} // namespace vorn_widgets_test
