// Applications on threads of their own as the loader runs them, over the
// shared GUI test service.
#include "apps_env.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "gui_i.h"
#include "gui_modules/label.h"
#include "mivo_core_test.h"
#include "wait_until.h"

namespace apps_test {

void with_gui(const std::function<void(Gui* gui)>& body) {
    // The helper's widget argument is dropped, as callers here need only the Gui.
    gui_test::with_gui([&body](Gui* gui, Widget*) { body(gui); });
}

AppThread::AppThread(const char* name, MivoThreadCallback entry, void* argument,
                     const char* appid) {
    gui_start();
    thread_ = mivo_thread_alloc_ex(name, 16384, entry, argument);
    // The loader names the thread's application, which its "/data" follows.
    if(appid != nullptr)
        mivo_thread_set_appid(thread_, appid);
    mivo_thread_start(thread_);
}

// Ends a thread the test did not wait for. One that outlasts the wait keeps its object, as it is
// freed only after the join.
AppThread::~AppThread() {
    if(!joined_) {
        signal_exit();
        wait_finished();
    }
    if(joined_)
        mivo_thread_free(thread_);
}

bool AppThread::signal_exit() {
    // The application may not have installed its handler yet.
    for(int i = 0; i < 5000; i++) {
        // A refused signal is tried again up to 5000 times with a 1 ms pause, so for about five
        // seconds at least.
        if(mivo_thread_signal(thread_, MivoSignalExit, nullptr))
            return true;
        if(mivo_thread_get_state(thread_) == MivoThreadStateStopped)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool AppThread::wait_finished() {
    if(!mivo_test::wait_until(
           [this] { return mivo_thread_get_state(thread_) == MivoThreadStateStopped; }))
        return false;
    mivo_thread_join(thread_);
    // Set only after the join; the destructor reads it to decide whether to stop the thread and
    // whether to free it.
    joined_ = true;
    return true;
}

bool wait_for_gui(const std::function<bool(Gui* gui)>& pred) {
    return mivo_test::wait_until([&pred] {
        bool ok = false;
        // Each try takes the GUI lock anew, so the GUI thread can change the state in between.
        with_gui([&](Gui* gui) { ok = pred(gui); });
        return ok;
    });
}

std::vector<std::string> main_label_texts(Gui* gui, GuiDisplayId display) {
    std::vector<std::string> texts;
    lv_obj_t* root = &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display)->obj;
    for(uint32_t i = 0; i < lv_obj_get_child_count(root); i++) {
        lv_obj_t* child = lv_obj_get_child(root, static_cast<int32_t>(i));
        // Other widget types are skipped; the check also guards the cast below, which needs the
        // child to be a Label's own object.
        if(lv_obj_check_type(child, &label_lvgl_class)) {
            auto* label = reinterpret_cast<Label*>(child);
            texts.emplace_back(lv_label_get_text(label->label));
        }
    }
    return texts;
}

} // namespace apps_test
