// The GUI service on its own thread with doubles of both display services,
// for tests that run applications as the loader would: on a thread of
// their own, fed with input through the input hub.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/core.h"
#include "gui/gui.h"
#include "gui_env.h"
#include "gui_modules/widget.h"

namespace apps_test {

using gui_test::back_sleep_holders;
using gui_test::gui_start;
using gui_test::send_input;

/** Runs body with the GUI lock held (on a core thread). */
void with_gui(const std::function<void(Gui* gui)>& body);

/** An application entry on a thread of its own, as the loader starts it. */
class AppThread {
  public:
    AppThread(const char* name, MivoThreadCallback entry, void* argument = nullptr,
              const char* appid = nullptr);
    ~AppThread();
    AppThread(const AppThread&) = delete;
    AppThread& operator=(const AppThread&) = delete;

    /** The loader's stop: the exit signal; false when it was refused. */
    bool signal_exit();
    /** Waits until the entry returned; false when it has not within the limit. */
    bool wait_finished();
    MivoThread* thread() const {
        return thread_;
    }

  private:
    MivoThread* thread_;
    bool joined_ = false;
};

/** mivo_test::wait_until for a condition on the GUI's state: pred runs
 *  with the GUI lock held. */
bool wait_for_gui(const std::function<bool(Gui* gui)>& pred);

/** Texts of the labels directly under the Main layer's root of a display. */
std::vector<std::string> main_label_texts(Gui* gui, GuiDisplayId display);

} // namespace apps_test
