// power_on over the real GUI and storage services and doubles of the power
// service and the co-processor link.
#include "power_on/power_on.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "apps_env.h"
#include "gui_i.h"
#include "gui_modules/anim_image.h"
#include "host_kernel.h"
#include "intercom/intercom.h"
#include "mivo_core_test.h"
#include "power/power.h"
#include "storage_test_env.h"

using apps_test::AppThread;
using apps_test::main_label_texts;
using apps_test::wait_for_gui;

namespace {

const char* const kMarker = "/ext/apps_data/power_on/done.txt";

struct FakeLink {
    std::atomic<bool> in_sync{true};
    MivoPubSub* hub = nullptr;
};
FakeLink fake_link;
std::atomic<bool> usb{false};
std::atomic<int> power_off_calls{0};
int intercom_record;

} // namespace

extern "C" {
MivoPubSub* intercom_get_pubsub(Intercom*) {
    return fake_link.hub;
}
bool intercom_is_in_sync(Intercom*) {
    return fake_link.in_sync;
}
bool power_off(Power*) {
    power_off_calls++;
    return !usb;
}
}

namespace {

bool marker_exists() {
    return std::filesystem::exists(storage_test::host_path(kMarker));
}

uint32_t anim_images(Gui* gui, GuiDisplayId display) {
    lv_obj_t* root = &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display)->obj;
    uint32_t count = 0;
    for(uint32_t i = 0; i < lv_obj_get_child_count(root); i++)
        count += lv_obj_check_type(lv_obj_get_child(root, int32_t(i)), &anim_image_lvgl_class);
    return count;
}

bool animations_shown(Gui* gui) {
    return anim_images(gui, GuiDisplayIdFront) == 1 && anim_images(gui, GuiDisplayIdBack) == 1 &&
           main_label_texts(gui, GuiDisplayIdFront).empty();
}

class PowerOnTest : public testing::Test {
  protected:
    void SetUp() override {
        apps_test::gui_start();
        static const bool created = [] {
            fake_link.hub = mivo_pubsub_alloc();
            mivo_record_create(RECORD_INTERCOM, &intercom_record);
            mivo_record_create(RECORD_INPUT, &intercom_record);
            return true;
        }();
        (void)created;
        std::filesystem::remove(storage_test::host_path(kMarker));
        fake_link.in_sync = true;
        usb = false;
        power_off_calls = 0;
    }
    // The thread ends by itself; the GUI is left as it was.
    static void expect_ended_clean(AppThread& app) {
        EXPECT_TRUE(app.wait_finished());
        apps_test::with_gui([](Gui* gui) {
            for(auto display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
                lv_obj_t* root =
                    &gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdMain), display)->obj;
                EXPECT_EQ(lv_obj_get_child_count(root), 0u);
            }
            InputEvent event = {InputKeyStart, InputTypeShort};
            EXPECT_FALSE(gui_dispatch_input(gui, &event));
        });
    }
};

TEST_F(PowerOnTest, StartCompletesTheFlowAndWritesTheMarker) {
    AppThread app("PowerOn", power_on_app, nullptr, "power_on");
    ASSERT_TRUE(wait_for_gui(animations_shown));
    apps_test::send_input(InputKeyStart, InputTypeShort);
    expect_ended_clean(app);
    EXPECT_TRUE(marker_exists());
    EXPECT_EQ(power_off_calls, 0);
}

TEST_F(PowerOnTest, WithTheMarkerItEndsAtOnce) {
    storage_test::write_file(kMarker, "");
    AppThread app("PowerOn", power_on_app, nullptr, "power_on");
    expect_ended_clean(app);
    EXPECT_EQ(power_off_calls, 0);
}

struct LongBackCase {
    bool usb;
};

class PowerOnLongBack : public PowerOnTest, public testing::WithParamInterface<LongBackCase> {};

// On battery the device goes off; on USB power the flow ends unanswered:
// no marker in either case, so it shows again at the next boot.
TEST_P(PowerOnLongBack, AsksForPowerOffAndWritesNoMarker) {
    usb = GetParam().usb;
    AppThread app("PowerOn", power_on_app, nullptr, "power_on");
    ASSERT_TRUE(wait_for_gui(animations_shown));
    apps_test::send_input(InputKeyBack, InputTypeLong);
    expect_ended_clean(app);
    EXPECT_EQ(power_off_calls, 1);
    EXPECT_FALSE(marker_exists());
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerOnLongBack,
                         testing::Values(LongBackCase{false}, LongBackCase{true}),
                         mivo_test::CaseIndexName());

// The 15-minute timer on the held clock, passed with the GUI thread held:
// nothing happens a millisecond before it; when it fires the flow acts as
// on a long Back.
class PowerOnTimer : public PowerOnLongBack {
  protected:
    mivo_test::ClockPause pause_;
};

