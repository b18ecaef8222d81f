// The about application.
#include "about/about.h"

#include "core/check.h"
#include "core/event_loop.h"
#include "core/log.h"
#include "core/memmgr.h"
#include "core/record.h"
#include "gui/gui.h"
#include "gui_modules/label.h"

// Shows the text of the running firmware's version record in a label on each display until a short
// Back. about_app builds the windows first, registers the input callback last, then blocks in the
// event loop. The input callback does not stop the loop itself: it sets a custom event bit, and
// the loop's callback turns that bit into the stop. Teardown then runs in about_app, after the
// loop has returned.
#define TAG "About"

namespace {

enum : uint32_t {
    AboutAppCustomEventExit = 1,
};

struct AboutApp {
    MivoEventLoop* event_loop;
    Gui* gui;
    Widget* windows[GuiDisplayIdMax];
    Label* labels[GuiDisplayIdMax];
};

bool about_input_callback(const InputEvent* event, void* context) {
    auto* app = static_cast<AboutApp*>(context);
    if(event->type != InputTypeShort || event->key != InputKeyBack)
        return false;
    mivo_event_loop_set_custom_event(app->event_loop, AboutAppCustomEventExit);
    return true;
}

// events is a bit mask, so the exit bit is tested with & and would still be seen next to other
// bits.
void about_custom_event_callback(uint32_t events, void* context) {
    auto* app = static_cast<AboutApp*>(context);
    if(events & AboutAppCustomEventExit)
        mivo_event_loop_stop(app->event_loop);
}

} // namespace

extern "C" {

void about_format(const Version* version, MivoString* text) {
    mivo_check(version != nullptr && text != nullptr);
    mivo_string_printf(
        text, "Firmware version:\n %s\nGit branch:\n %s\nGit commit:\n %s\nBuild date:\n %s",
        version_get_version(version), version_get_gitbranch(version), version_get_githash(version),
        version_get_builddate(version));
}

int32_t about_app(void* context) {
    (void)context;
    auto* app = static_cast<AboutApp*>(memmgr_calloc(1, sizeof(AboutApp)));
    app->event_loop = mivo_event_loop_alloc();
    mivo_event_loop_set_custom_event_callback(app->event_loop, about_custom_event_callback, app);
    app->gui = mivo::record_open(records::gui);
    MivoString* text = mivo_string_alloc();
    about_format(version_get(), text);

    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    for(size_t d = 0; d < GuiDisplayIdMax; d++) {
        // The lock is taken and released once per display, not held across the whole loop.
        gui_lock(app->gui);
        Widget* root = gui_layer_get_root_widget(layer, static_cast<GuiDisplayId>(d));
        app->windows[d] = widget_alloc(&root->obj);
        widget_set_size(app->windows[d], LV_PCT(100), LV_PCT(100));
        widget_set_scrollbar_mode(app->windows[d], WidgetScrollBarModeAuto);
        app->labels[d] = label_alloc(app->windows[d]);
        label_set_line_spacing(app->labels[d], 2);
        label_set_text(app->labels[d], mivo_string_get_cstr(text));
        gui_unlock(app->gui);
    }
    mivo_string_free(text);
    gui_lock(app->gui);
    // Registered once the loop and its callback exist, because a Back key uses app->event_loop at
    // once.
    gui_layer_add_input_callback(layer, about_input_callback, app);
    gui_unlock(app->gui);

    // Keys sent from now on are taken; system tests wait for this line.
    MIVO_LOG_I(TAG, "Ready");
    mivo_event_loop_run(app->event_loop);

    gui_lock(app->gui);
    // Goes before the frees below: the callback's context is app, so a later key would reach freed
    // memory.
    gui_layer_remove_input_callback(layer, about_input_callback);
    for(Widget* window : app->windows)
        widget_free(window);
    gui_unlock(app->gui);
    mivo_record_close(RECORD_GUI);
    mivo_event_loop_free(app->event_loop);
    memmgr_free(app);
    return 0;
}

} // extern "C"
