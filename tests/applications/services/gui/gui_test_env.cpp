#include "gui_test_env.h"
#include "wait_until.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "core/core.h"
#include "gui_thread.h"

// Doubles of the display services and of the widget module.
extern "C" {
typedef struct FrontDisplaySrv FrontDisplaySrv;
typedef struct BackDisplaySrv BackDisplaySrv;
void front_display_draw(FrontDisplaySrv* display, const uint8_t* frame);
void back_display_draw(BackDisplaySrv* display, const uint8_t* frame);
uint32_t back_display_get_width(BackDisplaySrv* display);
uint32_t back_display_get_height(BackDisplaySrv* display);
extern const lv_obj_class_t widget_lvgl_class;
bool widget_input(Widget* widget, const InputEvent* event);
}

namespace {

// Just the addresses of these count: they are published as records, and the draw functions compare
// the two display ones to tell whether the GUI passed the right service.
int front_record;
int back_record;
int power_record;
int storage_record;

// The mutex guards the frame lists, one per display. Frames are appended and not removed, so an
// index into a list stays valid.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<gui_test::Frame> frames[GuiDisplayIdMax];
};

// Never destroyed: frames may be handed over until the "Gui" thread is joined.
Recorder& recorder() {
    static Recorder* r = new Recorder;
    return *r;
}

void record(GuiDisplayId id, const uint8_t* frame, size_t size) {
    // A try without waiting: if the lock cannot be had, it is held. If it was free, the probe now
    // owns it and must give it back.
    bool under_lock = lv_lock_timeout(0) != LV_RESULT_OK;
    if(!under_lock)
        lv_unlock();
    Recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The bytes are copied because the GUI draws later frames into the same buffer; the pointer is
    // kept for comparing identity.
    r.frames[id].push_back(
        gui_test::Frame{std::vector<uint8_t>(frame, frame + size), frame, under_lock});
    r.cv.notify_all();
}

struct TestWidget {
    std::string name;
    bool consume;
    std::function<void()> on_input;
};

std::map<lv_obj_t*, TestWidget>& widgets() {
    static auto* w = new std::map<lv_obj_t*, TestWidget>;
    return *w;
}

MivoPubSub* hub;

// Drops the entry with its object, since LVGL may reuse the address for another one.
void widget_delete_cb(lv_event_t* e) {
    widgets().erase(static_cast<lv_obj_t*>(lv_event_get_target(e)));
}

} // namespace

extern "C" {

// A frame for the wrong service is recorded as empty, which no frame
// predicate accepts.
void front_display_draw(FrontDisplaySrv* display, const uint8_t* frame) {
    record(GuiDisplayIdFront, frame,
           static_cast<void*>(display) == &front_record ? 72 * 16 * 3 : 0);
}

void back_display_draw(BackDisplaySrv* display, const uint8_t* frame) {
    record(GuiDisplayIdBack, frame, static_cast<void*>(display) == &back_record ? 160 * 80 : 0);
}

uint32_t back_display_get_width(BackDisplaySrv*) {
    return 160;
}

uint32_t back_display_get_height(BackDisplaySrv*) {
    return 80;
}

const lv_obj_class_t widget_lvgl_class = {
    .base_class = &lv_obj_class,
    .name = "widget",
    .width_def = LV_PCT(100),
    .height_def = LV_PCT(100),
    .instance_size = sizeof(lv_obj_t) + sizeof(void*),
};

// The answer and the callback are copied out of the map entry first: a callback that deletes the
// widget erases the entry through widget_delete_cb, and with it the function being run.
bool widget_input(Widget* widget, const InputEvent* event) {
    auto it = widgets().find(reinterpret_cast<lv_obj_t*>(widget));
    if(it == widgets().end()) {
        ADD_FAILURE() << "input offered to an unknown widget";
        return false;
    }
    gui_test::deliveries().push_back(it->second.name);
    bool consume = it->second.consume;
    if(it->second.on_input) {
        auto action = it->second.on_input; // may delete this very widget
        action();
    }
    return consume;
}

} // extern "C"

namespace gui_test {

// The static initialiser runs once, so later calls return the same GUI. The records come before
// the thread because the GUI opens them.
Gui* start() {
    static Gui* gui = [] {
        mivo_test::core_start();
        hub = mivo_pubsub_alloc();
        mivo_record_create("power", &power_record);
        mivo_record_create("storage", &storage_record);
        mivo_record_create("front_display", &front_record);
        mivo_record_create("back_display", &back_record);
        mivo_record_create(RECORD_INPUT_EVENTS, hub);
        return mivo_test::gui_thread_start();
    }();
    return gui;
}

MivoPubSub* input_hub() {
    return hub;
}

// Starts at the oldest recorded frame, so one drawn before the call counts too. The index outlives
// each wake-up: if frames 0 and 1 did not match, the next check goes on at 2. The predicate runs
// with the recorder's mutex held, so it should be short.
Frame wait_frame(GuiDisplayId display, const std::function<bool(const Frame&)>& pred) {
    Recorder& r = recorder();
    std::unique_lock<std::mutex> lock(r.mutex);
    size_t seen = 0;
    Frame found;
    bool ok = r.cv.wait_for(lock, mivo_test::case_limit, [&] {
        for(; seen < r.frames[display].size(); seen++) {
            // Skipping empty frames also lets predicates index bytes without checking the size.
            if(r.frames[display][seen].bytes.empty()) {
                ADD_FAILURE() << "a frame went to the other display service";
                continue;
            }
            if(pred(r.frames[display][seen])) {
                found = r.frames[display][seen];
                return true;
            }
        }
        return false;
    });
    EXPECT_TRUE(ok) << "no matching frame was handed over";
    return found;
}

// Names pile up over the whole process until a caller clears the list.
std::vector<std::string>& deliveries() {
    static auto* d = new std::vector<std::string>;
    return *d;
}

// Call with the GUI lock held. The object is first allocated by its class and then initialised,
// the two steps LVGL asks of a custom class.
lv_obj_t* widget_create(lv_obj_t* parent, const std::string& name, bool consume,
                        std::function<void()> on_input) {
    lv_obj_t* obj = lv_obj_class_create_obj(&widget_lvgl_class, parent);
    lv_obj_class_init_obj(obj);
    widgets()[obj] = TestWidget{name, consume, std::move(on_input)};
    lv_obj_add_event_cb(obj, widget_delete_cb, LV_EVENT_DELETE, nullptr);
    return obj;
}

} // namespace gui_test
