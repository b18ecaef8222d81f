/**
 * @file soft_off.cpp
 * soft_off has no event loop: it answers the loader's signals itself and
 * sleeps on a thread flag until the exit signal.
 */
#include "soft_off/soft_off.h"

#include "back_display/back_display.h"
#include "core/check.h"
#include "core/record.h"
#include "core/thread.h"
#include "gui/gui.h"
#include "gui_modules/anim_image.h"

namespace {

constexpr uint32_t kSoftOffFlagExit = 1U << 0;

// Runs on the signalling thread (the loader's): it only wakes the
// application. Without it the desktop's stop would find no handler.
bool soft_off_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    mivo_check(context != nullptr);
    if(signal != MivoSignalExit)
        return false;
    mivo_thread_flags_set(mivo_thread_get_id(static_cast<MivoThread*>(context)), kSoftOffFlagExit);
    return true;
}

} // namespace

extern "C" int32_t soft_off_app(void* context) {
    (void)context;
    auto* gui = mivo::record_open(records::gui);
    auto* back_display = mivo::record_open(records::back_display);
    back_display_sleep_mode(back_display, true);

    MivoThread* thread = mivo_thread_get_current();
    mivo_thread_set_signal_callback(thread, soft_off_signal_callback, thread);

    gui_lock(gui);
    AnimImage* animation = anim_image_alloc(
        gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdFront));
    if(anim_image_set_source(animation, SOFT_OFF_ANIMATION_PATH)) {
        anim_image_set_loop(animation, false);
        anim_image_start(animation);
    }
    gui_unlock(gui);

    mivo_thread_flags_wait(kSoftOffFlagExit, MivoFlagWaitAny, MivoWaitForever);

    mivo_thread_set_signal_callback(thread, nullptr, nullptr);
    gui_lock(gui);
    anim_image_free(animation);
    gui_unlock(gui);
    back_display_sleep_mode(back_display, false);
    mivo_record_close(RECORD_BACK_DISPLAY);
    mivo_record_close(RECORD_GUI);
    return 0;
}
