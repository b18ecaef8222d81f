// The GUI service running on its own thread, with doubles of the display
// services, for tests of applications as the loader runs them.
#include "apps_env.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "gui_i.h"
#include "gui_modules/label.h"
#include "mivo_core_test.h"
#include "storage_test_env.h"

namespace {

// Balance of sleep requests: up on true, down on false. Atomic, so a test can read it through
// back_sleep_holders while another thread changes it.
std::atomic<int> sleep_holders{0};

} // namespace

// Doubles of the display services the GUI hands its frames to.
extern "C" {
typedef struct FrontDisplaySrv FrontDisplaySrv;
typedef struct BackDisplaySrv BackDisplaySrv;
void front_display_draw(FrontDisplaySrv*, const uint8_t*) {}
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

// Records need an address to publish. The display doubles above ignore the pointer they are given,
// so a plain int will do for them.
int front_record;
int back_record;
int power_record;
// Null until gui_start has run, which is how StopGui tells that there is a thread to stop.
MivoThread* gui_thread;
MivoPubSub* input_events;

} // namespace

namespace apps_test {

// The static's initialiser runs once, even if several threads call first, and later calls return
// the same Gui. The display, input and storage services are set up before the GUI thread starts,
// so gui_srv finds them there.
Gui* gui_start() {
    static Gui* gui = [] {
        mivo_test::core_start();
        mivo_record_create("power", &power_record);
        // Images and marker files live on the volumes of a real storage service.
        storage_test::prepare_board();
        storage_test::start_service();
        mivo_record_create("front_display", &front_record);
        mivo_record_create("back_display", &back_record);
        input_events = mivo_pubsub_alloc();
        mivo_record_create(RECORD_INPUT_EVENTS, input_events);
        gui_thread = mivo_thread_alloc_ex("Gui", 8192, gui_srv, nullptr);
        mivo_thread_start(gui_thread);
        return static_cast<Gui*>(mivo_record_open(RECORD_GUI));
    }();
    return gui;
}

// Runs the body on a separate thread with the GUI lock held. The body is captured by reference and
// wait_for reads its result straight afterwards, so both rely on run_in_thread returning after the
// body has finished.
void with_gui(const std::function<void(Gui* gui)>& body) {
    Gui* gui = gui_start();
    mivo_test::run_in_thread([gui, &body] {
        gui_lock(gui);
        body(gui);
        gui_unlock(gui);
        return 0;
    });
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

// An application nobody waited for is asked to exit here. Its thread is freed only after a join:
// one that outlasts the wait is left allocated, since freeing it would pull the stack from under
// running code.
AppThread::~AppThread() {
    if(!joined_) {
        signal_exit();
        wait_finished();
    }
    if(joined_)
        mivo_thread_free(thread_);
}

// Tries up to 5000 times, 1 ms apart. False means the thread stopped before taking the signal, or
// the tries ran out.
bool AppThread::signal_exit() {
    // The application may not have installed its handler yet.
    for(int i = 0; i < 5000; i++) {
        if(mivo_thread_signal(thread_, MivoSignalExit, nullptr))
            return true;
        if(mivo_thread_get_state(thread_) == MivoThreadStateStopped)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool AppThread::wait_finished() {
    for(int i = 0; i < 10000 && mivo_thread_get_state(thread_) != MivoThreadStateStopped; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop ends on a stop or on the last try, so the state is read again. On false nothing was
    // joined and the call can be repeated.
    if(mivo_thread_get_state(thread_) != MivoThreadStateStopped)
        return false;
    mivo_thread_join(thread_);
    joined_ = true;
    return true;
}

void send_input(InputKey key, InputType type) {
    gui_start();
    InputEvent event = {};
    event.key = key;
    event.type = type;
    mivo_pubsub_publish(input_events, &event);
}

// The lock is taken anew for each try and dropped before the sleep, so the GUI can make progress
// between tries.
bool wait_for(const std::function<bool(Gui* gui)>& pred) {
    bool ok = false;
    for(int i = 0; i < 5000; i++) {
        with_gui([&](Gui* gui) { ok = pred(gui); });
        if(ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Looks at the root's direct children, so a label inside a container is not listed. Call it with
// the GUI locked, as from a with_gui body; the returned strings are copies.
std::vector<std::string> main_label_texts(Gui* gui, GuiDisplayId display) {
    std::vector<std::string> texts;
    lv_obj_t* root = &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display)->obj;
    for(uint32_t i = 0; i < lv_obj_get_child_count(root); i++) {
        lv_obj_t* child = lv_obj_get_child(root, static_cast<int32_t>(i));
        if(lv_obj_check_type(child, &label_lvgl_class)) {
            auto* label = reinterpret_cast<Label*>(child);
            texts.emplace_back(lv_label_get_text(label->label));
        }
    }
    return texts;
}

int back_sleep_holders() {
    return sleep_holders;
}

} // namespace apps_test

namespace {

// The "Gui" thread must not render into objects destroyed at exit.
class StopGui : public testing::Environment {
  public:
    void TearDown() override {
        // Checked first because gui_start below would otherwise start a GUI just to stop it.
        if(gui_thread == nullptr)
            return;
        mivo_event_loop_stop(apps_test::gui_start()->event_loop);
        mivo_test::join(gui_thread);
    }
};
// Registered during static initialisation, before the tests run; googletest owns and deletes the
// object.
const auto* stop_gui = testing::AddGlobalTestEnvironment(new StopGui);

} // namespace
