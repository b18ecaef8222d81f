// The desktop over a real loader and input service, a stand-in GUI (its lock
// and the front System root on a bare LVGL display) and small applications
// that write what happens to them into a journal.
#pragma once

#include "desktop_i.h"
#include "mivo_core_test.h"
#include "service_thread.h"

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace desktop_test {

/** What the test applications saw, in order: "start <appid>[ <args>]",
 *  "signal <appid> <n>", "end <appid>". */
class Journal {
  public:
    void add(const std::string& line);
    std::vector<std::string> lines() const;
    size_t count(const std::string& line) const;
    /** Waits until `line` has appeared `times` times and every task is
     *  blocked again; when it has not come within 20 ms and every task is
     *  blocked, the clock advances one tick (500 rounds at most). */
    bool wait_for(const std::string& line, size_t times = 1) const;
    void clear();
};
Journal& journal();

/** The running application with this id leaves its loop by itself. */
void app_quit(const std::string& appid);
/** The application with this id refuses the next `count` exit signals. */
void app_refuse_exit(const std::string& appid, int count);
/** Applications forget refusals; a release of "held" not yet taken is
 *  dropped. */
void apps_reset();
/** "held" stops before its signal handler until this; "deaf" waits for it
 *  too, then ends without ever installing one. */
void held_start_release();

/** Starts the core (controllable clock), LoaderSrv, InputSrv and the GUI
 *  stand-in once per process. */
void start_services();
Loader* loader();
Input* input();

/** Moves the switch and waits until the input service has taken it. */
void move_switch(InputSwitchPosition position);

/** Takes the record "input_events" away (nobody may hold it), so that a
 *  desktop starting now blocks when it opens it. */
void hide_input_events();
/** Waits (generously) until somebody waits to open "input_events" and is
 *  blocked there; false when nobody came. */
bool wait_for_input_events_opener();
/** Brings the record back, the service's hub as before. */
void show_input_events();

/** The front display's overlay objects as they stand now. */
struct OverlayState {
    bool fade_visible;
    bool fade_animating;
    int32_t fade_duration;
    bool fade_eased;
    bool mask_visible;
    bool mask_animating;
    bool mask_multiplied; /**< blended with Multiply */
    int32_t mask_first;
    int32_t mask_last;
    int32_t mask_frame;        /**< the frame shown (the test's frame i is filled with i) */
    bool on_front_system_root; /**< both objects are children of it */
};
OverlayState overlay_state(Desktop* desktop);
/** Runs LVGL far enough for every animation to end. */
void finish_animations();

/** "DesktopSrv" on a thread of its own, freed again by stop(). */
class DesktopService {
  public:
    void start();
    void stop();
    Desktop* desktop() const {
        return desktop_;
    }

  private:
    struct State {
        std::promise<void> loop_returned;
        std::promise<void> may_free;
    };
    std::unique_ptr<State> state_;
    mivo_test::ServiceThread<Desktop> service_;
    Desktop* desktop_ = nullptr;
};

/** Until the fade shows, moving the clock a tick at a time (a few at most,
 *  far from the fade's 100 ms) while nothing else can go on. */
bool wait_for_fade(Desktop* desktop);

/** Advances the clock by `ticks` (1 ms each). */
void advance(uint32_t ticks);

} // namespace desktop_test
