// The GUI service on its own thread over a real storage service (the
// widgets load their images through it), with doubles of the display
// services.
#include "vorn_gui_env.h"

#include "core/core.h"
#include "mivo_core_test.h"
#include "storage_test_env.h"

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
MivoThread* gui_thread;

} // namespace

namespace vorn_widgets_test {

Gui* gui_start() {
    static Gui* gui = [] {
        storage_test::prepare_board();
        storage_test::start_service();
        mivo_record_create("power", &power_record);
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

} // namespace vorn_widgets_test

namespace {

// The "Gui" thread must not render into objects destroyed at exit.
class StopGui : public testing::Environment {
  public:
    void TearDown() override {
        if(gui_thread == nullptr)
            return;
        mivo_event_loop_stop(vorn_widgets_test::gui_start()->event_loop);
        mivo_test::join(gui_thread);
    }
};
const auto* stop_gui = testing::AddGlobalTestEnvironment(new StopGui);

} // namespace
