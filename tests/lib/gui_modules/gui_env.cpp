// The GUI service running on its own thread over a real storage service (the
// widgets load their images through it), with doubles of the display
// services it hands its frames to.
#include "gui_env.h"

#include "core/core.h"
#include "gui_thread.h"
#include "mivo_core_test.h"
#include "storage_test_env.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "FreeRTOS.h"
#include "task.h"

namespace {

std::atomic<int> sleep_holders{0};
std::mutex front_mutex;
std::vector<uint8_t> front_last;

} // namespace

extern "C" {
typedef struct FrontDisplaySrv FrontDisplaySrv;
typedef struct BackDisplaySrv BackDisplaySrv;
void front_display_draw(FrontDisplaySrv*, const uint8_t* frame) {
    std::lock_guard<std::mutex> guard(front_mutex);
    front_last.assign(frame, frame + gui_test::kFrontFrameBytes);
}
void back_display_draw(BackDisplaySrv*, const uint8_t*) {}
uint32_t back_display_get_width(BackDisplaySrv*) {
    return 160;
}
uint32_t back_display_get_height(BackDisplaySrv*) {
    return 80;
}
void back_display_sleep_mode(BackDisplaySrv*, bool sleep) {
    sleep_holders += sleep ? 1 : -1;
}
}

namespace {

int front_record;
int back_record;
int power_record;
MivoPubSub* input_events;

} // namespace

namespace gui_test {

Gui* gui_start() {
    static Gui* gui = [] {
        mivo_test::core_start();
        mivo_record_create("power", &power_record);
        storage_test::prepare_board();
        storage_test::start_service();
        mivo_record_create("front_display", &front_record);
        mivo_record_create("back_display", &back_record);
        input_events = mivo_pubsub_alloc();
        mivo_record_create(RECORD_INPUT_EVENTS, input_events);
        return mivo_test::gui_thread_start();
    }();
    return gui;
}

void with_gui(const std::function<void(Gui* gui, Widget* root)>& body) {
    Gui* gui = gui_start();
    mivo_test::run_in_thread([gui, &body] {
        gui_lock(gui);
        body(gui, gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), GuiDisplayIdBack));
        gui_unlock(gui);
        return 0;
    });
}

void send_input(InputKey key, InputType type) {
    gui_start();
    InputEvent event = {};
    event.key = key;
    event.type = type;
    mivo_pubsub_publish(input_events, &event);
}

int back_sleep_holders() {
    return sleep_holders;
}

std::vector<uint8_t> front_frame() {
    std::lock_guard<std::mutex> guard(front_mutex);
    return front_last;
}

GuiThreadHold::GuiThreadHold() {
    Gui* gui = gui_start();
    // With the lock held here the thread is not inside it: it waits in its
    // loop or for the lock, or is suspended at its next kernel call.
    mivo_test::run_in_thread([gui] {
        gui_lock(gui);
        vTaskSuspend(static_cast<TaskHandle_t>(mivo_thread_get_id(mivo_test::gui_thread())));
        gui_unlock(gui);
        return 0;
    });
}

GuiThreadHold::~GuiThreadHold() {
    vTaskResume(static_cast<TaskHandle_t>(mivo_thread_get_id(mivo_test::gui_thread())));
}

} // namespace gui_test
