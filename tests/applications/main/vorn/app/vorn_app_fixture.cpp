// The services under the focus-timer application: the real GUI and
// storage on the controllable clock, recording doubles of the lights, the
// Matter switch and the sounds.
#include "vorn_app_fixture.h"

#include "core/pubsub.h"
#include "desktop/desktop.h"
#include "gui_thread.h"
#include "core/record.h"
#include "core/thread.h"
#include "host_kernel.h"
#include "mivo_core_test.h"
#include "storage_test_env.h"

#include <mutex>

namespace {

std::mutex outputs_mutex;
std::vector<std::string> outputs; // "L:off", "L:work", "L:rest", "M:on", "M:off", "S:<file>"

void record_output(const std::string& text) {
    std::lock_guard<std::mutex> lock(outputs_mutex);
    outputs.push_back(text);
}

int status_lights_record;
int audio_record;
int matter_record;
int desktop_record;
int front_record;
int back_record;
int power_record;

} // namespace

// Doubles of the services the application drives.
extern "C" {
void status_lights_run_preset(StatusLights*, StatusLightsPreset preset, Color color) {
    if(preset == StatusLightsPresetOff)
        record_output("L:off");
    else if(color.r == 150 && color.g == 0)
        record_output("L:work");
    else if(color.g == 150)
        record_output("L:rest");
    else
        record_output("L:?");
}
void matter_set_switch_state(MatterSrv*, bool state) {
    record_output(state ? "M:on" : "M:off");
}
bool audio_play_file(Audio*, const char* file_name) {
    const std::string path(file_name);
    record_output("S:" + path.substr(path.find_last_of('/') + 1));
    return true;
}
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

namespace vorn_app_test {

MivoPubSub* input_hub;

std::vector<std::string> take_outputs() {
    std::lock_guard<std::mutex> lock(outputs_mutex);
    std::vector<std::string> out;
    out.swap(outputs);
    return out;
}

void start_board() {
    static std::once_flag once;
    std::call_once(once, [] {
        mivo_test::core_start_manual_clock(1000);
        mivo_test::ClockPump pump; // the services' start-up waits on the clock
        storage_test::prepare_board();
        storage_test::start_service();
        mivo_record_create(RECORD_STATUS_LIGHTS, &status_lights_record);
        mivo_record_create(RECORD_AUDIO, &audio_record);
        mivo_record_create(RECORD_MATTER, &matter_record);
        mivo_record_create(RECORD_DESKTOP, &desktop_record);
        mivo_record_create("power", &power_record);
        mivo_record_create("front_display", &front_record);
        mivo_record_create("back_display", &back_record);
        input_hub = mivo_pubsub_alloc();
        mivo_record_create(RECORD_INPUT_EVENTS, input_hub);
        // Waits until the GUI is up; held for the process.
        mivo_test::gui_thread_start();
    });
}

} // namespace vorn_app_test
