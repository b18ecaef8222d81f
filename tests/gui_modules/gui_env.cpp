// The GUI service running on its own thread, with doubles of the display
// services, for tests of widgets as the GUI hosts them.
#include "gui_env.h"

#include "core/core.h"
#include "mivo_core_test.h"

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
}

namespace {

int front_record;
int back_record;
int power_record;
int storage_record;
MivoThread* gui_thread;

} // namespace

namespace gui_modules_test {

Gui* gui_start() {
    static Gui* gui = [] {
        mivo_test::core_start();
        mivo_record_create("power", &power_record);
        mivo_record_create("storage", &storage_record);
        mivo_record_create("front_display", &front_record);
        mivo_record_create("back_display", &back_record);
        mivo_record_create(RECORD_INPUT_EVENTS, mivo_pubsub_alloc());
        gui_thread = mivo_thread_alloc_ex("Gui", 8192, gui_srv, nullptr);
        mivo_thread_start(gui_thread);
        return static_cast<Gui*>(mivo_record_open(RECORD_GUI));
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

} // namespace gui_modules_test

namespace {

// The "Gui" thread must not render into objects destroyed at exit: its
// loop is stopped and the thread joined.
class StopGui : public testing::Environment {
  public:
    void TearDown() override {
        if(gui_thread == nullptr)
            return;
        mivo_event_loop_stop(gui_modules_test::gui_start()->event_loop);
        mivo_test::join(gui_thread);
    }
};
const auto* stop_gui = testing::AddGlobalTestEnvironment(new StopGui);

} // namespace