TEST_P(PowerOnTimer, AfterFifteenMinutesAsksForPowerOffAndWritesNoMarker) {
    usb = GetParam().usb;
    AppThread app("PowerOn", power_on_app, nullptr, "power_on");
    ASSERT_TRUE(wait_for_gui(animations_shown));
    {
        gui_test::GuiThreadHold hold;
        host_kernel_clock_skip(15 * 60 * 1000 - 1);
        EXPECT_EQ(power_off_calls, 0);
        EXPECT_EQ(mivo_thread_get_state(app.thread()), MivoThreadStateRunning);
        host_kernel_clock_skip(1);
        expect_ended_clean(app);
    }
    EXPECT_EQ(power_off_calls, 1);
    EXPECT_FALSE(marker_exists());
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerOnTimer,
                         testing::Values(LongBackCase{false}, LongBackCase{true}),
                         mivo_test::CaseIndexName());

TEST_F(PowerOnTest, WaitsOnStartingUntilTheLinkIsInSync) {
    fake_link.in_sync = false;
    AppThread app("PowerOn", power_on_app, nullptr, "power_on");
    const std::vector<std::string> starting = {"Starting..."};
    ASSERT_TRUE(wait_for_gui([&](Gui* gui) {
        return main_label_texts(gui, GuiDisplayIdFront) == starting &&
               main_label_texts(gui, GuiDisplayIdBack) == starting;
    }));
    // Other fake_link events change nothing.
    IntercomEvent error = {};
    error.type = IntercomEventTypeError;
    error.message = "sync";
    mivo_pubsub_publish(fake_link.hub, &error);
    IntercomEvent lost = {};
    lost.type = IntercomEventTypeSyncStateChanged;
    lost.is_in_sync = false;
    mivo_pubsub_publish(fake_link.hub, &lost);
    apps_test::with_gui(
        [&](Gui* gui) { EXPECT_EQ(main_label_texts(gui, GuiDisplayIdFront), starting); });
    IntercomEvent synced = {};
    synced.type = IntercomEventTypeSyncStateChanged;
    synced.is_in_sync = true;
    mivo_pubsub_publish(fake_link.hub, &synced);
    ASSERT_TRUE(wait_for_gui(animations_shown));
    apps_test::send_input(InputKeyStart, InputTypeShort);
    expect_ended_clean(app);
    EXPECT_TRUE(marker_exists());
}

struct ExitCase {
    bool in_sync; // false: still on "Starting...", waiting for the link
};

class PowerOnExit : public PowerOnTest, public testing::WithParamInterface<ExitCase> {};

// The desktop stops the flow when a start request comes during it (the
// command line's "loader open", the HTTP API): only the exit signal is
// taken, and the flow ends unanswered, to show again at the next boot.
TEST_P(PowerOnExit, TheExitSignalEndsTheFlowWithoutAMarker) {
    fake_link.in_sync = GetParam().in_sync;
    AppThread app("PowerOn", power_on_app, nullptr, "power_on");
    if(GetParam().in_sync) {
        ASSERT_TRUE(wait_for_gui(animations_shown));
    } else {
        ASSERT_TRUE(wait_for_gui([](Gui* gui) {
            return main_label_texts(gui, GuiDisplayIdBack) ==
                   std::vector<std::string>{"Starting..."};
        }));
    }
    EXPECT_FALSE(mivo_thread_signal(app.thread(), MivoSignalAboutToExit, nullptr));
    EXPECT_EQ(mivo_thread_get_state(app.thread()), MivoThreadStateRunning);
    ASSERT_TRUE(app.signal_exit());
    expect_ended_clean(app);
    EXPECT_FALSE(marker_exists());
    EXPECT_EQ(power_off_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerOnExit, testing::Values(ExitCase{true}, ExitCase{false}),
                         mivo_test::CaseIndexName());

struct KeyCase {
    InputKey key;
    InputType type;
    bool consumed;
};

class PowerOnKeys : public PowerOnTest, public testing::WithParamInterface<KeyCase> {};

// While the animations show: short and long presses are taken (only Start
// and a long Back act), presses, releases and repeats pass on.
TEST_P(PowerOnKeys, AreConsumedByType) {
    AppThread app("PowerOn", power_on_app, nullptr, "power_on");
    ASSERT_TRUE(wait_for_gui(animations_shown));
    apps_test::with_gui([&](Gui* gui) {
        InputEvent event = {GetParam().key, GetParam().type};
        EXPECT_EQ(gui_dispatch_input(gui, &event), GetParam().consumed);
    });
    // None of them ended the flow.
    EXPECT_EQ(mivo_thread_get_state(app.thread()), MivoThreadStateRunning);
    apps_test::send_input(InputKeyStart, InputTypeShort);
    expect_ended_clean(app);
    EXPECT_EQ(power_off_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerOnKeys,
                         testing::Values(KeyCase{InputKeyOk, InputTypeShort, true},
                                         KeyCase{InputKeyBack, InputTypeShort, true},
                                         KeyCase{InputKeyStart, InputTypeLong, true},
                                         KeyCase{InputKeyOk, InputTypeLong, true},
                                         KeyCase{InputKeyStart, InputTypePress, false},
                                         KeyCase{InputKeyBack, InputTypeRelease, false},
                                         KeyCase{InputKeyBack, InputTypeRepeat, false}),
                         mivo_test::CaseIndexName());

} // namespace
